/*
 * Judges a loaded program by addresses alone, without running it. The segments are checked in
 * order against the chip's RAM ranges and the first misfit ends the report; the entry point is
 * looked at only once they all fit.
 */
#include "sim/ram_program.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sim/virtual_board.hpp"

namespace sim {
namespace {

struct Range {
    uint32_t start;  // inclusive
    uint32_t end;    // exclusive
};

// Internal SRAM (data and instruction bus views) and RTC memory of each chip.
std::vector<Range> ram_of(Chip chip) {
    switch (chip) {
        case Chip::ESP8266: return {{0x3FFE8000, 0x40000000}, {0x40100000, 0x40110000}};
        case Chip::ESP32:
            return {{0x3FF80000, 0x3FF82000}, {0x3FFAE000, 0x40000000}, {0x40070000, 0x400C0000},
                    {0x400C0000, 0x400C2000}, {0x50000000, 0x50002000}};
        case Chip::ESP32S2:
            return {{0x3FF9E000, 0x3FFA0000}, {0x3FFB0000, 0x40000000}, {0x40020000, 0x40070000},
                    {0x40070000, 0x40072000}, {0x50000000, 0x50002000}};
        case Chip::ESP32S3BETA2:
            return {{0x3FC88000, 0x3FD00000}, {0x40370000, 0x403E0000}, {0x50000000, 0x50002000}};
        case Chip::ESP32C3:
            return {{0x3FC80000, 0x3FCE0000}, {0x4037C000, 0x403E0000}, {0x50000000, 0x50002000}};
    }
    // A chip value outside the cases gets no RAM, so any segment is reported as a crash.
    return {};
}

bool in_ram(const std::vector<Range>& ram, const RamSegment& s) {
    // Summed in 64 bits so a segment near the top of the address space cannot wrap: 0xFFFFFFF0 +
    // 0x20 gives 0x100000010, not 0x10.
    uint64_t end = uint64_t{s.addr} + s.size;
    // One range must hold the whole segment. On the ESP32, 0x400BFFF0+0x20 crosses into the range
    // at 0x400C0000 and is refused, though both sides are RAM.
    return std::any_of(ram.begin(), ram.end(), [&](const Range& r) { return s.addr >= r.start && end <= r.end; });
}

}  // namespace

std::string ram_program_report(Chip chip, uint32_t entry, const std::vector<RamSegment>& segments) {
    const std::vector<Range> ram = ram_of(chip);
    std::string listed;
    for (const RamSegment& s : segments) {
        if (!in_ram(ram, s)) {
            return fmt::format("ram program crashed: segment {:#010x}+{:#x} is not in RAM\r\n", s.addr, s.size);
        }
        listed += fmt::format(" {:#010x}+{:#x}", s.addr, s.size);
    }
    bool entry_loaded = std::any_of(segments.begin(), segments.end(), [&](const RamSegment& s) {
        // The first test keeps the unsigned subtraction from wrapping. A segment 0x40080000+0x400
        // accepts 0x400803FF but not 0x40080400, and an empty one accepts nothing.
        return entry >= s.addr && entry - s.addr < s.size;
    });
    if (!entry_loaded) return fmt::format("ram program crashed: entry {:#010x} is not in loaded code\r\n", entry);
    return fmt::format("ram program: entry {:#010x}, segments{}\r\n", entry, listed);
}

}  // namespace sim
