// What the virtual board knows about each chip family: the facts a ROM bootloader
// shows to the host (detection word, status length, register addresses, boot text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brennix/stubs/stub_images.hpp"

namespace sim {

enum class Chip { ESP8266, ESP32, ESP32S2, ESP32S3BETA2, ESP32C3 };

// The SPI flash controller as the ROM exposes it for user commands.
struct SpiLayout {
    uint32_t base = 0;
    uint32_t usr = 0;
    uint32_t usr1 = 0;
    uint32_t usr2 = 0;
    std::optional<uint32_t> mosi_dlen;  // absent: lengths live in USR1
    std::optional<uint32_t> miso_dlen;
    uint32_t w0 = 0;
    uint32_t rd_status = 0x10;  // where the read-status command bit leaves the status
};

struct ChipTraits {
    Chip chip;
    std::string_view url_name;      // "esp32s2"
    std::string_view display_name;  // "ESP32-S2"
    uint32_t detect_magic = 0;      // word at 0x40001000
    uint32_t rom_status_len = 4;
    bool esp32_class = true;
    SpiLayout spi;
    uint32_t uart_clkdiv_reg = 0;
    uint32_t uart_clock_hz = 0;      // clock that the UART divider divides
    bool uart_clkdiv_fraction = true;  // fraction field in bits 23..20
    bool begin_has_encrypt_word = false;  // flash begin carries a fifth word
    bool rom_encrypt_data = false;        // ROM takes ESP_FLASH_ENCRYPT_DATA
    bool rom_security_info = false;       // ROM answers ESP_GET_SECURITY_INFO
    std::string_view rom_boot_message;
    unsigned rom_boot_baud = 115200;  // rate at which the ROM prints its boot text
    brennix::StubFamily stub_family;
};

constexpr uint32_t CHIP_DETECT_MAGIC_REG_ADDR = 0x40001000;

const ChipTraits& chip_traits(Chip chip);
// Parses "esp8266", "esp32", "esp32s2", "esp32s3beta2", "esp32c3".
std::optional<Chip> chip_from_name(std::string_view name);
// "esp8266, esp32, ..." for messages.
std::string chip_names();

}  // namespace sim
