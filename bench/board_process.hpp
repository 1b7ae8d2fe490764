// The virtual board in a process of its own, so that the installer's memory is measured
// without the board's (its flash, its copies of it, the stub's model).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/serial.hpp"

namespace bench {

struct BoardProcess {
    pid_t pid = -1;
    platform::SerialPortPtr port;  // every call is carried out by the board process's port
};

// Forks a process that opens `url` (a "sim://" URL) and serves its port's calls until the
// port is closed. Call it before the installer starts threads or takes much memory: the
// child starts as a copy of the caller.
BoardProcess start_board_process(const std::string& url, unsigned baud);

// Waits for the board process to end; its peak resident memory in KiB, or -1 when it failed.
long finish_board_process(BoardProcess& board);

}  // namespace bench
