// Serves a virtual board on a pseudo-terminal, so that any program can open it as a
// serial device. A pty carries no modem lines and no baud rate: the board starts in its
// bootloader and the link always counts as matched.
#pragma once

#include <csignal>
#include <string>

#include "sim/virtual_board.hpp"

namespace sim {

class PtyServer {
public:
    // Opens the pseudo-terminal in raw mode. Fails with std::runtime_error.
    explicit PtyServer(VirtualBoard& board);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // The device the host opens, e.g. "/dev/pts/3".
    const std::string& device() const { return device_; }

    // Serves until `stop` becomes nonzero, or until the host closes the line after the
    // board has booted its application and printed its log.
    void serve(const volatile std::sig_atomic_t& stop);

private:
    bool pump_input();
    void pump_output(const volatile std::sig_atomic_t& stop);
    void write_all(const uint8_t* data, size_t len, const volatile std::sig_atomic_t& stop);

    VirtualBoard& board_;
    int master_ = -1;
    int slave_ = -1;  // held open until the app has booted, so that closes are not seen before
    std::string device_;
    bool line_closed_ = false;  // the board's app has printed its log and ended the line
};

}  // namespace sim
