/*
 * Checks a board's settings and turns option text into setting values. The three text parsers
 * answer bad input with an empty optional, while validate() and read_boot_log() throw, so callers
 * meet two kinds of failure. No parser calls validate(): a value that parses can still be refused
 * in combination with others, such as a flash key on an esp8266.
 */
#include "sim/board_config.hpp"

#include <bit>
#include <charconv>
#include <fstream>
#include <stdexcept>

namespace sim {

// Checks run from top to bottom and the first that fails throws, so a config with several faults
// reports just one of them.
void validate(const BoardConfig& config) {
    if (config.usb && config.chip != Chip::ESP32S2)
        throw std::invalid_argument("usb=1 is only possible on an esp32s2 (it has its own USB port)");
    if (config.secure_download && config.chip == Chip::ESP8266)
        throw std::invalid_argument("the esp8266 has no Secure Download Mode");
    if (config.chip_rev != 0 && (config.chip != Chip::ESP32C3 || config.chip_rev > 5))
        throw std::invalid_argument("chip_rev=1..5 is only possible on an esp32c3");
    if (config.flash_pins != 0 && config.chip == Chip::ESP8266)
        throw std::invalid_argument("the esp8266's flash pins are fixed: flash_pins is for the ESP32 families");
    if (config.flash_pins > 0x3FFFFFFFu)
        throw std::invalid_argument("flash_pins holds five 6-bit pin numbers: at most 0x3FFFFFFF");
    // The mask is the top bit of each 6-bit field (bits 5, 11, 17, 23 and 29), which is set
    // exactly for pins 32 to 63. 0x0B408446 unpacks to pins 6, 17, 8, 16 and 11 and passes; a CLK
    // pin of 33 sets bit 5 and fails.
    if (config.chip == Chip::ESP32 && config.flash_pins > 1 && (config.flash_pins & 0x20820820u) != 0)
        throw std::invalid_argument("the esp32's eFuse holds flash pin numbers up to 31 only");
    // The options offer the module sizes 1MB to 16MB; code may also make the small flash chips
    // (64KB to 512KB) that fixtures making many boards use.
    if (!std::has_single_bit(config.flash_size) || config.flash_size < MIN_FLASH_SIZE || config.flash_size > (16u << 20))
        throw std::invalid_argument("flash size must be 1MB, 2MB, 4MB, 8MB or 16MB (or, made in code, 64KB to 512KB)");
    if (config.rom_baud && *config.rom_baud == 0) throw std::invalid_argument("rom_baud must be a positive rate");
    if (config.flash_crypt_key && config.chip == Chip::ESP8266)
        throw std::invalid_argument("the esp8266 has no flash encryption: flash_crypt_key is for the ESP32 families");
    if (config.flash_protect & ~FLASH_STATUS_PROTECT_BITS)
        throw std::invalid_argument("flash_protect holds status register bits 2..6 (BP0..BP2, TB, SEC): at most 0x7C");
    // Addresses count from 0, so a 4MB flash takes 0x3FFFFF and refuses 0x400000.
    if (config.corrupt_flash_at && *config.corrupt_flash_at >= config.flash_size)
        throw std::invalid_argument("the flash address to corrupt lies beyond the end of the flash");
}

// The match is exact, case included: "4mb" and "512KB" both give nullopt, although validate()
// accepts a 512KB size set in code.
std::optional<uint32_t> parse_flash_size(std::string_view text) {
    static constexpr std::pair<std::string_view, uint32_t> sizes[] = {
        {"1MB", 1u << 20}, {"2MB", 2u << 20}, {"4MB", 4u << 20}, {"8MB", 8u << 20}, {"16MB", 16u << 20}};
    for (auto [name, size] : sizes)
        if (name == text) return size;
    return std::nullopt;
}

std::optional<FlashKey> parse_flash_key(std::string_view text) {
    FlashKey key{};
    if (text.size() != 2 * key.size()) return std::nullopt;
    for (size_t i = 0; i < key.size(); ++i) {
        const char* first = text.data() + 2 * i;
        auto [end, ec] = std::from_chars(first, first + 2, key[i], 16);
        // from_chars succeeds once it has read one digit and stops at the first character that is
        // not hex: "4g" gives 4 with `end` at first + 1. Comparing `end` with first + 2 refuses
        // such half pairs.
        if (ec != std::errc() || end != first + 2) return std::nullopt;
    }
    return key;
}

std::optional<std::array<uint8_t, 6>> parse_mac(std::string_view text) {
    std::array<uint8_t, 6> mac{};
    if (text.size() != 17) return std::nullopt;
    for (size_t i = 0; i < 6; ++i) {
        // Pair i starts at index 3 * i and its colon sits just before it: index 2 for i = 1, index
        // 14 for i = 5. The length check above (six pairs and five colons make 17) keeps these
        // indexes inside the text.
        if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
        const char* first = text.data() + i * 3;
        auto [end, ec] = std::from_chars(first, first + 2, mac[i], 16);
        if (ec != std::errc() || end != first + 2) return std::nullopt;
    }
    return mac;
}

std::vector<std::string> default_boot_log() {
    return {
        "ets Jun  8 2016 00:22:57",
        "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)",
        "\x1b[0;32mI (29) boot: ESP-IDF v4.4 2nd stage bootloader\x1b[0m",
        "\x1b[0;32mI (29) boot: compile time 10:42:07\x1b[0m",
        "\x1b[0;32mI (31) boot: chip revision: 3\x1b[0m",
        "\x1b[0;32mI (245) cpu_start: Starting scheduler on PRO CPU.\x1b[0m",
        "\x1b[0;33mW (260) varnix: no configuration stored, using defaults\x1b[0m",
        "varnix firmware ready",
    };
}

std::vector<std::string> read_boot_log(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read boot log file " + path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode leaves the CR of a CRLF line end in place, so one is dropped here; the
        // empty() test must come first because back() on an empty string is undefined. Blank lines
        // stay as empty entries, and a final newline adds no extra one.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace sim
