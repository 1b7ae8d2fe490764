/*
 * Keeps a load address and its bytes together while segments are padded, copied and split, with
 * the constructor's padding rule depending on whether the address is zero.
 */
#include "brennix/images/image_segment.hpp"

#include <fmt/printf.h>

#include <algorithm>

namespace brennix {

ImageSegment::ImageSegment(uint32_t addr_, std::vector<uint8_t> data_, std::optional<uint32_t> file_offs_)
    : addr(addr_), data(std::move(data_)), file_offs(file_offs_) {
    if (addr != 0) pad_to_alignment(4);
}

// The copy starts with default settings: the name and `include_in_checksum` are not carried over.
ImageSegment ImageSegment::copy_with_new_addr(uint32_t new_addr) const { return ImageSegment(new_addr, data, 0); }

ImageSegment ImageSegment::split_image(uint32_t split_len) {
    size_t taken = std::min<size_t>(split_len, data.size());
    // Built at address 0 and given its real address afterwards, so the constructor does not pad
    // it. Splitting 64 off 100 bytes at 0x3FFB0000 leaves 36 at 0x3FFB0040.
    ImageSegment head(0, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken)));
    head.addr = addr;
    head.include_in_checksum = include_in_checksum;
    head.name = name;
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
    addr += split_len;
    file_offs.reset();
    return head;
}

void ImageSegment::pad_to_alignment(uint32_t alignment) {
    // Avoids a division by zero below.
    if (alignment == 0) return;
    size_t remainder = data.size() % alignment;
    if (remainder != 0) data.resize(data.size() + (alignment - remainder), 0);
}

std::string ImageSegment::to_string() const {
    std::string text = fmt::sprintf("len 0x%05x load 0x%08x", data.size(), addr);
    if (file_offs) text += fmt::sprintf(" file_offs 0x%08x", *file_offs);
    return name ? *name + " " + text : text;
}

}  // namespace brennix
