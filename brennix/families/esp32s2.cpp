// ESP32-S2 family: package and key-purpose eFuses, the USB console and its reset rules.
#include "brennix/families/esp32s2.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "brennix/families/stub_loaders.hpp"
#include "platform/output.hpp"

namespace brennix {
namespace {

// Whether the chip talks over its own USB port: one answer for the whole process.
std::mutex usb_answer_mutex;
// Empty means not asked yet, which a plain bool could not tell from "no". It is shared by all
// ESP32S2ROM objects, so the first answer also serves loaders opened later on other ports. Touch
// it only with the mutex held.
std::optional<bool> usb_answer;

}  // namespace

// Starts from the ESP32's table, so fields not assigned here, such as BOOTLOADER_FLASH_OFFSET,
// keep the ESP32 value.
const LoaderConstants& ESP32S2ROM::class_constants() {
    static const LoaderConstants constants = [] {
        LoaderConstants k = ESP32ROM::class_constants();
        k.CLASS_NAME = "ESP32S2ROM";
        k.FAMILY = ChipFamily::ESP32S2;
        k.CHIP_NAME = "ESP32-S2";
        k.IMAGE_CHIP_ID = 2;
        k.CHIP_DETECT_MAGIC_VALUE = {0x000007C6};
        k.IROM_MAP_START = 0x40080000;
        k.IROM_MAP_END = 0x40B80000;
        k.DROM_MAP_START = 0x3F000000;
        k.DROM_MAP_END = 0x3F3F0000;
        k.UART_DATE_REG_ADDR = 0x60000078;
        k.SPI_REG_BASE = 0x3F402000;
        k.SPI_USR_OFFS = 0x18;
        k.SPI_USR1_OFFS = 0x1C;
        k.SPI_USR2_OFFS = 0x20;
        k.SPI_MOSI_DLEN_OFFS = 0x24;
        k.SPI_MISO_DLEN_OFFS = 0x28;
        k.SPI_W0_OFFS = 0x58;
        k.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
        k.EFUSE_BASE = 0x3F41A000;
        // Derived from the EFUSE_BASE just set, giving 0x3F41A030. The key-purpose registers in
        // the header, 0x3F41A034 and 0x3F41A038, are the next two words.
        k.EFUSE_RD_REG_BASE = k.EFUSE_BASE + 0x30;
        k.MAC_EFUSE_REG = k.EFUSE_BASE + 0x44;
        k.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = k.EFUSE_RD_REG_BASE;
        k.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 1 << 19;
        k.STUB_CODE = StubFamily::ESP32S2;
        k.STUB_CLASS = make_stub_loader<ESP32S2StubLoader>;
        k.BOOTLOADER_IMAGE = "ESP32S2FirmwareImage";
        // The ranges overlap on purpose of lookup by name: 0x3FFB0000 lies in DRAM,
        // BYTE_ACCESSIBLE and MEM_INTERNAL at once, so a search by address must expect several
        // matches.
        k.MEMORY_MAP = {
            {0x00000000, 0x00010000, "PADDING"},      {0x3F000000, 0x3FF80000, "DROM"},
            {0x3F500000, 0x3FF80000, "EXTRAM_DATA"},  {0x3FF9E000, 0x3FFA0000, "RTC_DRAM"},
            {0x3FF9E000, 0x40000000, "BYTE_ACCESSIBLE"}, {0x3FF9E000, 0x40072000, "MEM_INTERNAL"},
            {0x3FFB0000, 0x40000000, "DRAM"},         {0x40000000, 0x4001A100, "IROM_MASK"},
            {0x40020000, 0x40070000, "IRAM"},         {0x40070000, 0x40072000, "RTC_IRAM"},
            {0x40080000, 0x40800000, "IROM"},         {0x50000000, 0x50002000, "RTC_DATA"},
        };
        return k;
    }();
    return constants;
}

ESP32S2ROM::ESP32S2ROM(PortArg port, unsigned baud, bool trace_enabled, platform::Clock& clock)
    : ESP32ROM(std::move(port), baud, trace_enabled, clock) {
    adopt_constants(class_constants());
}

ESP32S2ROM::ESP32S2ROM(FromRomLoader tag, ESPLoader& rom_loader) : ESP32ROM(tag, rom_loader) {
    adopt_constants(class_constants());
}

unsigned ESP32S2ROM::get_pkg_version() {
    constexpr unsigned num_word = 3;
    // Reads 0x3F41A000 + 0x44 + 12 = 0x3F41A050 and takes bits 21 to 24. A word of 0x00400000
    // gives 2, described below as ESP32-S2FH32.
    uint32_t word = read_reg(constants().EFUSE_BASE + 0x44 + 4 * num_word);
    return (word >> 21) & 0x0F;
}

std::string ESP32S2ROM::get_chip_description() {
    switch (get_pkg_version()) {
        case 0: return "ESP32-S2";
        case 1: return "ESP32-S2FH16";
        case 2: return "ESP32-S2FH32";
        default: return "unknown ESP32-S2";
    }
}

std::vector<std::string> ESP32S2ROM::get_chip_features() {
    std::vector<std::string> features{"WiFi"};
    if (secure_download_mode) features.emplace_back("Secure Download Mode Enabled");
    unsigned pkg_version = get_pkg_version();
    // Only packages 1 and 2 add flash and temperature entries; package 0 and unknown ones add
    // nothing here.
    if (pkg_version == 1 || pkg_version == 2) {
        features.emplace_back(pkg_version == 1 ? "Embedded 2MB Flash" : "Embedded 4MB Flash");
        features.emplace_back("105C temp rating");
    }
    constexpr unsigned num_word = 4;
    // The address is 0x3F41A000 + 0x5C + 16 = 0x3F41A06C. The field is bits 4 to 6 and must equal
    // exactly 1, so 0x10 adds the entry while 0x20 does not.
    uint32_t block2_word4 = read_reg(constants().EFUSE_BASE + 0x5C + 4 * num_word);
    if (((block2_word4 >> 4) & 0x07) == 1) {
        features.emplace_back("ADC and temperature sensor calibration in BLK2 of efuse");
    }
    return features;
}

unsigned ESP32S2ROM::get_crystal_freq() { return 40; }

void ESP32S2ROM::override_vddsdio(std::string_view) {
    throw NotImplementedInROMError("VDD_SDIO overrides are not supported for ESP32-S2");
}

MacAddress ESP32S2ROM::read_mac() { return read_mac_from_efuse_reg(); }

std::optional<uint32_t> ESP32S2ROM::get_flash_crypt_config() { return std::nullopt; }

// Gives callers outside the class access to the protected helper in ESP32ROM. The PURPOSE_VAL
// constants name the results that stand for XTS-AES keys.
uint32_t ESP32S2ROM::get_key_block_purpose(int key_block) { return efuse_key_purpose(key_block); }

bool ESP32S2ROM::is_flash_encryption_key_valid() { return xts_flash_key_programmed(); }

uint32_t ESP32S2ROM::efuse_flash_pins() { return 0; }

bool ESP32S2ROM::uses_usb() {
    // Returns before the cache is touched, so this "no" is not stored and cannot decide the answer
    // for a later loader.
    if (secure_download_mode) return false;  // the ROM variable cannot be read
    // Held across the register read, so two threads cannot both ask the chip. The mutex is not
    // recursive: nothing called from here may take it again.
    std::lock_guard lock(usb_answer_mutex);
    // Only the low byte counts, so 0x102 also means USB. If the read throws, the answer stays
    // empty and the next call tries again.
    if (!usb_answer) usb_answer = (read_reg(UARTDEV_BUF_NO) & 0xFF) == UARTDEV_BUF_NO_USB;
    return *usb_answer;
}

void ESP32S2ROM::_forget_usb_answer_for_testing() {
    std::lock_guard lock(usb_answer_mutex);
    usb_answer.reset();
}

void ESP32S2ROM::_post_connect() {
    // Needs a working connection, since the first call may read a register. Over USB the block
    // size becomes 0x800; otherwise it is left as it was.
    if (uses_usb()) ESP_RAM_BLOCK = USB_RAM_BLOCK;
}

void ESP32S2ROM::_check_if_can_reset() {
    // Only the presence of the variable is tested, so setting it to an empty value also skips the
    // check.
    if (std::getenv("BRENNIX_TESTING")) {
        say_printf("BRENNIX_TESTING is set, ignoring strapping mode check");
        return;
    }
    uint32_t strap = read_reg(GPIO_STRAP_REG);
    uint32_t option1 = read_reg(RTC_CNTL_OPTION1_REG);
    // Refuses only when both bits are clear. A strap value of 0x8 passes, and so does strap 0 with
    // option1 bit 0 set; strap 0 with option1 0 ends the program.
    if (!(strap & GPIO_STRAP_SPI_BOOT_MASK) && !(option1 & RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK)) {
        platform::write_line(
            fmt::format("ERROR: {} chip was placed into download mode using GPIO0.", get_chip_description()));
        platform::write_line(
            "brennix can not exit the download mode over USB. To run the app, reset the chip manually.");
        platform::write_line("To suppress this error, set --after option to 'no_reset'.");
        // std::exit does not unwind the stack, so destructors of callers' local objects will not
        // run; the message is pushed out first.
        platform::flush_output();
        std::exit(1);
    }
}

void ESP32S2ROM::hard_reset() {
    // Asked before EN goes low, because both this and the check below may read registers, which a
    // chip held in reset cannot answer.
    bool over_usb = uses_usb();
    if (over_usb) _check_if_can_reset();
    _setRTS(true);  // EN low
    if (over_usb) {
        // The USB console needs the pulse held, and time to come back.
        clock().sleep(0.2);
        _setRTS(false);
        clock().sleep(0.2);
    } else {
        _setRTS(false);
    }
}

}  // namespace brennix
