// ESP8266 family: OTP reads, identity, the ROM's flash attach and erase-size correction.
#include "brennix/families/esp8266.hpp"

#include "brennix/families/stub_loaders.hpp"

namespace brennix {

// Describes the ESP8266 to the loader and supplies what its ROM does differently. The table builds
// on ESPLoader's directly, not on the ESP32's. Identity, chip ID and MAC are all decoded from the
// same four OTP words. Flash calls split on is_stub(): a running stub gets the base loader's
// commands, while the ROM gets substitutes.
const LoaderConstants& ESP8266ROM::class_constants() {
    static const LoaderConstants constants = [] {
        LoaderConstants k = ESPLoader::class_constants();
        k.CLASS_NAME = "ESP8266ROM";
        k.FAMILY = ChipFamily::ESP8266;
        k.CHIP_NAME = "ESP8266";
        k.IS_STUB = false;
        k.CHIP_DETECT_MAGIC_VALUE = {0xFFF0C101};
        k.SPI_REG_BASE = 0x60000200;
        k.SPI_USR_OFFS = 0x1C;
        k.SPI_USR1_OFFS = 0x20;
        k.SPI_USR2_OFFS = 0x24;
        k.SPI_MOSI_DLEN_OFFS = std::nullopt;  // both lengths live in USR1
        k.SPI_MISO_DLEN_OFFS = std::nullopt;
        k.SPI_W0_OFFS = 0x40;
        k.UART_CLKDIV_REG = 0x60000014;
        k.XTAL_CLK_DIVIDER = 2;
        // The codes do not rise with size: 512KB is 0x00 but 256KB is 0x10, so look them up by
        // name.
        k.FLASH_SIZES = {{"512KB", 0x00}, {"256KB", 0x10}, {"1MB", 0x20},    {"2MB", 0x30}, {"4MB", 0x40},
                         {"2MB-c1", 0x50}, {"4MB-c1", 0x60}, {"8MB", 0x80}, {"16MB", 0x90}};
        k.BOOTLOADER_FLASH_OFFSET = 0;
        k.MEMORY_MAP = {{0x3FF00000, 0x3FF00010, "DPORT"},
                        {0x3FFE8000, 0x40000000, "DRAM"},
                        {0x40100000, 0x40108000, "IRAM"},
                        {0x40201010, 0x402E1010, "IROM"}};
        k.STUB_CODE = StubFamily::ESP8266;
        k.STUB_CLASS = make_stub_loader<ESP8266StubLoader>;
        k.BOOTLOADER_IMAGE = "ESP8266ROMFirmwareImage";
        return k;
    }();
    return constants;
}

ESP8266ROM::ESP8266ROM(PortArg port, unsigned baud, bool trace_enabled, platform::Clock& clock)
    : ESPLoader(std::move(port), baud, trace_enabled, clock) {
    adopt_constants(class_constants());
}

ESP8266ROM::ESP8266ROM(FromRomLoader tag, ESPLoader& rom_loader) : ESPLoader(tag, rom_loader) {
    adopt_constants(class_constants());
}

ESP8266ROM::Efuses ESP8266ROM::get_efuses() {
    // Held in 64 bits because shifting a 32-bit value left by 32 is undefined.
    uint64_t word3 = read_reg(ESP_OTP_MAC3);
    uint64_t word2 = read_reg(ESP_OTP_MAC2);
    uint64_t word1 = read_reg(ESP_OTP_MAC1);
    uint64_t word0 = read_reg(ESP_OTP_MAC0);
    return {word3 << 32 | word2, word1 << 32 | word0};
}

std::string ESP8266ROM::get_chip_description() {
    Efuses efuses = get_efuses();
    return efuses.bit(4) || efuses.bit(80) ? "ESP8285" : "ESP8266EX";
}

std::vector<std::string> ESP8266ROM::get_chip_features() {
    std::vector<std::string> features{"WiFi"};
    // Compares the text returned above, so renaming the chip there would silently drop this
    // feature.
    if (get_chip_description() == "ESP8285") features.emplace_back("Embedded Flash");
    return features;
}

void ESP8266ROM::flash_spi_attach(uint32_t hspi_arg) {
    if (is_stub()) {
        ESPLoader::flash_spi_attach(hspi_arg);
        return;
    }
    // The ROM attaches the flash pins on every flash-begin and has no attach command.
    flash_begin(0, 0);
}

void ESP8266ROM::flash_set_parameters(uint32_t size) {
    // With the ROM, nothing is sent; the size is only remembered in this object.
    if (is_stub()) ESPLoader::flash_set_parameters(size);
    else _flash_size = size;
}

uint32_t ESP8266ROM::chip_id() {
    uint32_t word0 = read_reg(ESP_OTP_MAC0);
    uint32_t word1 = read_reg(ESP_OTP_MAC1);
    // Joins the top byte of word0 to the low 24 bits of word1. With word0 0x12345678 and word1
    // 0xABCDEF01 the ID is 0xCDEF0112, whose last three bytes are also the last three of the MAC.
    return (word0 >> 24) | ((word1 & 0xFFFFFF) << 8);
}

MacAddress ESP8266ROM::read_mac() {
    uint32_t mac0 = read_reg(ESP_OTP_MAC0);
    uint32_t mac1 = read_reg(ESP_OTP_MAC1);
    uint32_t mac3 = read_reg(ESP_OTP_MAC3);
    MacAddress mac{};
    // A nonzero third word supplies the vendor prefix itself. Otherwise bits 16 to 23 of mac1
    // choose one of two fixed prefixes, and a value other than 0 or 1 throws.
    if (mac3 != 0) {
        mac[0] = static_cast<uint8_t>(mac3 >> 16);
        mac[1] = static_cast<uint8_t>(mac3 >> 8);
        mac[2] = static_cast<uint8_t>(mac3);
    } else if (((mac1 >> 16) & 0xFF) == 0) {
        mac[0] = 0x18, mac[1] = 0xFE, mac[2] = 0x34;
    } else if (((mac1 >> 16) & 0xFF) == 1) {
        mac[0] = 0xAC, mac[1] = 0xD0, mac[2] = 0x74;
    } else {
        throw FatalError("Unknown OUI");
    }
    mac[3] = static_cast<uint8_t>(mac1 >> 8);
    mac[4] = static_cast<uint8_t>(mac1);
    mac[5] = static_cast<uint8_t>(mac0 >> 24);
    return mac;
}

uint32_t ESP8266ROM::get_erase_size(uint32_t offset, uint32_t size) {
    // The ROM's flash-begin erases too much; announce a size that makes it erase the range.
    constexpr uint32_t sectors_per_block = 16;
    const uint32_t sector_size = FLASH_SECTOR_SIZE;
    // Rounds up to whole sectors. The sum is done in 64 bits because a size near 4 GiB would wrap
    // in 32; size 0 gives 0 sectors.
    uint32_t num_sectors = static_cast<uint32_t>((uint64_t{size} + sector_size - 1) / sector_size);
    uint32_t start_sector = offset / sector_size;
    // Sectors from the start to the next block boundary, 1 to 16: start sector 5 gives 11, and a
    // start on a boundary gives 16.
    uint32_t head_sectors = sectors_per_block - (start_sector % sectors_per_block);
    if (num_sectors < head_sectors) head_sectors = num_sectors;
    // Short ranges announce half their sectors, rounded up. From sector 0, 20 sectors have a head
    // of 16, and 20 is below 32, so 10 are announced.
    if (num_sectors < 2 * head_sectors) return (num_sectors + 1) / 2 * sector_size;
    // Longer ranges leave out the head: 40 sectors from sector 0 announce 24. The test above keeps
    // this subtraction from going below zero.
    return (num_sectors - head_sectors) * sector_size;
}

void ESP8266ROM::override_vddsdio(std::string_view) {
    throw NotImplementedInROMError("Overriding VDDSDIO setting only applies to ESP32");
}

}  // namespace brennix
