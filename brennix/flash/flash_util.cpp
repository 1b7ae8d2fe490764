/*
 * Converts flash size names to byte counts, and brings data and stream positions to block
 * boundaries. Size names that cannot be read raise FatalError, while a failed stream move is
 * reported by the return value.
 */
#include "brennix/flash/flash_util.hpp"

#include "brennix/link/errors.hpp"
#include "brennix/images/stream_io.hpp"

#include <fmt/printf.h>

#include <cctype>
#include <optional>

namespace brennix {

// Each key is the power of two of the size: 0x16 is 22, and 2 to the 22nd is 4MB.
const std::map<uint32_t, std::string> DETECTED_FLASH_SIZES = {
    {0x12, "256KB"}, {0x13, "512KB"}, {0x14, "1MB"}, {0x15, "2MB"},
    {0x16, "4MB"},   {0x17, "8MB"},   {0x18, "16MB"},
};

namespace {

// The whole number that ends where `unit` first appears, or nothing.
std::optional<uint64_t> number_before(std::string_view text, std::string_view unit) {
    size_t end = text.find(unit);
    // At most 12 digits are accepted, so neither the sum below nor the caller's multiplication by
    // 1048576 can overflow 64 bits.
    if (end == std::string_view::npos || end == 0 || end > 12) return std::nullopt;
    uint64_t value = 0;
    for (char c : text.substr(0, end)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

uint64_t flash_size_bytes(std::string_view size) {
    if (size.find("MB") != std::string_view::npos) {
        if (auto megabytes = number_before(size, "MB")) return *megabytes * 1024 * 1024;
    } else if (size.find("KB") != std::string_view::npos) {
        if (auto kilobytes = number_before(size, "KB")) return *kilobytes * 1024;
    }
    // Also reached when a unit is present without a plain number before it, as in "MB" or "xMB".
    throw FatalError(fmt::sprintf("Unknown size %s", size));
}

std::vector<uint8_t> pad_to(std::vector<uint8_t> data, size_t alignment, uint8_t pad_character) {
    // An alignment of 0 means no padding and avoids dividing by zero. With 10 bytes and an
    // alignment of 4, the remainder 2 adds 2 bytes.
    size_t remainder = alignment == 0 ? 0 : data.size() % alignment;
    if (remainder != 0) data.resize(data.size() + (alignment - remainder), pad_character);
    return data;
}

bool align_file_position(std::istream& f, uint64_t size) {
    uint64_t position = stream_position(f);
    // With 16-byte blocks, position 5 moves to 15 and position 16 to 31. size must not be 0.
    uint64_t target = position + (size - 1 - position % size);
    return target == position || seek_stream(f, target);
}

}  // namespace brennix
