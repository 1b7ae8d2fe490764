/*
 * Turns the text values of command-line arguments into checked values: integers, flash sizes, SPI
 * pin settings and address/file pairs. arg_auto_int parses the numbers for the pin lists and
 * addresses; it throws std::invalid_argument, which its callers here turn into a UsageError that
 * names the argument. addr_filename_pairs also loads each file into memory through
 * open_for_reading and compares the sectors the files cover, so unreadable, oversized or
 * overlapping input is refused while arguments are still being handled. The functions share no
 * changing state and can be called in any order.
 */
#include "brennix/tool/tool_args.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "brennix/families/registry.hpp"
#include "brennix/flash/flash_util.hpp"
#include "brennix/flash/memory_stream.hpp"
#include "brennix/images/stream_io.hpp"
#include "platform/output.hpp"

namespace brennix::tool {

// Accepts an optional sign and then decimal digits or a 0x, 0o or 0b prefix in either case: "0x10"
// gives 16 and "-0b11" gives -3. Spaces, digit separators and trailing text are refused.
int64_t arg_auto_int(std::string_view text) {
    auto refuse = [&]() { return std::invalid_argument(fmt::format("invalid arg_auto_int value: '{}'", text)); };
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    unsigned base = 10;
    // A prefix needs at least one digit behind it. A bare "0x" stays in base 10 and is refused by
    // the leading-zero test below.
    if (digits.size() > 2 && digits[0] == '0') {
        char prefix = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
        base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
        if (base != 10) digits.remove_prefix(2);
    }
    if (digits.empty()) throw refuse();
    // A decimal number with a leading zero, such as "010", could be taken for octal and is
    // refused; a run of zeros such as "00" is still 0.
    if (base == 10 && digits.size() > 1 && digits[0] == '0' &&
        digits.find_first_not_of('0') != std::string_view::npos) {
        throw refuse();
    }
    uint64_t value = 0;
    for (char c : digits) {
        // Characters that are no digits get 99, which is above any base used here. Letters count
        // as hex digits first and are then refused if the base is too small for them.
        unsigned digit = std::isdigit(static_cast<unsigned char>(c)) ? static_cast<unsigned>(c - '0')
                         : std::isxdigit(static_cast<unsigned char>(c))
                             ? static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                             : 99;
        if (digit >= base) throw refuse();
        // Tested before multiplying, so the value cannot wrap. The magnitude stays within the
        // int64_t maximum, which also keeps the negation at the end from overflowing; the lowest
        // int64_t value itself is refused.
        if (value > (uint64_t{std::numeric_limits<int64_t>::max()} - digit) / base) throw refuse();
        value = value * base + digit;
    }
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// Merges the sizes of both families without duplicates, in order of first appearance with the
// ESP8266 first. The usage error of flash_size_action lists them in this order. "detect" and
// "keep" are added on request only.
std::vector<std::string> known_flash_sizes(bool allow_detect) {
    std::vector<std::string> names;
    for (ChipFamily family : {ChipFamily::ESP8266, ChipFamily::ESP32}) {
        for (const FlashSizeCode& size : family_constants(family).FLASH_SIZES) {
            if (std::find(names.begin(), names.end(), size.name) == names.end()) names.emplace_back(size.name);
        }
    }
    if (allow_detect) {
        names.emplace_back("detect");
        names.emplace_back("keep");
    }
    return names;
}

std::string flash_size_action(const std::string& value, bool allow_detect, const std::string& argument) {
    static const std::map<std::string, std::string> MEGABIT_NAMES = {
        {"2m", "256KB"}, {"4m", "512KB"},       {"8m", "1MB"},        {"16m", "2MB"},
        {"32m", "4MB"},  {"16m-c1", "2MB-c1"}, {"32m-c1", "4MB-c1"},
    };
    std::string size = value;
    // Old megabit names are translated with a warning, for example "32m" to "4MB", as 32 megabits
    // are 4 megabytes. The translated name goes through the same check as any other.
    if (auto found = MEGABIT_NAMES.find(value); found != MEGABIT_NAMES.end()) {
        size = found->second;
        say_printf("WARNING: Flash size arguments in megabits like '%s' are deprecated.", value);
        say_printf("Please use the equivalent size '%s'.", size);
        say_printf("Megabit arguments may be removed in a future release.");
    }
    std::vector<std::string> known = known_flash_sizes(allow_detect);
    if (std::find(known.begin(), known.end(), size) == known.end()) {
        throw UsageError(argument,
                         fmt::sprintf("%s is not a known flash size. Known sizes: %s", size, fmt::format("{}", fmt::join(known, ", "))));
    }
    return size;
}

// Returns 0 for SPI, 1 for HSPI, in any letter case, or five pin numbers packed into one word. The
// checks run from coarse to fine, so the message fits the first thing that is wrong: no comma,
// wrong count, not a number, out of range.
uint32_t spi_connection_action(const std::string& value, const std::string& argument) {
    std::string upper = value;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "SPI") return 0;
    if (upper == "HSPI") return 1;
    if (value.find(',') == std::string::npos) {
        throw UsageError(argument, fmt::sprintf("%s is not a valid spi-connection value. Values are SPI, HSPI, or a "
                                                "sequence of 5 pin numbers CLK,Q,D,HD,CS).",
                                                value));
    }
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
        size_t comma = value.find(',', start);
        // For the last piece `comma` is npos, and substr cuts the oversized length at the end of
        // the string. Empty pieces are kept, so a trailing comma after five pins makes six pieces
        // and is refused.
        pieces.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (pieces.size() != 5) {
        throw UsageError(argument, fmt::sprintf("%s is not a valid list of comma-separate pin numbers. Must be 5 "
                                                "numbers - CLK,Q,D,HD,CS.",
                                                value));
    }
    std::vector<int64_t> pins;
    try {
        for (const std::string& piece : pieces) pins.push_back(arg_auto_int(piece));
    } catch (const std::invalid_argument&) {
        std::vector<std::string> quoted;
        for (const std::string& piece : pieces) quoted.push_back("'" + piece + "'");
        throw UsageError(argument, fmt::sprintf("[%s] is not a valid argument. All pins must be numeric values",
                                                fmt::format("{}", fmt::join(quoted, ", "))));
    }
    // The limit of 33 also keeps each pin within the six bits it gets below.
    if (std::any_of(pins.begin(), pins.end(), [](int64_t pin) { return pin < 0 || pin > 33; })) {
        throw UsageError(argument, "Pin numbers must be in the range 0-33.");
    }
    const int64_t clk = pins[0], q = pins[1], d = pins[2], hd = pins[3], cs = pins[4];
    // HD sits above CS here although CS comes last in the input. "6,17,8,11,16" gives 11<<24,
    // 16<<18, 8<<12, 17<<6 and 6, together 0x0b408446.
    return static_cast<uint32_t>((hd << 24) + (cs << 18) + (d << 12) + (q << 6) + clk);
}

namespace {

// The file's contents, read into memory at most up to the largest flash: a regular file
// is refused by its size before it is read, anything else (a pipe, a device) by reading
// at most one byte more than fits.
std::shared_ptr<std::istream> open_for_reading(const std::string& name, const std::string& argument) {
    auto refuse = [&](int error) {
        return UsageError(argument, fmt::format("can't open '{}': {}", name, std::strerror(error)));
    };
    auto too_large = [&](const std::string& size) {
        return UsageError(argument, fmt::sprintf("File %s%s is larger than the largest flash (16MB, %d bytes)", name,
                                                 size, LARGEST_FLASH_SIZE));
    };
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started later.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw refuse(errno);
    // Closes the descriptor on each way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw refuse(errno);
    // Opening a directory read-only succeeds, so it is refused here with the system's own message.
    if (S_ISDIR(info.st_mode)) throw refuse(EISDIR);
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > LARGEST_FLASH_SIZE) {
        throw too_large(fmt::format(" ({} bytes)", static_cast<uint64_t>(info.st_size)));
    }
    auto bytes = std::make_shared<Bytes>();
    // The one extra byte tells input that exactly fills the largest flash from input that is too
    // long.
    const uint64_t limit = LARGEST_FLASH_SIZE + 1;
    bytes->reserve(S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) : 0);
    uint8_t chunk[65536];
    while (bytes->size() < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, limit - bytes->size()));
        const ssize_t n = ::read(fd, chunk, want);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw refuse(errno);
        if (n == 0) break;
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    // Catches long pipes and devices, and also a regular file that grew after its size was taken.
    if (bytes->size() > LARGEST_FLASH_SIZE) throw too_large("");
    // The view points into the buffer, so it is made after the last insert, which could move the
    // storage. The shared pointer goes along to the stream because the buffer has to live as long
    // as the view.
    std::span<const uint8_t> view(*bytes);
    return std::make_shared<SpanStream>(view, bytes);
}

}  // namespace

