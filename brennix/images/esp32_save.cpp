// Writing ESP32-class images: flash-mapped segments placed so that each one's data
// sits at a file offset congruent to its load address modulo 64 KiB (the chip maps
// flash in 64 KiB blocks), padding records in between, optional secure padding and
// the appended SHA-256 digest.
#include "brennix/images/firmware_image.hpp"
#include "brennix/images/output_files.hpp"
#include "brennix/link/errors.hpp"
#include "brennix/link/esploader.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <deque>

namespace brennix {

namespace {

// Room that secure padding keeps free after the checksum for the signature block.
uint32_t secure_pad_space(const std::string& secure_pad) {
    // The room includes the appended 32-byte digest: with "2" the digest ends exactly on the 64
    // KiB boundary, with "1" another 80 bytes stay free behind it.
    if (secure_pad == "1") return 112;
    if (secure_pad == "2") return 32;
    throw FatalError(fmt::sprintf("Unknown secure padding version '%s'", secure_pad));
}

}  // namespace

// Works out the distance from `offset` to the next spot where the segment's own header may start,
// then takes off the padding record's header. For addr 0x3F400020 and offset 256 the header
// belongs at 24 in its block: 65536 - 256 + 24 - 8 = 65296 padding bytes, so the segment's header
// lands at 65560 and its data at 65568, which is 0x20 modulo 64 KiB.
std::optional<uint32_t> get_alignment_data_needed(uint32_t addr, uint64_t offset) {
    constexpr int64_t align = ESP32FirmwareImage::IROM_ALIGN;
    constexpr int64_t header = BaseFirmwareImage::SEG_HEADER_LEN;
    // Where the segment header must start within its 64 KiB block.
    int64_t align_past = static_cast<int64_t>(addr % align) - header;
    int64_t pad_len = (align - static_cast<int64_t>(offset % align)) + align_past;
    // Both values mean that the header would already start in the right place. Zero arises only
    // when the address is within 8 bytes of a block start, which makes `align_past` negative.
    if (pad_len == 0 || pad_len == align) return std::nullopt;
    pad_len -= header;
    // The gap is too small for a padding header, so the padding runs on to the same spot one block
    // later.
    if (pad_len < 0) pad_len += align;
    return static_cast<uint32_t>(pad_len);
}

void ESP32FirmwareImage::save_extended_header(Bytes& save_file) const {
    auto pair = [](uint8_t first, uint8_t second) {
        // The first value goes in the low four bits: 1 and 2 give 0x21. Higher bits of either
        // value are dropped.
        return static_cast<uint8_t>((first % 16) | ((second % 16) << 4));
    };
    uint16_t chip_id = rom_loader().IMAGE_CHIP_ID.value_or(0);
    save_file.push_back(wp_pin);
    save_file.push_back(pair(clk_drv, q_drv));
    save_file.push_back(pair(d_drv, cs_drv));
    save_file.push_back(pair(hd_drv, wp_drv));
    save_file.push_back(static_cast<uint8_t>(chip_id & 0xFF));
    save_file.push_back(static_cast<uint8_t>(chip_id >> 8));
    save_file.push_back(min_rev);
    // These zeros and the flag after them bring the extended header to 16 bytes, so the first
    // segment record starts at offset 24.
    save_file.insert(save_file.end(), 8, 0);
    save_file.push_back(append_digest ? 1 : 0);
}

uint8_t ESP32FirmwareImage::save_flash_segment(Bytes& f, ImageSegment segment, uint8_t checksum) const {
    constexpr uint64_t min_end = 36;
    uint64_t segment_end_pos = f.size() + SEG_HEADER_LEN + segment.data.size();
    uint64_t remainder = segment_end_pos % IROM_ALIGN;
    // Ending exactly on a block boundary (remainder 0) adds 36 bytes, remainder 10 adds 26.
    // `segment` is a by-value copy, so the caller's data keeps its length.
    if (remainder < min_end) segment.data.resize(segment.data.size() + (min_end - remainder), 0);
    return *save_segment(f, segment, checksum);
}

void ESP32FirmwareImage::save(const std::string& filename) const {
    Bytes f;
    write_common_header(f, segments.size());  // the count is rewritten once known
    save_extended_header(f);

    // Works on a copy, because the segments are moved out and split below while the image itself
    // is const.
    std::vector<ImageSegment> sorted = segments;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ImageSegment& a, const ImageSegment& b) { return a.addr < b.addr; });
    std::vector<ImageSegment> flash_segments;
    std::deque<ImageSegment> ram_segments;
    for (ImageSegment& segment : sorted) {
        if (is_flash_addr(segment.addr)) {
            flash_segments.push_back(std::move(segment));
        } else {
            ram_segments.push_back(std::move(segment));
        }
    }

    // The list is sorted by address, so two segments in one 64 KiB block always show up as a pair
    // of neighbours.
    for (size_t i = 1; i < flash_segments.size(); ++i) {
        const ImageSegment& previous = flash_segments[i - 1];
        const ImageSegment& segment = flash_segments[i];
        if (segment.addr / IROM_ALIGN == previous.addr / IROM_ALIGN) {
            throw FatalError(fmt::sprintf(
                "Segment loaded at 0x%08x lands in same 64KB flash mapping as segment loaded at 0x%08x. "
                "Can't generate binary. Suggest changing linker script or ELF to merge sections.",
                segment.addr, previous.addr));
        }
    }

    uint8_t checksum = ESPLoader::ESP_CHECKSUM_MAGIC;
    size_t total_segments = 0;
    // Each pass writes one record. `next_flash` moves on only when the flash segment itself is
    // written; after a filler record the gap is computed again from the new size of `f`, since a
    // short RAM segment may fill just part of it.
    for (size_t next_flash = 0; next_flash < flash_segments.size();) {
        std::optional<uint32_t> pad_len = get_alignment_data_needed(flash_segments[next_flash].addr, f.size());
        if (!pad_len) {
            checksum = save_flash_segment(f, flash_segments[next_flash], checksum);
            ++next_flash;
        } else if (!ram_segments.empty() && *pad_len > SEG_HEADER_LEN) {
            // Fill the gap with RAM data rather than zeros where it fits.
            ImageSegment pad_segment = ram_segments.front().split_image(*pad_len);
            // `split_image` takes the whole segment when it is shorter than the gap; the emptied
            // rest must go, or it would be written as an extra record.
            if (ram_segments.front().data.empty()) ram_segments.pop_front();
            checksum = *save_segment(f, pad_segment, checksum);
        } else {
            // Address 0 keeps the constructor from rounding the data up to a multiple of 4, so the
            // record fills the gap exactly. The data may be empty, leaving a bare header.
            checksum = *save_segment(f, ImageSegment(0, Bytes(*pad_len, 0)), checksum);
        }
        ++total_segments;
    }
    // RAM data that was not used up as filler follows the last flash segment.
    for (const ImageSegment& segment : ram_segments) {
        checksum = *save_segment(f, segment, checksum);
        ++total_segments;
    }

    if (secure_pad) {
        if (!append_digest) {
            throw FatalError("secure_pad only applies if a SHA-256 digest is also appended to the image");
        }
        // For 4096 bytes so far and version "2", `align_past` is 4104 and the padding 131072 -
        // 4104 - 16 - 32 = 126920, modulo 64 KiB 61384. The record then ends at 65488, the
        // checksum at 65504 and the digest at 65536.
        uint64_t align_past = (f.size() + SEG_HEADER_LEN) % IROM_ALIGN;
        uint64_t space = secure_pad_space(*secure_pad);
        // The checksum's own 16 bytes of room come on top of the signature space.
        uint64_t pad_len = (2 * IROM_ALIGN - align_past - 16 - space) % IROM_ALIGN;
        checksum = *save_segment(f, ImageSegment(0, Bytes(pad_len, 0)), checksum);
        ++total_segments;
    }

    append_checksum(f, checksum);
    size_t image_length = f.size();
    // Filler records and split RAM segments can push the count past the number checked when the
    // header was written.
    if (total_segments > 0xFF) {
        throw FatalError(fmt::sprintf("Too many segments (%d) for an image header (at most 255)", total_segments));
    }
    // Must come before the hash, which covers the header as well as the checksum byte.
    f[1] = static_cast<uint8_t>(total_segments);

    if (append_digest) {
        platform::Sha256Digest digest = platform::sha256(std::span<const uint8_t>(f.data(), image_length));
        f.insert(f.end(), digest.begin(), digest.end());
    }
    write_output_files({{filename, std::move(f)}});
}

std::string ESP32FirmwareImage::default_output_name(const std::string& input_file) const {
    return strip_extension(input_file) + ".bin";
}

}  // namespace brennix
