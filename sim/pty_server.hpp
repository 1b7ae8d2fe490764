// Serves a virtual board on a pseudo-terminal, so that any program can open it as a
// serial device. A pty carries no modem lines and no baud rate: the board starts in its
// bootloader and the link always counts as matched. Since the host's reset pulse cannot
// reach the board, a flasher stub that hears nothing from the host for STUB_IDLE_RESET_MS
// after its own last answer has gone out is taken as reset by it: the board boots its
// application, as it would after the pulse.
#pragma once

#include <csignal>
#include <cstdint>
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

    static constexpr int STUB_IDLE_RESET_MS = 3000;
    // The host's silence that counts as its reset pulse (STUB_IDLE_RESET_MS unless changed; a
    // loaded machine may keep a host silent longer while it works).
    void set_stub_idle_reset_ms(int ms) { stub_idle_reset_ms_ = ms; }
    // After the app's log, how long the host gets to read it before the line goes away.
    static constexpr int LINE_DRAIN_MS = 2000;

    // The device the host opens, e.g. "/dev/pts/3".
    const std::string& device() const { return device_; }

    // Serves until `stop` becomes nonzero, or until the board has booted its application,
    // printed its log and the host has read it; then the line ends (the host sees a hang-up
    // once this object is gone).
    void serve(const volatile std::sig_atomic_t& stop);

private:
    bool pump_input();
    int wait_ms() const;
    void pump_output(const volatile std::sig_atomic_t& stop);
    void write_all(const uint8_t* data, size_t len, const volatile std::sig_atomic_t& stop);

    VirtualBoard& board_;
    int master_ = -1;
    int slave_ = -1;  // held open so that the host's opens and closes never hang up the line
    std::string device_;
    bool line_closed_ = false;  // the board's app has printed its log and ended the line
    int64_t closed_at_ms_ = 0;
    int64_t last_input_ms_ = 0; // when the host last sent something (monotonic)
    int stub_idle_reset_ms_ = STUB_IDLE_RESET_MS;
};

}  // namespace sim
