// One load segment of a firmware image: a load address and the bytes to place there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brennix {

class ImageSegment {
public:
    // A segment at a non-zero address has its data zero-padded to a multiple of 4;
    // a segment at address 0 is kept as given.
    ImageSegment(uint32_t addr, std::vector<uint8_t> data, std::optional<uint32_t> file_offs = std::nullopt);

    // The same data at `new_addr` (padded for the new address), file offset 0.
    ImageSegment copy_with_new_addr(uint32_t new_addr) const;
    // Takes the first `split_len` data bytes (all of them when there are fewer) into
    // a new segment at this address; this segment keeps the rest and its address
    // grows by `split_len`. Neither keeps its file offset; neither is padded.
    ImageSegment split_image(uint32_t split_len);
    // Appends zero bytes until the data length is a multiple of `alignment`.
    void pad_to_alignment(uint32_t alignment);

    // "len 0x%05x load 0x%08x[ file_offs 0x%08x]", prefixed by the section name
    // and a blank for an ELF section.
    std::string to_string() const;

    uint32_t addr;
    std::vector<uint8_t> data;
    std::optional<uint32_t> file_offs;
    bool include_in_checksum = true;
    // The section name of an ELF section (ELFSection); absent for plain segments.
    std::optional<std::string> name;
};

}  // namespace brennix
