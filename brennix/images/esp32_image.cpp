// The ESP32-class image format: common header, extended header, segments,
// checksum and an optional appended SHA-256 digest.
#include "brennix/images/firmware_image.hpp"
#include "brennix/link/errors.hpp"
#include "brennix/images/stream_io.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <stdexcept>

namespace brennix {

ESP32FirmwareImage::ESP32FirmwareImage(ChipFamily rom, std::istream& load_file) : rom_(rom) {
    load(load_file);
}

void ESP32FirmwareImage::load(std::istream& load_file) {
    // Remembered because the image need not begin at the start of the stream, and the digest
    // covers it from its own first byte.
    uint64_t start = stream_position(load_file);
    uint32_t count = load_common_header(load_file, ESP_IMAGE_MAGIC);
    // Has to run before the segments, which follow it in the stream, and it sets append_digest,
    // tested below.
    load_extended_header(load_file);
    for (uint32_t i = 0; i < count; ++i) load_segment(load_file);
    checksum = read_checksum(load_file);

    if (append_digest) {
        // The digest covers everything from start through the checksum, and its stored copy comes
        // right after. With start 0x1000 and end 0x5000, 0x4000 bytes are read again and hashed.
        uint64_t end = stream_position(load_file);
        stored_digest = read_up_to(load_file, SHA256_DIGEST_LEN);
        seek_stream(load_file, start);
        Bytes image = read_up_to(load_file, end - start);
        calc_digest = platform::sha256(image);
        // Leaves the stream just after the checksum, with the stored digest still ahead of it.
        seek_stream(load_file, end);
    }
    verify();
}

// Both ranges are half-open: an address equal to a MAP_END value is outside.
bool ESP32FirmwareImage::is_flash_addr(uint32_t addr) const {
    const LoaderConstants& rom = rom_loader();
    return (rom.IROM_MAP_START <= addr && addr < rom.IROM_MAP_END) ||
           (rom.DROM_MAP_START <= addr && addr < rom.DROM_MAP_END);
}

void ESP32FirmwareImage::load_extended_header(std::istream& load_file) {
    Bytes fields = read_up_to(load_file, EXTENDED_HEADER_LEN);
    if (fields.size() < EXTENDED_HEADER_LEN) {
        throw std::runtime_error(
            fmt::sprintf("Extended image header cut short: expected 16 bytes, found %d", fields.size()));
    }
    // Pin drive settings are packed two to a byte, low half first: 0x21 in byte 1 gives clk_drv 1
    // and q_drv 2.
    auto low = [](uint8_t byte) { return static_cast<uint8_t>(byte & 0x0F); };
    auto high = [](uint8_t byte) { return static_cast<uint8_t>(byte >> 4); };

    wp_pin = fields[0];
    clk_drv = low(fields[1]);
    q_drv = high(fields[1]);
    d_drv = low(fields[2]);
    cs_drv = high(fields[2]);
    hd_drv = low(fields[3]);
    wp_drv = high(fields[3]);

    auto chip_id = static_cast<uint16_t>(read_le(&fields[4], 2));
    // A chip with no image ID of its own expects 0. A mismatch is only printed and loading goes
    // on, so callers cannot rely on an exception for an image of another chip.
    uint16_t expected_chip_id = rom_loader().IMAGE_CHIP_ID.value_or(0);
    if (chip_id != expected_chip_id) {
        say_printf("Unexpected chip id in image. Expected %d but value was %d. "
                   "Is this image for a different chip model?",
                   expected_chip_id, chip_id);
    }
    // Byte 6 is the minimum chip revision, which loading does not interpret.
    if (std::any_of(fields.begin() + 7, fields.begin() + 15, [](uint8_t byte) { return byte != 0; })) {
        say_printf("Warning: some reserved header fields have non-zero values. "
                   "This image may be from a newer brennix?");
    }

    // This flag decides whether load looks for a digest after the checksum, so a value other than
    // 0 or 1 is refused rather than taken as true.
    uint8_t digest_flag = fields[15];
    if (digest_flag > 1) {
        throw std::runtime_error(
            fmt::sprintf("Invalid value for append_digest field (0x%02x). Should be 0 or 1.", digest_flag));
    }
    append_digest = digest_flag == 1;
}

}  // namespace brennix
