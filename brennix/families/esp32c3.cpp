// ESP32-C3 family.
#include "brennix/families/esp32c3.hpp"

#include "brennix/families/stub_loaders.hpp"

namespace brennix {

// Describes the ESP32-C3 to the loader as a table of constants plus overrides of the ESP32's
// methods. The table starts as a copy of the ESP32's, so a field not assigned here keeps the ESP32
// value, and it is built once, on first use. Both constructors run the base constructor and then
// adopt the table. MAC and flash-key checks go to helpers inherited from ESP32ROM, which find
// their eFuse words through the addresses set here.
const LoaderConstants& ESP32C3ROM::class_constants() {
    static const LoaderConstants constants = [] {
        LoaderConstants k = ESP32ROM::class_constants();
        k.CLASS_NAME = "ESP32C3ROM";
        k.FAMILY = ChipFamily::ESP32C3;
        k.CHIP_NAME = "ESP32-C3";
        k.IMAGE_CHIP_ID = 5;
        // Revisions 0.1/0.2, 0.3, and the later ones.
        k.CHIP_DETECT_MAGIC_VALUE = {0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F};
        k.IROM_MAP_START = 0x42000000;
        k.IROM_MAP_END = 0x42800000;
        k.DROM_MAP_START = 0x3C000000;
        k.DROM_MAP_END = 0x3C800000;
        k.UART_DATE_REG_ADDR = 0x6000007C;
        k.SPI_REG_BASE = 0x60002000;
        k.SPI_USR_OFFS = 0x18;
        k.SPI_USR1_OFFS = 0x1C;
        k.SPI_USR2_OFFS = 0x20;
        k.SPI_MOSI_DLEN_OFFS = 0x24;
        k.SPI_MISO_DLEN_OFFS = 0x28;
        k.SPI_W0_OFFS = 0x58;
        k.BOOTLOADER_FLASH_OFFSET = 0;
        k.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
        // Its own eFuse controller, read words in the ESP32-S2's layout (RD_REPEAT_DATA0..).
        k.EFUSE_BASE = 0x60008800;
        // EFUSE_BASE has to be assigned before this line, or the sum would use the ESP32's base.
        // Here it gives 0x60008830.
        k.EFUSE_RD_REG_BASE = k.EFUSE_BASE + 0x30;
        k.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = k.EFUSE_RD_REG_BASE;
        // Bit 20 of that word; the ESP32-S2 has the same flag at bit 19.
        k.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 1 << 20;
        k.MAC_EFUSE_REG = k.EFUSE_BASE + 0x44;
        k.STUB_CODE = StubFamily::ESP32C3;
        k.STUB_CLASS = make_stub_loader<ESP32C3StubLoader>;
        k.BOOTLOADER_IMAGE = "ESP32C3FirmwareImage";
        // Ranges may overlap, so an address can match more than one name: 0x50000000 is both
        // RTC_IRAM and RTC_DRAM. The IROM and DROM rows repeat the map limits set above and must
        // change with them.
        k.MEMORY_MAP = {
            {0x00000000, 0x00010000, "PADDING"},   {0x3C000000, 0x3C800000, "DROM"},
            {0x3FC80000, 0x3FCE0000, "DRAM"},      {0x3FC88000, 0x3FD00000, "BYTE_ACCESSIBLE"},
            {0x3FF00000, 0x3FF20000, "DROM_MASK"}, {0x40000000, 0x40060000, "IROM_MASK"},
            {0x42000000, 0x42800000, "IROM"},      {0x4037C000, 0x403E0000, "IRAM"},
            {0x50000000, 0x50002000, "RTC_IRAM"},  {0x50000000, 0x50002000, "RTC_DRAM"},
            {0x600FE000, 0x60100000, "MEM_INTERNAL2"},
        };
        return k;
    }();
    return constants;
}

ESP32C3ROM::ESP32C3ROM(PortArg port, unsigned baud, bool trace_enabled, platform::Clock& clock)
    : ESP32ROM(std::move(port), baud, trace_enabled, clock) {
    adopt_constants(class_constants());
}

ESP32C3ROM::ESP32C3ROM(FromRomLoader tag, ESPLoader& rom_loader) : ESP32ROM(tag, rom_loader) {
    adopt_constants(class_constants());
}

unsigned ESP32C3ROM::get_pkg_version() {
    constexpr unsigned num_word = 3;
    // The address is 0x60008800 + 0x44 + 12 = 0x60008850. The version is bits 21 to 24, so a word
    // of 0x00200000 gives 1.
    uint32_t word = read_reg(constants().EFUSE_BASE + 0x44 + 4 * num_word);
    return (word >> 21) & 0x0F;
}

std::string ESP32C3ROM::get_chip_description() {
    return get_pkg_version() == 0 ? "ESP32-C3" : "unknown ESP32-C3";
}

std::vector<std::string> ESP32C3ROM::get_chip_features() { return {"Wi-Fi"}; }

unsigned ESP32C3ROM::get_crystal_freq() { return 40; }

void ESP32C3ROM::override_vddsdio(std::string_view) {
    throw NotImplementedInROMError("VDD_SDIO overrides are not supported for ESP32-C3");
}

MacAddress ESP32C3ROM::read_mac() { return read_mac_from_efuse_reg(); }

bool ESP32C3ROM::is_flash_encryption_key_valid() { return xts_flash_key_programmed(); }

// An empty optional says there is no such field, which a caller can tell apart from a field that
// reads 0.
std::optional<uint32_t> ESP32C3ROM::get_flash_crypt_config() { return std::nullopt; }

uint32_t ESP32C3ROM::efuse_flash_pins() { return 0; }

}  // namespace brennix
