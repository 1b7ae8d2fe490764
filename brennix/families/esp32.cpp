// ESP32 family: constants, eFuse reads, identity, VDDSDIO override, slow flash read.
#include "brennix/families/esp32.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>

#include "brennix/families/stub_loaders.hpp"
#include "brennix/link/wire.hpp"
#include "platform/output.hpp"

namespace brennix {

// Starts from the base loader's constants and replaces those that differ on this chip. The table
// is built on the first call and shared by later ones, so callers get a reference that stays
// valid.
const LoaderConstants& ESP32ROM::class_constants() {
    static const LoaderConstants constants = [] {
        LoaderConstants k = ESPLoader::class_constants();
        k.CLASS_NAME = "ESP32ROM";
        k.FAMILY = ChipFamily::ESP32;
        k.CHIP_NAME = "ESP32";
        k.IMAGE_CHIP_ID = 0;
        k.IS_STUB = false;
        k.CHIP_DETECT_MAGIC_VALUE = {0x00F01D83};
        k.IROM_MAP_START = 0x400D0000;
        k.IROM_MAP_END = 0x40400000;
        k.DROM_MAP_START = 0x3F400000;
        k.DROM_MAP_END = 0x3F800000;
        k.STATUS_BYTES_LENGTH = 4;
        k.SPI_REG_BASE = 0x3FF42000;
        k.SPI_USR_OFFS = 0x1C;
        k.SPI_USR1_OFFS = 0x20;
        k.SPI_USR2_OFFS = 0x24;
        k.SPI_MOSI_DLEN_OFFS = 0x28;
        k.SPI_MISO_DLEN_OFFS = 0x2C;
        k.SPI_W0_OFFS = 0x80;
        k.EFUSE_RD_REG_BASE = 0x3FF5A000;
        // Derived from the base assigned just above, so that assignment must come first. The
        // result is 0x3FF5A018, which is eFuse word 6.
        k.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = k.EFUSE_RD_REG_BASE + 0x18;
        k.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 1 << 7;
        k.UART_CLKDIV_REG = 0x3FF40014;
        k.XTAL_CLK_DIVIDER = 1;
        k.FLASH_SIZES = {{"1MB", 0x00}, {"2MB", 0x10}, {"4MB", 0x20}, {"8MB", 0x30}, {"16MB", 0x40}};
        k.BOOTLOADER_FLASH_OFFSET = 0x1000;
        k.FLASH_ENCRYPTED_WRITE_ALIGN = 32;
        k.STUB_CODE = StubFamily::ESP32;
        k.STUB_CLASS = make_stub_loader<ESP32StubLoader>;
        k.BOOTLOADER_IMAGE = "ESP32FirmwareImage";
        // Ranges overlap and names repeat, so an address can match several entries: 0x3FFE0000
        // lies in BYTE_ACCESSIBLE, DRAM and DIRAM_DRAM, and IROM appears twice. A lookup must not
        // expect a single match.
        k.MEMORY_MAP = {
            {0x00000000, 0x00010000, "PADDING"},     {0x3F400000, 0x3F800000, "DROM"},
            {0x3F800000, 0x3FC00000, "EXTRAM_DATA"}, {0x3FF80000, 0x3FF82000, "RTC_DRAM"},
            {0x3FF90000, 0x40000000, "BYTE_ACCESSIBLE"}, {0x3FFAE000, 0x40000000, "DRAM"},
            {0x3FFE0000, 0x3FFFFFFC, "DIRAM_DRAM"},  {0x40000000, 0x40070000, "IROM"},
            {0x40070000, 0x40078000, "CACHE_PRO"},   {0x40078000, 0x40080000, "CACHE_APP"},
            {0x40080000, 0x400A0000, "IRAM"},        {0x400A0000, 0x400BFFFC, "DIRAM_IRAM"},
            {0x400C0000, 0x400C2000, "RTC_IRAM"},    {0x400D0000, 0x40400000, "IROM"},
            {0x50000000, 0x50002000, "RTC_DATA"},
        };
        return k;
    }();
    return constants;
}

ESP32ROM::ESP32ROM(PortArg port, unsigned baud, bool trace_enabled, platform::Clock& clock)
    : ESPLoader(std::move(port), baud, trace_enabled, clock) {
    // The base part is already constructed here, so the ESP32 values are adopted on top of it.
    adopt_constants(class_constants());
}

ESP32ROM::ESP32ROM(FromRomLoader tag, ESPLoader& rom_loader) : ESPLoader(tag, rom_loader) {
    adopt_constants(class_constants());
}

// Words are four bytes apart: n = 5 reads 0x3FF5A014 on the ESP32. The base comes from the
// object's constants, and n is not range-checked. Each call is a fresh register read.
uint32_t ESP32ROM::read_efuse(unsigned n) { return read_reg(constants().EFUSE_RD_REG_BASE + 4 * n); }

bool ESP32ROM::is_flash_encryption_key_valid() {
    // A read-protected key cannot be inspected: take it as programmed.
    if (read_efuse(0) & (1u << 16)) return true;
    for (unsigned word = 14; word <= 20; ++word) {
        if (read_efuse(word) != 0) return true;
    }
    return false;
}

// A value is returned on both paths here, never an empty optional. When the field cannot be read,
// all four bits are taken as set; otherwise they are the top nibble of word 5.
std::optional<uint32_t> ESP32ROM::get_flash_crypt_config() {
    if (read_efuse(0) & (1u << 19)) return 0xF;  // read-protected
    return read_efuse(5) >> 28;
}

bool ESP32ROM::get_encrypted_download_disabled() {
    const auto& k = constants();
    return (read_reg(k.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG) & k.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT) != 0;
}

bool ESP32ROM::knows_flash_encryption_efuses() const { return true; }

// Packs the five pin numbers into six-bit fields: CLK from bit 0, Q from 6, D from 12, CS0 from 18
// and HD from 24. CLK 6, Q 17, D 8, CS0 16 and HD 11 give 0x0B408446. HD does not take part in the
// test for default pins, and word 3 is read only when that test fails.
uint32_t ESP32ROM::efuse_flash_pins() {
    // BLK0 word 5: CLK 4:0, Q 9:5, D 14:10, CS0 19:15; word 3: HD 8:4. Nothing set: the default pins.
    const uint32_t word5 = read_efuse(5);
    const uint32_t clk = word5 & 0x1F, q = (word5 >> 5) & 0x1F, d = (word5 >> 10) & 0x1F, cs0 = (word5 >> 15) & 0x1F;
    if ((clk | q | d | cs0) == 0) return 0;
    const uint32_t hd = (read_efuse(3) >> 4) & 0x1F;
    return clk | q << 6 | d << 12 | cs0 << 18 | hd << 24;
}

// The key-purpose words of the ESP32-S2 layout, which the ESP32-C3 shares: the first read
// word after EFUSE_RD_REG_BASE holds the purposes of keys 0 and 1 in its top nibbles, the
// next one those of keys 2 to 5 from bit 0 up.
uint32_t ESP32ROM::efuse_key_purpose(int key_block) {
    if (key_block < 0 || key_block > 5) throw FatalError("Valid key block numbers must be in range 0-5");
    const uint32_t base = constants().EFUSE_RD_REG_BASE;
    // Block 1 is shifted by 28 and so takes the top nibble. In the other word, block 5 is shifted
    // by 12, giving bits 15:12.
    if (key_block < 2) return (read_reg(base + 4) >> (24 + 4 * key_block)) & 0xF;
    return (read_reg(base + 8) >> (4 * (key_block - 2))) & 0xF;
}

// A 128-bit key counts alone, but a 256-bit key is stored as two halves in separate blocks and
// counts only when both purposes are present. The halves may sit in any of the six blocks, in
// either order, so the answer is formed after the whole scan.
bool ESP32ROM::xts_flash_key_programmed() {
    constexpr uint32_t XTS_AES256_KEY_1 = 2, XTS_AES256_KEY_2 = 3, XTS_AES128_KEY = 4;
    bool aes256_key_1 = false;
    bool aes256_key_2 = false;
    bool aes128_key = false;
    for (int block = 0; block < 6; ++block) {
        uint32_t purpose = efuse_key_purpose(block);
        aes256_key_1 |= purpose == XTS_AES256_KEY_1;
        aes256_key_2 |= purpose == XTS_AES256_KEY_2;
        aes128_key |= purpose == XTS_AES128_KEY;
    }
    return aes128_key || (aes256_key_1 && aes256_key_2);
}

// The package number is split in word 3: bits 11:9 are its low three bits and bit 2 is its fourth.
// A word of 0xC00 gives 6, and 0xC04 gives 14.
unsigned ESP32ROM::get_pkg_version() {
    uint32_t word3 = read_efuse(3);
    return ((word3 >> 9) & 0x7) + (((word3 >> 2) & 0x1) << 3);
}

// The revision is a count of flags set in order, not a binary number: the first flag alone gives
// 1, the first two give 2, all three give 3. A clear lower flag ends the count whatever the higher
// ones hold. The third flag comes from a peripheral register rather than an eFuse word.
unsigned ESP32ROM::get_chip_revision() {
    uint32_t word3 = read_efuse(3);
    uint32_t word5 = read_efuse(5);
    uint32_t apb_date = read_reg(APB_CTL_DATE_ADDR);
    bool rev_bit0 = word3 & (1u << 15);
    bool rev_bit1 = word5 & (1u << 20);
    bool rev_bit2 = apb_date & (1u << 31);
    if (!rev_bit0) return 0;
    if (!rev_bit1) return 1;
    return rev_bit2 ? 3 : 2;
}

std::string ESP32ROM::get_chip_description() {
    unsigned pkg_version = get_pkg_version();
    unsigned revision = get_chip_revision();
    bool single_core = read_efuse(3) & 1;
    std::string name;
    switch (pkg_version) {
        case 0: name = single_core ? "ESP32-S0WDQ6" : "ESP32-D0WDQ6"; break;
        case 1: name = single_core ? "ESP32-S0WD" : "ESP32-D0WD"; break;
        case 2: name = "ESP32-D2WD"; break;
        case 4: name = "ESP32-U4WDH"; break;
        case 5: name = revision == 3 ? "ESP32-PICO-V3" : "ESP32-PICO-D4"; break;
        case 6: name = "ESP32-PICO-V3-02"; break;
        default: name = "unknown ESP32";
    }
    // The prefix matches both D0WD and D0WDQ6, so package 0 with two cores at revision 3 reads
    // "ESP32-D0WDQ6-V3 (revision 3)". Single-core names do not match and get no suffix.
    if (name.starts_with("ESP32-D0WD") && revision == 3) name += "-V3";
    return fmt::sprintf("%s (revision %d)", name, revision);
}

std::vector<std::string> ESP32ROM::get_chip_features() {
    std::vector<std::string> features{"WiFi"};
    uint32_t word3 = read_efuse(3);
    // This bit is a disable flag, so Bluetooth is listed when it is clear.
    if (!(word3 & (1u << 1))) features.emplace_back("BT");
    features.emplace_back(word3 & 1 ? "Single Core" : "Dual Core");
    // Bit 13 says whether a speed rating is recorded at all; bit 12 then picks the rating. With
    // bit 13 clear, no speed is listed.
    if (word3 & (1u << 13)) features.emplace_back(word3 & (1u << 12) ? "160MHz" : "240MHz");
    unsigned pkg_version = get_pkg_version();
    if (pkg_version == 2 || pkg_version == 4 || pkg_version == 5 || pkg_version == 6) {
        features.emplace_back("Embedded Flash");
    }
    if (pkg_version == 6) features.emplace_back("Embedded PSRAM");
    if ((read_efuse(4) >> 8) & 0x1F) features.emplace_back("VRef calibration in efuse");
    if (word3 & (1u << 14)) features.emplace_back("BLK3 partially reserved");
    static const char* const coding_schemes[] = {"None", "3/4", "Repeat (UNSUPPORTED)", "Invalid"};
    // The mask keeps the index between 0 and 3, which matches the four names in the table.
    features.push_back(fmt::sprintf("Coding Scheme %s", coding_schemes[read_efuse(6) & 0x3]));
    return features;
}

// Does not return: callers have to handle the exception or use read_mac for an identity.
uint32_t ESP32ROM::chip_id() { throw NotSupportedError(*this, "chip_id"); }

// The address starts in the low half of word 2 and continues through word 1 from its top byte
// down. With 0x240A in that half and 0xC4001122 in word 1, the result is 24:0A:C4:00:11:22. The
// upper half of word 2 is ignored.
MacAddress ESP32ROM::read_mac() {
    uint32_t word2 = read_efuse(2);
    uint32_t word1 = read_efuse(1);
    return {static_cast<uint8_t>(word2 >> 8), static_cast<uint8_t>(word2), static_cast<uint8_t>(word1 >> 24),
            static_cast<uint8_t>(word1 >> 16), static_cast<uint8_t>(word1 >> 8), static_cast<uint8_t>(word1)};
}

// Same byte order as read_mac, but the pair of words starts at the address in the object's
// constants, with the low word first.
MacAddress ESP32ROM::read_mac_from_efuse_reg() {
    const uint32_t reg = constants().MAC_EFUSE_REG;
    uint32_t a = read_reg(reg);
    uint32_t b = read_reg(reg + 4);
    return {static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b), static_cast<uint8_t>(a >> 24),
            static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
}

// The size is passed through unchanged and the offset plays no part, so no correction is made for
// where the region starts.
uint32_t ESP32ROM::get_erase_size(uint32_t, uint32_t size) { return size; }

// Accepts the voltage in either letter case, so "off" works like "OFF". An unknown value throws
// before the register is touched.
void ESP32ROM::override_vddsdio(std::string_view new_voltage) {
    std::string voltage(new_voltage);
    std::transform(voltage.begin(), voltage.end(), voltage.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(OVERRIDE_VDDSDIO_CHOICES.begin(), OVERRIDE_VDDSDIO_CHOICES.end(), voltage) ==
        OVERRIDE_VDDSDIO_CHOICES.end()) {
        throw FatalError("The only accepted VDDSDIO overrides are '1.8V', '1.9V' and 'OFF'");
    }
    constexpr uint32_t RTC_CNTL_SDIO_FORCE = 1u << 22;
    constexpr uint32_t RTC_CNTL_SDIO_PD_EN = 1u << 21;
    constexpr uint32_t RTC_CNTL_XPD_SDIO_REG = 1u << 31;
    constexpr uint32_t RTC_CNTL_DREFH_SDIO_M = 3u << 29;
    constexpr uint32_t RTC_CNTL_DREFM_SDIO_M = 3u << 27;
    constexpr uint32_t RTC_CNTL_DREFL_SDIO_M = 3u << 25;
    // The value is assembled from zero and written whole, without reading the register first, so
    // bits not named here are cleared. OFF writes 0x00600000, 1.8V writes 0x80600000 and 1.9V
    // writes 0xFE600000.
    uint32_t value = RTC_CNTL_SDIO_FORCE | RTC_CNTL_SDIO_PD_EN;
    if (voltage != "OFF") value |= RTC_CNTL_XPD_SDIO_REG;
    if (voltage == "1.9V") value |= RTC_CNTL_DREFH_SDIO_M | RTC_CNTL_DREFM_SDIO_M | RTC_CNTL_DREFL_SDIO_M;
    write_reg(RTC_CNTL_SDIO_CONF_REG, value);
    say_printf("VDDSDIO regulator set to %s", voltage);
}

// Reads in order, with the amount already collected giving the next address. A length of 130 is
// fetched as 64, 64 and 2 bytes. A length of 0 returns an empty result without sending a command
// or calling progress_fn.
Bytes ESP32ROM::read_flash_slow(uint32_t offset, uint32_t length, const ProgressFn& progress_fn) {
    constexpr uint32_t BLOCK_LEN = 64;
    Bytes data;
    while (data.size() < length) {
        uint32_t block_len = std::min<uint32_t>(BLOCK_LEN, length - static_cast<uint32_t>(data.size()));
        CommandReply reply = check_command("read flash block", ESP_READ_FLASH_SLOW,
                                           wire::words({offset + static_cast<uint32_t>(data.size()), block_len}));
        // This check must come before the insert, which would otherwise run past the end of a
        // short reply. A longer reply is accepted and cut to block_len.
        if (reply.data.size() < block_len) {
            throw FatalError(fmt::sprintf("Expected %d byte block, got %d bytes. Serial errors?", block_len,
                                          reply.data.size()));
        }
        data.insert(data.end(), reply.data.begin(), reply.data.begin() + block_len);
        // Reports after each full KiB, which is every sixteenth block, and once at the end. The
        // final length need not be a multiple of 1024, hence the second condition.
        if (progress_fn && (data.size() % 1024 == 0 || data.size() == length)) progress_fn(data.size(), length);
    }
    return data;
}

}  // namespace brennix
