// Writing images: the records shared by every format and the two ESP8266 formats.
#include "brennix/images/firmware_image.hpp"
#include "brennix/images/output_files.hpp"
#include "brennix/link/errors.hpp"
#include "brennix/link/esploader.hpp"

#include <fmt/printf.h>

#include <algorithm>

namespace brennix {

namespace {

// Lowest byte first: 0x40100000 with width 4 gives 00 00 10 40. Value bits beyond `width` bytes
// are dropped.
void append_le(Bytes& f, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) f.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Offset of the flash-mapped segment in the ESP8266's flash, 0 when there is none.
uint32_t irom_flash_offset(const ImageSegment* irom) {
    // The subtraction cannot wrap, as `get_irom_segment` returns only addresses inside the window:
    // 0x40210000 gives 0x10000.
    return irom ? irom->addr - BaseFirmwareImage::IROM_MAP_START : 0;
}

}  // namespace

// The count is checked before anything is appended, so a failure leaves `f` as it was.
void BaseFirmwareImage::write_common_header(Bytes& f, size_t num_segments) const {
    if (num_segments > 0xFF) {
        throw FatalError(fmt::sprintf("Too many segments (%d) for an image header (at most 255)", num_segments));
    }
    f.push_back(ESP_IMAGE_MAGIC);
    f.push_back(static_cast<uint8_t>(num_segments));
    f.push_back(flash_mode);
    f.push_back(flash_size_freq);
    append_le(f, entrypoint, 4);
}

// The result is empty only when no checksum was passed in, which is why callers that pass one may
// dereference it directly.
std::optional<uint8_t> BaseFirmwareImage::save_segment(Bytes& f, const ImageSegment& segment,
                                                       std::optional<uint8_t> checksum) const {
    // Must run before the record's header is appended, because it takes the size of `f` as the
    // header's offset. The checksum below then covers the data with the digest in it.
    Bytes data = maybe_patch_segment_data(f, segment.data);
    // The size field has only four bytes.
    if (data.size() > UINT32_MAX) throw FatalError("Segment too large for an image record");
    append_le(f, segment.addr, 4);
    append_le(f, data.size(), 4);
    f.insert(f.end(), data.begin(), data.end());
    if (checksum) return ESPLoader::checksum(data, *checksum);
    return std::nullopt;
}

// Offset 0 means that no digest is wanted. Example: a header at 24 with 256 data bytes spans
// offsets 24 to 287; for `elf_sha256_offset` 176 the patch offset is 152, so the digest fills data
// bytes 144 to 175. The length never changes, so padding computed earlier stays right.
Bytes BaseFirmwareImage::maybe_patch_segment_data(const Bytes& f, Bytes segment_data) const {
    if (!elf_sha256 || elf_sha256_offset == 0) return segment_data;
    uint64_t file_pos = f.size();
    uint64_t segment_len = segment_data.size();
    uint64_t offset = elf_sha256_offset;
    if (offset < file_pos || offset >= file_pos + SEG_HEADER_LEN + segment_len) return segment_data;

    uint64_t patch_offset = offset - file_pos;
    // The digest must lie wholly in the data: it may neither start in the 8-byte header nor run
    // past the record's end.
    if (patch_offset < SEG_HEADER_LEN || patch_offset + SHA256_DIGEST_LEN > segment_len + SEG_HEADER_LEN) {
        throw FatalError(fmt::sprintf(
            "Cannot place SHA256 digest on segment boundary(elf_sha256_offset=%d, file_pos=%d, segment_size=%d)",
            offset, file_pos, segment_len));
    }
    auto first = segment_data.begin() + static_cast<std::ptrdiff_t>(patch_offset - SEG_HEADER_LEN);
    auto last = first + SHA256_DIGEST_LEN;
    if (std::any_of(first, last, [](uint8_t byte) { return byte != 0; })) {
        throw FatalError(fmt::sprintf(
            "Contents of segment at SHA256 digest offset 0x%x are not all zero. Refusing to overwrite.", offset));
    }
    std::copy(elf_sha256->begin(), elf_sha256->end(), first);
    return segment_data;
}

// A size already at 15 modulo 16 gets no zeros. The output always ends on a multiple of 16.
void BaseFirmwareImage::append_checksum(Bytes& f, uint8_t checksum) const {
    while (f.size() % 16 != 15) f.push_back(0);
    f.push_back(checksum);
}

std::string strip_extension(const std::string& path) {
    size_t component = path.rfind('/');
    component = component == std::string::npos ? 0 : component + 1;
    size_t stem = path.find_first_not_of('.', component);
    // The last component is empty or made of dots only, as in "build/..", so there is nothing to
    // strip.
    if (stem == std::string::npos) return path;
    size_t dot = path.rfind('.');
    // A last dot before the stem belongs to a directory ("dir.d/app") or to the leading dots
    // (".config"), not to an extension.
    if (dot == std::string::npos || dot <= stem) return path;
    return path.substr(0, dot);
}

// The flash-mapped segment becomes a file of raw data without header or checksum; the others form
// the image proper. Base name "app-" and a segment at 0x40210000 give "app-0x00000.bin" and
// "app-0x10000.bin".
void ESP8266ROMFirmwareImage::save(const std::string& basename) const {
    std::vector<std::pair<std::string, Bytes>> files;
    std::string image_name = basename + "0x00000.bin";
    const ImageSegment* irom = get_irom_segment();
    if (irom) {
        std::string irom_name = basename + fmt::sprintf("0x%05x.bin", irom_flash_offset(irom));
        // Happens for a segment at exactly 0x40200000; both outputs would have the same name.
        if (irom_name == image_name) {
            throw FatalError(fmt::sprintf(
                "Flash-mapped segment at 0x%08x would share flash offset 0 with the image itself. "
                "Can't generate binary.",
                irom->addr));
        }
        files.emplace_back(irom_name, irom->data);
    }

    Bytes f;
    std::vector<const ImageSegment*> normal = get_non_irom_segments();
    write_common_header(f, normal.size());
    uint8_t checksum = ESPLoader::ESP_CHECKSUM_MAGIC;
    for (const ImageSegment* segment : normal) checksum = *save_segment(f, *segment, checksum);
    append_checksum(f, checksum);
    files.emplace_back(image_name, std::move(f));
    // Both files are handed over together, once nothing in the building steps can fail any more.
    write_output_files(files);
}

std::string ESP8266ROMFirmwareImage::default_output_name(const std::string& input_file) const {
    return input_file + "-";
}

void ESP8266V2FirmwareImage::save(const std::string& filename) const {
    Bytes f;
    // Written by hand because `write_common_header` puts in the other magic. The count byte is a
    // fixed 4, not a number of segments.
    f.push_back(IMAGE_V2_MAGIC);
    f.push_back(IMAGE_V2_SEGMENT);
    f.push_back(flash_mode);
    f.push_back(flash_size_freq);
    append_le(f, entrypoint, 4);

    if (const ImageSegment* irom = get_irom_segment()) {
        // Mapped, not loaded: it goes first, at address 0, and takes no part in the checksum.
        ImageSegment irom_segment = irom->copy_with_new_addr(0);
        // With the two 8-byte headers in front, this puts the second common header on a multiple
        // of 16.
        irom_segment.pad_to_alignment(16);
        save_segment(f, irom_segment);
    }

    std::vector<const ImageSegment*> normal = get_non_irom_segments();
    write_common_header(f, normal.size());
    uint8_t checksum = ESPLoader::ESP_CHECKSUM_MAGIC;
    for (const ImageSegment* segment : normal) checksum = *save_segment(f, *segment, checksum);
    append_checksum(f, checksum);

    // The CRC is computed before `append_le` starts to extend `f`, so it covers everything up to
    // and including the checksum byte.
    append_le(f, esp8266_crc32(f), 4);
    write_output_files({{filename, std::move(f)}});
}

std::string ESP8266V2FirmwareImage::default_output_name(const std::string& input_file) const {
    uint32_t irom_offs = irom_flash_offset(get_irom_segment());
    // The offset is rounded down to 4 KiB: a segment at 0x40201010 gives "-0x01000.bin", and no
    // such segment gives "-0x00000.bin".
    return strip_extension(input_file) + fmt::sprintf("-0x%05x.bin", irom_offs & ~uint32_t{4096 - 1});
}

}  // namespace brennix
