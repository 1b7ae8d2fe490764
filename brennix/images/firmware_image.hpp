// The chips' executable image formats and the reader that loads them.
//
// An image is a common header, load segments and a checksum byte; ESP32-class
// images add an extended header and optionally an appended SHA-256 digest.
// Loading happens in the constructor that takes a stream: an image object either
// holds a whole loaded image or was built empty (for the image writer), never
// half of one.
//
// Writing builds the whole output in memory first (the writing operations append
// to a byte buffer, whose size is the current output offset) and puts it on disk
// only at the end, through a temporary file and a rename: a failed save leaves no
// new or half-written file behind.
#pragma once

#include "brennix/images/image_segment.hpp"
#include "brennix/images/stream_io.hpp"
#include "brennix/families/registry.hpp"
#include "brennix/link/constants.hpp"
#include "platform/digest.hpp"

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

class BaseFirmwareImage {
public:
    static constexpr uint32_t SEG_HEADER_LEN = 8;
    static constexpr uint32_t SHA256_DIGEST_LEN = 32;
    // The ESP8266's flash-mapped code window (the link's IROM_MAP_START and IROM_MAP_END).
    static constexpr uint32_t IROM_MAP_START = 0x40200000;
    static constexpr uint32_t IROM_MAP_END = 0x40300000;
    static constexpr size_t MAX_SEGMENTS = 16;

    virtual ~BaseFirmwareImage() = default;

    // The constants of the family this image is for (those of the class's ROM_LOADER).
    virtual const LoaderConstants& rom_loader() const = 0;

    // Reads the 8-byte common header, keeps mode, size/frequency and entry point,
    // returns the segment count.
    uint32_t load_common_header(std::istream& load_file, uint8_t expected_magic);
    ImageSegment& load_segment(std::istream& f, bool is_irom_segment = false);
    virtual void warn_if_unusual_segment(uint32_t offset, uint32_t size, bool is_irom_segment);
    // Reads the byte at the next offset that is 15 modulo 16.
    uint8_t read_checksum(std::istream& f);
    uint8_t calculate_checksum() const;
    void verify() const;

    static bool is_irom_addr(uint32_t addr);
    // The one flash-mapped segment, or null when there is none.
    const ImageSegment* get_irom_segment() const;
    std::vector<const ImageSegment*> get_non_irom_segments() const;

    // Writing. `f` is the output so far; its size is the current offset.
    // Header with magic 0xE9 and the count `num_segments` (at most 255).
    void write_common_header(Bytes& f, size_t num_segments) const;
    // Writes the segment record (data patched by maybe_patch_segment_data); with a
    // running checksum given, returns it updated over the written data.
    std::optional<uint8_t> save_segment(Bytes& f, const ImageSegment& segment,
                                        std::optional<uint8_t> checksum = std::nullopt) const;
    // The data to write for a record whose header goes at the current offset: with
    // the ELF digest inserted when elf_sha256_offset falls in this record.
    Bytes maybe_patch_segment_data(const Bytes& f, Bytes segment_data) const;
    // Zero bytes up to the next offset that is 15 modulo 16, then the checksum.
    void append_checksum(Bytes& f, uint8_t checksum) const;
    // Writes the image to `filename` (ESP8266 version 1: the base name of two files).
    virtual void save(const std::string& filename) const = 0;
    virtual std::string default_output_name(const std::string& input_file) const = 0;

    std::vector<ImageSegment> segments;
    uint32_t entrypoint = 0;
    uint8_t flash_mode = 0;
    uint8_t flash_size_freq = 0;
    int version = 1;
    uint8_t checksum = 0;  // as read from the file
    std::optional<platform::Sha256Digest> elf_sha256;
    uint32_t elf_sha256_offset = 0;

protected:
    BaseFirmwareImage() = default;
    BaseFirmwareImage(const BaseFirmwareImage&) = default;
    BaseFirmwareImage& operator=(const BaseFirmwareImage&) = default;
};

// Version 1 image, started directly by the ESP8266 ROM.
class ESP8266ROMFirmwareImage : public BaseFirmwareImage {
public:
    static constexpr ChipFamily ROM_LOADER = ChipFamily::ESP8266;
    ESP8266ROMFirmwareImage() = default;
    explicit ESP8266ROMFirmwareImage(std::istream& load_file);
    const LoaderConstants& rom_loader() const override { return family_constants(ROM_LOADER); }
    // Writes basename + "0x00000.bin" and, for the flash-mapped segment,
    // basename + "0x%05x.bin" with its flash offset.
    void save(const std::string& basename) const override;
    std::string default_output_name(const std::string& input_file) const override;
};
using ESPFirmwareImage = ESP8266ROMFirmwareImage;

