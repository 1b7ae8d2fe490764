// ESP32-S3 beta 2 family.
#include "brennix/families/esp32s3beta2.hpp"

#include "brennix/families/stub_loaders.hpp"

namespace brennix {

// Describes the ESP32-S3 beta 2 to the loader through a table copied from the ESP32's and then
// adjusted, built once on first use and adopted by both constructors after the base has run.
// Description, features and crystal frequency are fixed answers that need no register read. The
// MAC comes from the inherited helper, while the flash-encryption and pin queries go past ESP32ROM
// to the base loader.
const LoaderConstants& ESP32S3BETA2ROM::class_constants() {
    static const LoaderConstants constants = [] {
        LoaderConstants k = ESP32ROM::class_constants();
        k.CLASS_NAME = "ESP32S3BETA2ROM";
        k.FAMILY = ChipFamily::ESP32S3BETA2;
        k.CHIP_NAME = "ESP32-S3(beta2)";
        k.IMAGE_CHIP_ID = 4;
        k.CHIP_DETECT_MAGIC_VALUE = {0xEB004136};
        k.IROM_MAP_START = 0x42000000;
        k.IROM_MAP_END = 0x44000000;
        k.DROM_MAP_START = 0x3C000000;
        k.DROM_MAP_END = 0x3E000000;
        k.UART_DATE_REG_ADDR = 0x60000080;
        k.SPI_REG_BASE = 0x60002000;
        k.SPI_USR_OFFS = 0x18;
        k.SPI_USR1_OFFS = 0x1C;
        k.SPI_USR2_OFFS = 0x20;
        k.SPI_MOSI_DLEN_OFFS = 0x24;
        k.SPI_MISO_DLEN_OFFS = 0x28;
        k.SPI_W0_OFFS = 0x58;
        // The one eFuse address set here. The other eFuse fields still hold the ESP32's values, so
        // inherited code that uses them would read addresses meant for another chip.
        k.MAC_EFUSE_REG = 0x6001A000;
        k.STUB_CODE = StubFamily::ESP32S3BETA2;
        k.STUB_CLASS = make_stub_loader<ESP32S3BETA2StubLoader>;
        k.BOOTLOADER_IMAGE = "ESP32S3BETA2FirmwareImage";
        // Ranges overlap: MEM_INTERNAL spans both DRAM and IRAM, and 0x600FE000 is RTC_DRAM as
        // well as RTC_IRAM.
        k.MEMORY_MAP = {
            {0x00000000, 0x00010000, "PADDING"},      {0x3C000000, 0x3D000000, "DROM"},
            {0x3D000000, 0x3E000000, "EXTRAM_DATA"},  {0x600FE000, 0x60100000, "RTC_DRAM"},
            {0x3FC88000, 0x3FD00000, "BYTE_ACCESSIBLE"}, {0x3FC88000, 0x403E2000, "MEM_INTERNAL"},
            {0x3FC88000, 0x3FD00000, "DRAM"},         {0x40000000, 0x4001A100, "IROM_MASK"},
            {0x40370000, 0x403E0000, "IRAM"},         {0x600FE000, 0x60100000, "RTC_IRAM"},
            {0x42000000, 0x42800000, "IROM"},         {0x50000000, 0x50002000, "RTC_DATA"},
        };
        return k;
    }();
    return constants;
}

ESP32S3BETA2ROM::ESP32S3BETA2ROM(PortArg port, unsigned baud, bool trace_enabled, platform::Clock& clock)
    : ESP32ROM(std::move(port), baud, trace_enabled, clock) {
    // Repeated in each constructor because a base constructor cannot reach a derived class's
    // table.
    adopt_constants(class_constants());
}

ESP32S3BETA2ROM::ESP32S3BETA2ROM(FromRomLoader tag, ESPLoader& rom_loader) : ESP32ROM(tag, rom_loader) {
    adopt_constants(class_constants());
}

std::string ESP32S3BETA2ROM::get_chip_description() { return "ESP32-S3(beta2)"; }

std::vector<std::string> ESP32S3BETA2ROM::get_chip_features() { return {"WiFi", "BLE"}; }

unsigned ESP32S3BETA2ROM::get_crystal_freq() { return 40; }

void ESP32S3BETA2ROM::override_vddsdio(std::string_view) {
    throw NotImplementedInROMError("VDD_SDIO overrides are not supported for ESP32-S3");
}

// Works from MAC_EFUSE_REG, so the address in the table above must be right for this chip.
MacAddress ESP32S3BETA2ROM::read_mac() { return read_mac_from_efuse_reg(); }

// Nothing is read: the base loader's answers (no layout, a refusal for each query).
bool ESP32S3BETA2ROM::knows_flash_encryption_efuses() const { return ESPLoader::knows_flash_encryption_efuses(); }
// The qualified name skips ESP32ROM's override. Without these overrides, the ESP32's version would
// run against this chip.
bool ESP32S3BETA2ROM::is_flash_encryption_key_valid() { return ESPLoader::is_flash_encryption_key_valid(); }
std::optional<uint32_t> ESP32S3BETA2ROM::get_flash_crypt_config() { return ESPLoader::get_flash_crypt_config(); }
bool ESP32S3BETA2ROM::get_encrypted_download_disabled() { return ESPLoader::get_encrypted_download_disabled(); }
uint32_t ESP32S3BETA2ROM::efuse_flash_pins() { return ESPLoader::efuse_flash_pins(); }

}  // namespace brennix
