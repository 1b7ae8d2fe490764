// Sizes, padding and stream alignment used by the flash operations and the image formats.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// Capacity byte of the SPI flash identification (bits 23..16) to a flash size name.
extern const std::map<uint32_t, std::string> DETECTED_FLASH_SIZES;

// The largest flash of any family (16MB): no file larger than this can be written.
constexpr uint64_t LARGEST_FLASH_SIZE = 16 * 1024 * 1024;

// A size name ("4MB", "512KB", "2MB-c1") to a number of bytes (MB = 1048576 bytes).
uint64_t flash_size_bytes(std::string_view size);

// `data` extended with `pad_character` up to the next multiple of `alignment`.
std::vector<uint8_t> pad_to(std::vector<uint8_t> data, size_t alignment, uint8_t pad_character = 0xFF);

// a divided by b, rounded up.
constexpr uint64_t div_roundup(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Moves `f` forward to the last byte of the current `size`-byte block.
// Returns false when the stream cannot reach that position.
bool align_file_position(std::istream& f, uint64_t size);

}  // namespace brennix
