#include "sim/pty_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.hpp"
#include "platform/serial.hpp"

namespace sim {
namespace {

constexpr int POLL_MS = 50;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyServer::PtyServer(VirtualBoard& board) : board_(board) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) fail("cannot open a pseudo-terminal");
    device_ = name;
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) fail("cannot read the pseudo-terminal settings");
    cfmakeraw(&tio);
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) fail("cannot set the pseudo-terminal to raw mode");
    int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("cannot configure the pseudo-terminal");
}

PtyServer::~PtyServer() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

bool PtyServer::pump_input() {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            board_.host_write(std::span<const uint8_t>(buf, static_cast<size_t>(n)), MATCHED_BAUD);
            // Silence counts from when the board has taken the bytes: running uploaded code
            // on a CPU model takes time here that the chip would not need.
            last_input_ms_ = now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;  // EIO: nobody holds the other end
    }
}

void PtyServer::write_all(const uint8_t* data, size_t len, const volatile std::sig_atomic_t& stop) {
    while (len > 0 && !stop) {
        ssize_t n = ::write(master_, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, POLL_MS);
        } else {
            return;  // the other end is gone: what the board says is lost
        }
    }
}

void PtyServer::pump_output(const volatile std::sig_atomic_t& stop) {
    if (line_closed_) return;
    try {
        while (size_t pending = board_.host_pending()) {
            Bytes out = board_.host_read(pending, MATCHED_BAUD);
            write_all(out.data(), out.size(), stop);
            last_input_ms_ = now_ms();  // the host is not silent while it has an answer to read
        }
    } catch (const platform::SerialError&) {
        // The app has printed its log and the line ends, like an unplugged adapter: once the
        // host has read what is queued, the pseudo-terminal goes away.
        line_closed_ = true;
        closed_at_ms_ = now_ms();
    }
}

// A paced board has bytes due at given times: wake up for the next one.
int PtyServer::wait_ms() const {
    if (!board_.paced()) return POLL_MS;
    double due = board_.next_event() - board_.clock().monotonic();
    if (!(due < POLL_MS / 1000.0)) return POLL_MS;
    return due <= 0 ? 0 : static_cast<int>(std::ceil(due * 1000.0));
}

void PtyServer::serve(const volatile std::sig_atomic_t& stop) {
    last_input_ms_ = now_ms();
    while (!stop) {
        if (line_closed_) {
            int pending = 0;
            bool drained = ::ioctl(slave_, FIONREAD, &pending) != 0 || pending == 0;
            if (drained || now_ms() - closed_at_ms_ >= LINE_DRAIN_MS) return;
            poll(nullptr, 0, 5);
            continue;
        }
        // Quiet counts from the end of the board's own work: a host that waits for an answer
        // (a chip erase takes seconds on a paced board) has not reset anything.
        // A stub still working on the last command (inflating a large block) has not answered
        // yet: the host waits for it and is not silent either.
        if (board_.program_working()) last_input_ms_ = now_ms();
        double quiet_from = std::max(static_cast<double>(last_input_ms_), board_.busy_until() * 1000.0);
        if (board_.state() == VirtualBoard::State::Stub && now_ms() - quiet_from >= stub_idle_reset_ms_) {
            board_.boot(false);  // the reset pulse the host gave and the pty could not carry
        }
        pump_output(stop);
        pollfd p{master_, POLLIN, 0};
        int r = poll(&p, 1, wait_ms());
        if (r < 0 && errno != EINTR) fail("cannot wait on the pseudo-terminal");
        if (r <= 0) continue;
        bool open = (p.revents & POLLIN) ? pump_input() : true;
        if (!open || (p.revents & POLLHUP)) {
            if (line_closed_) return;
            poll(nullptr, 0, POLL_MS);  // nobody there yet: wait for the host to open
        }
    }
}

}  // namespace sim
