// Link-wide constants and the record of per-family constants that every loader refers to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "brennix/stubs/stub_images.hpp"

namespace brennix {

class ESPLoader;

// Baud rate, port and time limits (seconds).
inline constexpr unsigned ESP_ROM_BAUD = 115200;
inline constexpr const char* DEFAULT_PORT = "/dev/ttyUSB0";
inline constexpr double DEFAULT_TIMEOUT = 3;
inline constexpr double CHIP_ERASE_TIMEOUT = 120;
// The longest one command may be given: the flash work of a compressed block that inflates
// to a whole 16 MB flash at its datasheet maximums, with its margin (about 830 s; see
// flash_time_limits.hpp).
inline constexpr double MAX_TIMEOUT = 900;
inline constexpr double SYNC_TIMEOUT = 0.1;
inline constexpr double MEM_END_ROM_TIMEOUT = 0.05;
inline constexpr double ERASE_REGION_TIMEOUT_PER_MB = 30;
inline constexpr double MD5_TIMEOUT_PER_MB = 8;
inline constexpr double DEFAULT_SERIAL_WRITE_TIMEOUT = 10;
inline constexpr int DEFAULT_CONNECT_ATTEMPTS = 7;

inline constexpr uint32_t CHIP_DETECT_MAGIC_REG_ADDR = 0x40001000;
inline constexpr uint8_t ESP_IMAGE_MAGIC = 0xE9;
inline constexpr uint32_t FLASH_SECTOR_SIZE = 0x1000;
inline constexpr uint32_t UART_CLKDIV_MASK = 0xFFFFF;

// The families the library knows, for code that needs a family without a loader object
// (image formats, the chip tool's --chip choice).
enum class ChipFamily { None, ESP8266, ESP32, ESP32S2, ESP32S3BETA2, ESP32C3 };

struct FlashSizeCode {
    std::string_view name;  // "4MB"
    uint8_t code;           // header byte 3, high nibble already in place
};

struct MemoryRegion {
    uint32_t start;  // inclusive
    uint32_t end;    // exclusive
    std::string_view name;
};

// Makes the stub-mode loader of a family from its ROM loader (the family's STUB_CLASS).
using StubLoaderFactory = std::unique_ptr<ESPLoader> (*)(ESPLoader& rom_loader);

// The constants of one loader type. Each type builds its record from its base's record
// (copy, then override), and a loader object points at the record of its most derived
// type, so the most derived definition wins. Absent optional fields have no default.
struct LoaderConstants {
    std::string_view CLASS_NAME = "ESPLoader";  // the type's own name, for messages
    ChipFamily FAMILY = ChipFamily::None;
    std::string_view CHIP_NAME = "Espressif device";
    bool IS_STUB = false;
    // Every word the family answers at the detection register (one per silicon design).
    std::vector<uint32_t> CHIP_DETECT_MAGIC_VALUE;
    std::optional<uint16_t> IMAGE_CHIP_ID;
    std::vector<FlashSizeCode> FLASH_SIZES;
    std::optional<uint32_t> BOOTLOADER_FLASH_OFFSET;

    // SPI flash controller (user commands). The two length offsets are absent on families
    // that pack both lengths into USR1.
    uint32_t SPI_REG_BASE = 0;
    uint32_t SPI_USR_OFFS = 0;
    uint32_t SPI_USR1_OFFS = 0;
    uint32_t SPI_USR2_OFFS = 0;
    std::optional<uint32_t> SPI_MOSI_DLEN_OFFS;
    std::optional<uint32_t> SPI_MISO_DLEN_OFFS;
    uint32_t SPI_W0_OFFS = 0;

    uint32_t UART_CLKDIV_REG = 0;
    uint32_t XTAL_CLK_DIVIDER = 1;
    uint32_t UART_DATE_REG_ADDR = 0x60000078;

    // Flash-mapped windows, start inclusive, end exclusive; an empty window is 0, 0.
    uint32_t IROM_MAP_START = 0x40200000;
    uint32_t IROM_MAP_END = 0x40300000;
    uint32_t DROM_MAP_START = 0;
    uint32_t DROM_MAP_END = 0;
    std::vector<MemoryRegion> MEMORY_MAP;

    unsigned STATUS_BYTES_LENGTH = 2;

    // ESP32-class eFuse layout.
    std::optional<uint32_t> FLASH_ENCRYPTED_WRITE_ALIGN;
    uint32_t EFUSE_RD_REG_BASE = 0;
    uint32_t EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = 0;
    uint32_t EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0;
    uint32_t EFUSE_BASE = 0;     // ESP32-S2 and ESP32-C3
    uint32_t MAC_EFUSE_REG = 0;  // ESP32-S2, ESP32-S3 beta 2, ESP32-C3

    // The family's stub image (STUB_CODE, looked up through stub_image) and stub-mode type.
    std::optional<StubFamily> STUB_CODE;
    StubLoaderFactory STUB_CLASS = nullptr;
    // Name of the firmware image type that checks a bootloader image ("ESP32FirmwareImage").
    std::string_view BOOTLOADER_IMAGE;

    // Initial values of the per-object block sizes.
    uint32_t FLASH_WRITE_SIZE = 0x400;
    uint32_t ESP_RAM_BLOCK = 0x1800;

    bool answers_detect_magic(uint32_t magic) const {
        for (uint32_t value : CHIP_DETECT_MAGIC_VALUE)
            if (value == magic) return true;
        return false;
    }
};

}  // namespace brennix