// Version 2 image, started by a second-stage boot loader.
class ESP8266V2FirmwareImage : public BaseFirmwareImage {
public:
    static constexpr ChipFamily ROM_LOADER = ChipFamily::ESP8266;
    static constexpr uint8_t IMAGE_V2_MAGIC = 0xEA;
    static constexpr uint8_t IMAGE_V2_SEGMENT = 4;
    ESP8266V2FirmwareImage() { version = 2; }
    explicit ESP8266V2FirmwareImage(std::istream& load_file);
    const LoaderConstants& rom_loader() const override { return family_constants(ROM_LOADER); }
    void save(const std::string& filename) const override;
    std::string default_output_name(const std::string& input_file) const override;
};
using OTAFirmwareImage = ESP8266V2FirmwareImage;

class ESP32FirmwareImage : public BaseFirmwareImage {
public:
    static constexpr ChipFamily ROM_LOADER = ChipFamily::ESP32;
    static constexpr uint8_t WP_PIN_DISABLED = 0xEE;
    static constexpr uint32_t IROM_ALIGN = 65536;
    static constexpr uint32_t EXTENDED_HEADER_LEN = 16;

    ESP32FirmwareImage() : ESP32FirmwareImage(ROM_LOADER) {}
    explicit ESP32FirmwareImage(std::istream& load_file) : ESP32FirmwareImage(ROM_LOADER, load_file) {}
    const LoaderConstants& rom_loader() const override { return family_constants(rom_); }

    void warn_if_unusual_segment(uint32_t, uint32_t, bool) override {}
    // True when the address lies in a window that the chip maps from flash.
    bool is_flash_addr(uint32_t addr) const;
    void load_extended_header(std::istream& load_file);

    void save(const std::string& filename) const override;
    std::string default_output_name(const std::string& input_file) const override;
    // A flash-mapped segment's record, extended with zero bytes so that it does not
    // end within the first 36 bytes of a 64 KiB block.
    uint8_t save_flash_segment(Bytes& f, ImageSegment segment, uint8_t checksum) const;
    void save_extended_header(Bytes& save_file) const;

    uint8_t wp_pin = WP_PIN_DISABLED;
    uint8_t clk_drv = 0, q_drv = 0, d_drv = 0, cs_drv = 0, hd_drv = 0, wp_drv = 0;
    uint8_t min_rev = 0;
    bool append_digest = true;
    std::optional<std::string> secure_pad;
    // Set by loading an image whose append_digest is set.
    std::optional<std::vector<uint8_t>> stored_digest;
    std::optional<platform::Sha256Digest> calc_digest;

protected:
    explicit ESP32FirmwareImage(ChipFamily rom) : rom_(rom) {}
    ESP32FirmwareImage(ChipFamily rom, std::istream& load_file);

private:
    void load(std::istream& load_file);
    ChipFamily rom_;
};

class ESP32S2FirmwareImage : public ESP32FirmwareImage {
public:
    static constexpr ChipFamily ROM_LOADER = ChipFamily::ESP32S2;
    ESP32S2FirmwareImage() : ESP32FirmwareImage(ROM_LOADER) {}
    explicit ESP32S2FirmwareImage(std::istream& f) : ESP32FirmwareImage(ROM_LOADER, f) {}
};

class ESP32S3BETA2FirmwareImage : public ESP32FirmwareImage {
public:
    static constexpr ChipFamily ROM_LOADER = ChipFamily::ESP32S3BETA2;
    ESP32S3BETA2FirmwareImage() : ESP32FirmwareImage(ROM_LOADER) {}
    explicit ESP32S3BETA2FirmwareImage(std::istream& f) : ESP32FirmwareImage(ROM_LOADER, f) {}
};

class ESP32C3FirmwareImage : public ESP32FirmwareImage {
public:
    static constexpr ChipFamily ROM_LOADER = ChipFamily::ESP32C3;
    ESP32C3FirmwareImage() : ESP32FirmwareImage(ROM_LOADER) {}
    explicit ESP32C3FirmwareImage(std::istream& f) : ESP32FirmwareImage(ROM_LOADER, f) {}
};

// Loads the image in the named file. `chip` is a chip tool --chip value or a
// family's CHIP_NAME; ESP8266 and "auto" tell the format from the first byte.
std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, const std::string& filename);
// The same for an image at the current position of an open stream.
std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, std::istream& load_file);

// Loads an image with the image class named `class_name` (a family's BOOTLOADER_IMAGE,
// for example "ESP32FirmwareImage"). An unknown name fails with std::invalid_argument.
std::unique_ptr<BaseFirmwareImage> load_image_of_class(std::string_view class_name, std::istream& load_file);

// `path` without the extension of its last component ("build/app.elf" gives
// "build/app"); leading dots of the component do not start an extension.
std::string strip_extension(const std::string& path);

// Bytes of zero padding that a flash-mapped segment loaded at `addr` needs in front
// of it when its record would start at `offset`, so that its data lands at a file
// offset congruent to its address modulo 64 KiB; absent when none is needed. The
// padding record has its own 8-byte header, so the amount may be 0.
std::optional<uint32_t> get_alignment_data_needed(uint32_t addr, uint64_t offset);

// The checksum of the ESP8266 version 2 trailer: the CRC-32, inverted when bit 31
// is set, otherwise plus one.
uint32_t esp8266_crc32(std::span<const uint8_t> data);

}  // namespace brennix
