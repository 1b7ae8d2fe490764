/*
 * Reads the parts that image files have in common and answers questions about the loaded segments.
 * The format constructors drive it over one advancing stream: the common header yields the segment
 * count, `load_segment` is called that often and appends to `segments`, and `read_checksum` comes
 * last. The checksum calculation, the count check and the search for the flash-mapped segment then
 * work on that shared list alone.
 */
#include "brennix/images/firmware_image.hpp"

#include "brennix/flash/flash_util.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/images/stream_io.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

#include <stdexcept>

namespace brennix {

uint32_t BaseFirmwareImage::load_common_header(std::istream& load_file, uint8_t expected_magic) {
    Bytes header = read_up_to(load_file, 8);
    if (header.size() < 8) {
        throw std::runtime_error(
            fmt::sprintf("Image header cut short: expected 8 bytes, found %d", header.size()));
    }
    // The fields are assigned only after both checks, so a rejected header leaves the previous
    // values in place.
    if (header[0] != expected_magic) throw FatalError(fmt::sprintf("Invalid firmware image magic=0x%x", header[0]));
    flash_mode = header[2];
    flash_size_freq = header[3];
    entrypoint = static_cast<uint32_t>(read_le(&header[4], 4));
    return header[1];
}

// The returned reference holds only until `segments` grows again. The recorded file offset is that
// of the record's header, 8 bytes before its data.
ImageSegment& BaseFirmwareImage::load_segment(std::istream& f, bool is_irom_segment) {
    uint64_t file_offs = stream_position(f);
    Bytes header = read_up_to(f, SEG_HEADER_LEN);
    if (header.size() < SEG_HEADER_LEN) {
        throw std::runtime_error(fmt::sprintf("Segment header at offset 0x%x cut short: expected %d bytes, found %d",
                                              file_offs, SEG_HEADER_LEN, header.size()));
    }
    auto offset = static_cast<uint32_t>(read_le(&header[0], 4));
    auto size = static_cast<uint32_t>(read_le(&header[4], 4));
    warn_if_unusual_segment(offset, size, is_irom_segment);
    Bytes data = read_up_to(f, size);
    if (data.size() < size) {
        throw FatalError(fmt::sprintf("End of file reading segment 0x%x, length %d (actual length %d)", offset,
                                      uint64_t{size}, data.size()));
    }
    // Data at a non-zero address is padded to a multiple of 4 here, so a 5-byte record ends up as
    // 8 bytes in memory.
    segments.emplace_back(offset, std::move(data), static_cast<uint32_t>(file_offs));
    return segments.back();
}

void BaseFirmwareImage::warn_if_unusual_segment(uint32_t offset, uint32_t size, bool is_irom_segment) {
    if (!is_irom_segment && (offset > 0x40200000 || offset < 0x3FFE0000 || size > 65536)) {
        say_printf("WARNING: Suspicious segment 0x%x, length %d", offset, uint64_t{size});
    }
}

uint8_t BaseFirmwareImage::read_checksum(std::istream& f) {
    // Taken before the alignment step, so that the error reports where the segments ended. From
    // offset 0x28 the byte is read at 0x2F.
    uint64_t position = stream_position(f);
    Bytes byte;
    if (align_file_position(f, 16)) byte = read_up_to(f, 1);
    if (byte.empty()) {
        throw std::runtime_error(fmt::sprintf(
            "Checksum byte missing: the image ends at offset 0x%x, before its checksum", position));
    }
    return byte[0];
}

uint8_t BaseFirmwareImage::calculate_checksum() const {
    uint8_t result = ESPLoader::ESP_CHECKSUM_MAGIC;
    for (const ImageSegment& segment : segments) {
        if (segment.include_in_checksum) result = ESPLoader::checksum(segment.data, result);
    }
    return result;
}

void BaseFirmwareImage::verify() const {
    if (segments.size() > MAX_SEGMENTS) {
        throw FatalError(fmt::sprintf(
            "Invalid segment count %d (max 16). Usually this indicates a linker script problem.", segments.size()));
    }
}

bool BaseFirmwareImage::is_irom_addr(uint32_t addr) { return IROM_MAP_START <= addr && addr < IROM_MAP_END; }

// Goes by address alone, so a segment that the version 2 loader has reset to address 0 is not
// found. The pointer is valid only while `segments` stays unchanged.
const ImageSegment* BaseFirmwareImage::get_irom_segment() const {
    const ImageSegment* found = nullptr;
    int count = 0;
    for (const ImageSegment& segment : segments) {
        if (is_irom_addr(segment.addr)) {
            found = &segment;
            ++count;
        }
    }
    if (count > 1) throw FatalError(fmt::sprintf("Found %d segments that could be irom0. Bad ELF file?", count));
    return found;
}

std::vector<const ImageSegment*> BaseFirmwareImage::get_non_irom_segments() const {
    const ImageSegment* irom = get_irom_segment();
    std::vector<const ImageSegment*> result;
    for (const ImageSegment& segment : segments) {
        // Compares identity, not contents; with no flash-mapped segment the pointer is null and
        // every segment is kept, in order.
        if (&segment != irom) result.push_back(&segment);
    }
    return result;
}

}  // namespace brennix
