#include "sim/sim_options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/virtual_board.hpp"

namespace sim {
namespace {

constexpr std::string_view SCHEME = "sim://";
constexpr const char* KNOWN_OPTIONS =
    "flash, flash_size, mac, chip_rev, flash_pins, flash_crypt_key, flash_protect, usb, secure_download, start, boot_log, auto_reset, rom_baud, drop, corrupt, "
    "ignore_syncs, silent, stub_crash, refuse, corrupt_flash, spi_busy, stub_cpu, unplug_after, pace, flash_timing";

[[noreturn]] void bad_value(const std::string& key, const std::string& value, const std::string& want) {
    throw std::invalid_argument("bad value '" + value + "' for sim option " + key + ": expected " + want);
}

// An empty value counts as true, so a bare key such as `usb` in the URL switches the option on.
bool parse_flag(const std::string& key, const std::string& value) {
    if (value == "1" || value == "true" || value == "yes" || value.empty()) return true;
    if (value == "0" || value == "false" || value == "no") return false;
    bad_value(key, value, "1 or 0");
}

// Base 0 lets stoul accept decimal, 0x hex and, after a leading zero, octal, so 010 is 8. Trailing
// characters as in 4k, values above 0xFFFFFFFF and the exceptions stoul throws for missing digits
// or overflow end in the same bad_value.
uint32_t parse_number(const std::string& key, const std::string& value) {
    try {
        size_t used = 0;
        unsigned long n = std::stoul(value, &used, 0);
        if (used == value.size() && n <= 0xFFFFFFFFul) return static_cast<uint32_t>(n);
    } catch (const std::exception&) {
    }
    bad_value(key, value, "a number (decimal or 0x hex)");
}

// "OP:ERR" (error code defaults to 0x06 "failed") or "OP:ERR:COUNT".
Faults::Refusal parse_refusal(const std::string& value) {
    Faults::Refusal r;
    auto first = value.find(':');
    auto second = first == std::string::npos ? first : value.find(':', first + 1);
    uint32_t op = parse_number("refuse", value.substr(0, first));
    // For "3:5:2" this gives opcode 3, error 5 and, below, count 2. Without a second colon
    // `second` is npos, the length becomes huge, and substr stops at the end of the string.
    uint32_t err = first == std::string::npos ? 0x06 : parse_number("refuse", value.substr(first + 1, second - first - 1));
    if (op > 0xFF || err > 0xFF || err == 0) bad_value("refuse", value, "OPCODE:ERROR with two nonzero byte values");
    r.opcode = static_cast<uint8_t>(op);
    r.error = static_cast<uint8_t>(err);
    if (second != std::string::npos) r.count = static_cast<int>(parse_number("refuse", value.substr(second + 1)));
    return r;
}

// Returns false only for a key it does not know; a bad value throws. Each `refuse` adds an entry,
// so the option can be repeated, while for the other keys here the last value wins.
bool apply_fault(Faults& f, BoardConfig& c, const std::string& key, const std::string& value) {
    if (key == "drop") f.drop_responses = static_cast<int>(parse_number(key, value));
    else if (key == "corrupt") f.corrupt_responses = static_cast<int>(parse_number(key, value));
    else if (key == "ignore_syncs") f.ignore_syncs = static_cast<int>(parse_number(key, value));
    else if (key == "silent") f.silent = parse_flag(key, value);
    else if (key == "stub_crash") f.stub_crash = parse_flag(key, value);
    else if (key == "unplug_after") f.unplug_after = parse_number(key, value);
    else if (key == "refuse") f.refusals.push_back(parse_refusal(value));
    else if (key == "corrupt_flash") c.corrupt_flash_at = parse_number(key, value);
    else if (key == "spi_busy") c.spi_busy = parse_flag(key, value);
    else if (key == "stub_cpu") c.stub_cpu = parse_flag(key, value);
    else return false;
    return true;
}

}  // namespace

void apply_option(BoardSetup& setup, const std::string& key, const std::string& value) {
    BoardConfig& c = setup.config;
    if (key == "flash") {
        if (value.empty()) bad_value(key, value, "a file path");
        setup.flash_path = value;
    } else if (key == "flash_size") {
        auto size = parse_flash_size(value);
        if (!size) bad_value(key, value, "1MB, 2MB, 4MB, 8MB or 16MB");
        c.flash_size = *size;
    } else if (key == "mac") {
        auto mac = parse_mac(value);
        if (!mac) bad_value(key, value, "six hex byte pairs such as 24:0a:c4:01:02:03");
        c.mac = *mac;
    } else if (key == "chip_rev") {
        c.chip_rev = parse_number(key, value);
    } else if (key == "flash_pins") {
        c.flash_pins = parse_number(key, value);
    } else if (key == "flash_crypt_key") {
        auto k = parse_flash_key(value);
        if (!k) bad_value(key, value, "64 hex digits (a 256-bit key)");
        c.flash_crypt_key = *k;
    } else if (key == "flash_protect") {
        uint32_t bits = parse_number(key, value);
        // Checked before the cast, which would otherwise cut 0x11C down to 0x1C without a word.
        if (bits > 0xFF) bad_value(key, value, "status register bits such as 0x1C");
        c.flash_protect = static_cast<uint8_t>(bits);
    } else if (key == "usb") {
        c.usb = parse_flag(key, value);
    } else if (key == "secure_download") {
        c.secure_download = parse_flag(key, value);
    } else if (key == "start") {
        if (value == "idle") c.start = BoardConfig::Start::Idle;
        else if (value == "bootloader") c.start = BoardConfig::Start::Bootloader;
        else if (value == "app") c.start = BoardConfig::Start::App;
        else bad_value(key, value, "idle, bootloader or app");
    } else if (key == "boot_log") {
        // A boot log that cannot be read becomes std::invalid_argument, the type the other option
        // errors use, so callers need one handler.
        try {
            c.boot_log = read_boot_log(value);
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(e.what());
        }
    } else if (key == "auto_reset") {
        c.auto_reset = parse_flag(key, value);
    } else if (key == "rom_baud") {
        c.rom_baud = parse_number(key, value);
    } else if (key == "pace") {
        c.pace = parse_flag(key, value);
    } else if (key == "flash_timing") {
        if (value == "typical") c.flash_timing = FlashTiming::typical();
        else if (value == "instant") c.flash_timing = FlashTiming{};
        else if (value == "max") c.flash_timing = FlashTiming::max();
        else bad_value(key, value, "typical, max or instant");
    } else if (!apply_fault(c.faults, c, key, value)) {
        throw std::invalid_argument("unknown sim option '" + key + "' (known: " + KNOWN_OPTIONS + ")");
    }
}

BoardSetup parse_sim_url(const std::string& url) {
    if (url.compare(0, SCHEME.size(), SCHEME) != 0)
        throw std::invalid_argument("not a sim:// URL: " + url);
    std::string rest = url.substr(SCHEME.size());
    auto q = rest.find('?');
    std::string chip_name = rest.substr(0, q);
    auto chip = chip_from_name(chip_name);
    if (!chip)
        throw std::invalid_argument("unknown chip '" + chip_name + "' in " + url + " (known: " + chip_names() + ")");
    BoardSetup setup;
    setup.config.chip = *chip;
    std::string options = q == std::string::npos ? "" : rest.substr(q + 1);
    size_t pos = 0;
    while (pos < options.size()) {
        size_t amp = options.find('&', pos);
        std::string item = options.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        pos = amp == std::string::npos ? options.size() : amp + 1;
        if (item.empty()) continue;
        auto eq = item.find('=');
        apply_option(setup, item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    // Runs after the last option, so it sees the finished configuration whatever order the options
    // came in.
    validate(setup.config);
    return setup;
}

void load_flash_file(VirtualBoard& board, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only a path that is not there counts as a blank board. A file that exists but cannot be
        // opened is an error, so its contents are not mistaken for erased flash.
        if (access(path.c_str(), F_OK) != 0) return;  // no file yet: the flash stays erased
        throw std::runtime_error("cannot read flash file " + path);
    }
    Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() > board.flash().size())
        throw std::runtime_error("flash file " + path + " holds " + std::to_string(image.size()) +
                                 " bytes, more than the board's " + std::to_string(board.flash().size()) +
                                 "-byte flash");
    board.flash().load(image);
}

void save_flash_file(const VirtualBoard& board, const std::string& path) {
    // The data goes to a temporary file beside the target and is renamed over it at the end. Being
    // in the same directory keeps the rename within one file system, and a failed save leaves the
    // old file whole.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot write flash file " + path + ": " + std::strerror(errno));
    const Bytes& data = board.flash().contents();
    // mkstemp creates the file readable by its owner only, and the rename would carry that mode
    // over to the flash file.
    fchmod(fd, 0644);
    size_t done = 0;
    // write may store only part of the data, so the loop goes on from `done`. A signal means
    // another try; any other failure leaves `done` short, which the size check below catches.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // fsync comes before the rename so that the final name does not point to data the disk has yet
    // to store.
    bool ok = done == data.size() && fsync(fd) == 0;
    // close stands first in the expression so that it runs even when `ok` is already false;
    // otherwise the descriptor would leak.
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved at once, because std::remove may change errno before the message is built.
        int err = errno;
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot write flash file " + path + ": " + std::strerror(err));
    }
}

}  // namespace sim
