/*
 * Keeps one row of ROM facts per chip family and looks rows up by enum value or by option name.
 * The three public functions read the same constant table, so a new row is found, parsed and
 * listed without further changes here. The table is built on first use and lives until the program
 * ends, which keeps returned references valid.
 */
#include "sim/chip_traits.hpp"

#include <array>

namespace sim {
namespace {

constexpr std::string_view ESP32_BOOT =
    "ets Jun  8 2016 00:22:57\r\n\r\n"
    "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
    "waiting for download\r\n";
constexpr std::string_view ESP8266_BOOT =
    "\r\n ets Jan  8 2013,rst cause:2, boot mode:(1,7)\r\n\r\n";
constexpr std::string_view ESP32S2_BOOT =
    "ESP-ROM:esp32s2-rc4-20191025\r\nBuild:Oct 25 2019\r\n"
    "rst:0x1 (POWERON),boot:0x0 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n";
constexpr std::string_view ESP32S3_BOOT =
    "ESP-ROM:esp32s3-beta2-20191126\r\nBuild:Nov 26 2019\r\n"
    "rst:0x1 (POWERON),boot:0x3 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n";
constexpr std::string_view ESP32C3_BOOT =
    "ESP-ROM:esp32c3-20200918\r\nBuild:Sep 18 2020\r\n"
    "rst:0x1 (POWERON),boot:0x7 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n";

// The three newer families share the controller's register offsets.
constexpr SpiLayout newer_spi(uint32_t base, uint32_t w0) {
    // The final 0x2C replaces the default rd_status of 0x10, which the ESP8266 and ESP32 rows keep
    // by leaving that member out.
    return SpiLayout{base, 0x18, 0x1C, 0x20, 0x24, 0x28, w0, 0x2C};
}

const std::array<ChipTraits, 5>& table() {
    // Values are matched to ChipTraits members by position, and a swap among the four neighbouring
    // bools would still compile. In the ESP32 row, true, false, true, false means: divider
    // fraction, no fifth word in flash begin, encrypted data taken, no security info.
    static const std::array<ChipTraits, 5> t{{
        {Chip::ESP8266, "esp8266", "ESP8266", 0xFFF0C101, 2, false,
         SpiLayout{0x60000200, 0x1C, 0x20, 0x24, std::nullopt, std::nullopt, 0x40},
         0x60000014, 52000000, false, false, false, false, ESP8266_BOOT, 74880,
         brennix::StubFamily::ESP8266},
        {Chip::ESP32, "esp32", "ESP32", 0x00F01D83, 4, true,
         SpiLayout{0x3FF42000, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x80},
         0x3FF40014, 40000000, true, false, true, false, ESP32_BOOT, 115200,
         brennix::StubFamily::ESP32},
        {Chip::ESP32S2, "esp32s2", "ESP32-S2", 0x000007C6, 4, true, newer_spi(0x3F402000, 0x58),
         0x3F400014, 40000000, true, true, false, true, ESP32S2_BOOT, 115200,
         brennix::StubFamily::ESP32S2},
        {Chip::ESP32S3BETA2, "esp32s3beta2", "ESP32-S3(beta2)", 0xEB004136, 4, true,
         newer_spi(0x60002000, 0x58), 0x60000014, 40000000, true, true, true, true, ESP32S3_BOOT,
         115200, brennix::StubFamily::ESP32S3BETA2},
        {Chip::ESP32C3, "esp32c3", "ESP32-C3", 0x6921506F, 4, true, newer_spi(0x60002000, 0x58),
         0x60000014, 40000000, true, true, false, true, ESP32C3_BOOT, 115200,
         brennix::StubFamily::ESP32C3},
    }};
    return t;
}

}  // namespace

const ChipTraits& chip_traits(Chip chip) {
    for (const auto& t : table())
        if (t.chip == chip) return t;
    // Reached only for a value without a row. The index means the ESP32 row, so that row has to
    // stay second.
    return table()[1];
}

std::optional<Chip> chip_from_name(std::string_view name) {
    // Compares with url_name, case included: "esp32s2" is found, the display name "ESP32-S2" is
    // not.
    for (const auto& t : table())
        if (t.url_name == name) return t.chip;
    return std::nullopt;
}

std::string chip_names() {
    std::string out;
    for (const auto& t : table()) {
        if (!out.empty()) out += ", ";
        out += t.url_name;
    }
    return out;
}

}  // namespace sim
