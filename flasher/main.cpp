// quorvinflasher: without arguments the window, with arguments the command line.
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

#include "flasher/backup.hpp"
#include "flasher/cli.hpp"
#include "flasher/window_entry.hpp"
#include "sim/sim_port.hpp"

namespace {

// Ctrl+C ends a command-line run with status 1 and no message. The operating system
// releases the serial port.
// An unfinished backup file is removed first.
extern "C" void on_interrupt(int) {
    flasher::discard_unfinished_backup();
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // "sim://CHIP?OPTIONS" names a virtual board wherever a port name is accepted.
    sim::register_sim_scheme();
    if (argc <= 1) return flasher::run_window();
    std::signal(SIGINT, on_interrupt);
    return flasher::command_line_main(std::vector<std::string>(argv, argv + argc));
}
