// How a virtual board is built: chip, flash, identity, and the faults it is to show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip_traits.hpp"
#include "sim/flash_cipher.hpp"
#include "sim/flash_chip.hpp"

namespace sim {

// Misbehaviour on demand, for tests of the host's error handling.
struct Faults {
    int drop_responses = 0;     // the next N response frames are lost on the wire
    int corrupt_responses = 0;  // the next N response frames arrive as line noise
    int ignore_syncs = 0;       // the ROM lets the next N sync requests go unanswered
    bool silent = false;        // the chip answers nothing at all
    bool stub_crash = false;    // an uploaded flasher stub crashes as it starts
    // The line goes away (an unplugged adapter) once the host has sent this many more
    // bytes; negative: never.
    int64_t unplug_after = -1;
    struct Refusal {
        uint8_t opcode = 0;
        uint8_t error = 0;  // second status byte of the failure answer
        int count = -1;     // how many requests to refuse; negative: all of them
    };
    // Commands answered with a failure status instead of being carried out.
    std::vector<Refusal> refusals;
};

// The smallest flash a board may have: a 64KB chip.
inline constexpr uint32_t MIN_FLASH_SIZE = 64u << 10;

struct BoardConfig {
    Chip chip = Chip::ESP32;
    // 1MB to 16MB as the options give it; a power of two from MIN_FLASH_SIZE up when made in
    // code (a fixture that makes a board per input keeps it small).
    uint32_t flash_size = 4 * 1024 * 1024;
    std::array<uint8_t, 6> mac{0x24, 0x0A, 0xC4, 0x01, 0x02, 0x03};
    bool usb = false;              // ESP32-S2 talking over its own USB port
    // Silicon revision, where it changes what the chip answers (the ESP32-C3's detection word:
    // 0..2 0x6921506F, 3 0x1B31506F, and the two later designs 4 0x4881606F, 5 0x4361606F).
    unsigned chip_rev = 0;
    // The flash pins burnt into eFuse, as the ROM's ets_efuse_get_spiconfig returns them: 0 for
    // the default pins, 1 for the HSPI pins, else five 6-bit pin numbers (CLK bits 5:0, Q 11:6,
    // D 17:12, CS0 23:18, HD 29:24; an ESP32-PICO-D4 has 0x0B408446). Boards with the flash
    // inside the chip package name their own; an ESP32 also shows them in its eFuse words. The
    // flash answers only when attached through exactly these pins.
    uint32_t flash_pins = 0;
    bool secure_download = false;  // ROM in Secure Download Mode
    // Flash encryption on (ESP32 families): the 256-bit key burnt into eFuse. The family's
    // crypt-count eFuse reads as enabled and its key eFuses as programmed; the ROM's encrypting
    // write stores what it is given encrypted with this key (sim/flash_cipher.hpp). Without
    // it the encryption is off and its key all zero bits, as on a chip whose key was never
    // burnt: encrypted writes still store ciphertext.
    std::optional<FlashKey> flash_crypt_key;
    // The flash's status register protect bits at power-up (BP0..BP2 in bits 2..4, TB 5,
    // SEC 6), as an application or another tool may have left them.
    uint8_t flash_protect = 0;
    // The reset circuit on DTR and RTS. Without it the modem lines do nothing: the board
    // keeps running what it runs (a board that is put into its bootloader with its buttons).
    bool auto_reset = true;
    // The rate the ROM's UART listens and answers at after its boot text (which leaves at the
    // usual rate): a host at any other rate is not heard, as with a board whose ROM takes its
    // crystal for another. Absent: 115200.
    std::optional<unsigned> rom_baud;
    // What runs when the board is made: nothing that talks (as a board that was just plugged
    // in and runs an unknown program), the ROM bootloader, or the application.
    enum class Start { Idle, Bootloader, App } start = Start::Idle;
    // Lines of the application's boot log (without line ends); absent: the default log.
    std::optional<std::vector<std::string>> boot_log;
    Faults faults;
    std::optional<uint32_t> corrupt_flash_at;  // one damaged byte in the next write there
    bool spi_busy = false;                     // the SPI controller never finishes a command
    // Uploaded code runs on the family's CPU model where there is one; off: a recognised
    // stub upload runs as the stub core built for the host (faster, for tests of the core).
    bool stub_cpu = true;
    // Time: bytes cross the wire no faster than the baud rate allows (against the port's
    // clock), and flash operations keep the chip busy as long as `flash_timing` says.
    bool pace = false;
    FlashTiming flash_timing;
};

// Fails with std::invalid_argument naming the offending setting.
void validate(const BoardConfig& config);

// "1MB" .. "16MB".
std::optional<uint32_t> parse_flash_size(std::string_view text);
// 64 hex digits, the key's bytes in order.
std::optional<FlashKey> parse_flash_key(std::string_view text);
// "24:0a:c4:01:02:03".
std::optional<std::array<uint8_t, 6>> parse_mac(std::string_view text);

// The application's boot log when none is configured (some lines in colour).
std::vector<std::string> default_boot_log();
// The lines of a text file; fails with std::runtime_error when it cannot be read.
std::vector<std::string> read_boot_log(const std::string& path);

}  // namespace sim
