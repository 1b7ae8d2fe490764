// The ESP8266 image formats: version 1 (ROM-started) and version 2 (boot-loader-started).
#include "brennix/images/firmware_image.hpp"
#include "platform/codec.hpp"
#include "platform/output.hpp"

namespace brennix {

// The reads must follow the file's order, as each one continues where the last stopped. The
// checksum is stored without being compared here.
ESP8266ROMFirmwareImage::ESP8266ROMFirmwareImage(std::istream& load_file) {
    uint32_t count = load_common_header(load_file, ESP_IMAGE_MAGIC);
    for (uint32_t i = 0; i < count; ++i) load_segment(load_file);
    checksum = read_checksum(load_file);
    verify();
}

// Reads two headers from one stream: the first is followed by a single flash-mapped segment
// whatever its count says, the second by as many segments as it counts.
ESP8266V2FirmwareImage::ESP8266V2FirmwareImage(std::istream& load_file) {
    version = 2;
    uint32_t count = load_common_header(load_file, IMAGE_V2_MAGIC);
    if (count != IMAGE_V2_SEGMENT) {
        say_printf("Warning: V2 header has unexpected \"segment\" count %d (usually 4)", count);
    }

    // The flash-mapped code comes first; it is mapped, not loaded, so it carries
    // no meaningful address and takes no part in the checksum.
    ImageSegment& irom = load_segment(load_file, true);
    // `irom` refers into `segments`, so it has to be changed before the next `load_segment`, which
    // may reallocate the vector.
    irom.addr = 0;
    irom.include_in_checksum = false;

    // Kept aside because the second `load_common_header` overwrites these fields.
    uint8_t first_flash_mode = flash_mode;
    uint8_t first_flash_size_freq = flash_size_freq;
    uint32_t first_entrypoint = entrypoint;

    count = load_common_header(load_file, ESP_IMAGE_MAGIC);
    if (first_flash_mode != flash_mode) {
        say_printf("WARNING: Flash mode value in first header (0x%02x) disagrees with second (0x%02x). "
                   "Using second value.",
                   first_flash_mode, flash_mode);
    }
    if (first_flash_size_freq != flash_size_freq) {
        say_printf("WARNING: Flash size/freq value in first header (0x%02x) disagrees with second (0x%02x). "
                   "Using second value.",
                   first_flash_size_freq, flash_size_freq);
    }
    if (first_entrypoint != entrypoint) {
        say_printf("WARNING: Entrypoint address in first header (0x%08x) disagrees with second header (0x%08x). "
                   "Using second value.",
                   first_entrypoint, entrypoint);
    }

    for (uint32_t i = 0; i < count; ++i) load_segment(load_file);
    checksum = read_checksum(load_file);
    // The flash-mapped segment counts towards the limit of 16, leaving 15 for the second header.
    verify();
}

uint32_t esp8266_crc32(std::span<const uint8_t> data) {
    uint32_t crc = platform::crc32(data);
    // The sum cannot overflow, since it is taken only below 0x80000000: 0x00000001 becomes 2,
    // 0xFFFFFFF0 becomes 0x0F.
    return (crc & 0x80000000u) ? crc ^ 0xFFFFFFFFu : crc + 1;
}

}  // namespace brennix