// Expects address, file, address, file and returns the entries in that order; the sorting below
// works on pointers and leaves the result as given.
std::vector<FlashEntry> addr_filename_pairs(const std::vector<std::string>& values, const std::string& argument) {
    std::vector<FlashEntry> pairs;
    for (size_t i = 0; i < values.size(); i += 2) {
        int64_t address = 0;
        try {
            address = arg_auto_int(values[i]);
        } catch (const std::invalid_argument&) {
            throw UsageError(argument, fmt::sprintf("Address \"%s\" must be a number", values[i]));
        }
        // The 64-bit parse result makes negative and oversized addresses visible here, before the
        // cast to 32 bits would hide them.
        if (address < 0 || address > 0xFFFFFFFF) {
            throw UsageError(argument, fmt::sprintf("Address \"%s\" is not a 32-bit flash address", values[i]));
        }
        if (i + 1 >= values.size()) {
            throw UsageError(argument, "Must be pairs of an address and the binary filename to write there");
        }
        pairs.push_back({static_cast<uint32_t>(address), open_for_reading(values[i + 1], argument), values[i + 1]});
    }

    // Every file covers whole sectors; two files may not share one.
    std::vector<const FlashEntry*> by_address;
    // The pointers hold because `pairs` no longer grows from here on.
    for (const FlashEntry& entry : pairs) by_address.push_back(&entry);
    // The stable sort keeps files with equal addresses in command-line order, so the overlap is
    // reported for the later one.
    std::stable_sort(by_address.begin(), by_address.end(),
                     [](const FlashEntry* a, const FlashEntry* b) { return a->address < b->address; });
    constexpr int64_t SECTOR = 4096;
    int64_t previous_end = 0;  // last byte of the previous file's last sector
    for (const FlashEntry* entry : by_address) {
        int64_t size = static_cast<int64_t>(seek_to_end(*entry->stream));
        // Finding the size moved the stream to its end; later readers expect it at the start.
        seek_stream(*entry->stream, 0);
        int64_t sector_start = entry->address & ~(SECTOR - 1);
        // Rounds up to whole sectors: 0x1001 bytes at 0x1000 end at 0x2fff. A next file at 0x2800
        // starts in sector 0x2000 and is refused, while one at 0x3000 is accepted.
        int64_t sector_end = ((entry->address + size + SECTOR - 1) & ~(SECTOR - 1)) - 1;
        if (sector_start < previous_end) {
            throw UsageError(argument,
                             fmt::sprintf("Detected overlap at address: 0x%x for file: %s", entry->address, entry->name));
        }
        previous_end = sector_end;
    }
    return pairs;
}

}  // namespace brennix::tool
