// One installer run on a virtual ESP32 with a fault set off at a chosen step, as the user
// would see it: the output, the failure, the time it took on the fake clock and the board.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "sim/virtual_board.hpp"

namespace fault_matrix {

// What goes wrong.
enum class Fault {
    None,
    LostAnswer,     // the answer to the step's command is lost on the wire
    CorruptAnswer,  // the answer arrives as line noise
    Silence,        // from the step's command on the chip says nothing
    Refusal,        // the command is answered with a failure status
    Unplug,         // the adapter is pulled out halfway through the command
};
const char* fault_name(Fault fault);

// Where it goes wrong: the `occurrence`-th command with opcode `op` (counting from 1)
// sent after the first command with opcode `after` (0: from the start). An `op` of
// RESET_PULSE stands for the reset pulse that starts the application.
struct Step {
    const char* name;
    uint8_t op;
    uint8_t after = 0;
    int occurrence = 1;
};
constexpr uint8_t RESET_PULSE = 0xFF;

struct RunResult {
    std::string output;
    std::optional<std::string> failure;  // the failure's message, when the run failed
    bool installer_error = false;        // the failure was a QuorvinflasherError
    bool fault_fired = false;            // the step was reached and the fault set off
    bool hung = false;                   // a read without time limit waited forever
    double seconds = 0;                  // on the fake clock
    std::shared_ptr<sim::VirtualBoard> board;
    std::vector<uint8_t> opcodes;        // every command the host sent, in order

    bool done() const { return output.find("Done! Flashing is complete!") != std::string::npos; }
};

// Flashes the example package onto a fresh virtual ESP32 at `upload_baud_rate`, setting
// off `fault` at `step` (none when `fault` is None). The uploaded stub runs on the board's
// CPU model, or (faster, for the many runs of the fault matrix) as the stub core built
// for the host.
RunResult run_install(const Step& step, Fault fault, bool stub_on_cpu_model = false, int upload_baud_rate = 460800);

// The example package's images, as the flash must hold them after a good run (the
// bootloader's header carrying the application's mode and frequency and the board's size).
struct Expected {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};
const std::vector<Expected>& expected_flash();
// An empty text when the board's flash holds every image; else what differs.
std::string flash_mismatch(const sim::VirtualBoard& board);

// Open descriptors and threads of this process.
size_t open_descriptors();
size_t running_threads();

}  // namespace fault_matrix
