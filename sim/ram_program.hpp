// An uploaded program other than the flasher stub: the board checks that what it was
// given landed in RAM the chip has and starts at loaded code, and says so on its UART.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip_traits.hpp"

namespace sim {

struct RamSegment;

// The line the board prints when the ROM (or the stub) jumps to `entry` after loading
// `segments`: "ram program: entry 0x..., segments 0x...+0x... ..." when every segment lies
// in the chip's RAM and the entry inside a loaded segment, otherwise "ram program
// crashed: ..." with the reason. Ends with "\r\n".
std::string ram_program_report(Chip chip, uint32_t entry, const std::vector<RamSegment>& segments);

}  // namespace sim
