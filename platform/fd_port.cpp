/*
 * Reads and writes a serial port through a file descriptor, using poll to wait and a monotonic
 * deadline to bound the wait. A read collects bytes until it has the requested count or the time
 * limit passes, so it may return fewer; a write sends everything or throws. System call errors
 * become SerialError with the port's name, except interruptions and "not ready" results, which
 * lead to another try.
 */
#include "platform/fd_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace platform::detail {

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int poll_ms_until(double deadline) {
    double left = deadline - monotonic_now();
    if (left <= 0) return 0;
    // Rounded up so that 0.4 ms left waits 1 ms; rounding down would give 0 and end the wait
    // early.
    return static_cast<int>(std::ceil(left * 1000.0));
}

int FdPort::fd() const {
    if (fd_ < 0) throw SerialError("Port " + name_ + " is not open");
    return fd_;
}

void FdPort::fail(const std::string& what, int error) const {
    throw SerialError(what + " on " + name_ + ": " + std::strerror(error));
}

size_t FdPort::read_some(uint8_t* out, size_t size, bool hung_up) {
    ssize_t n = ::read(fd(), out, size);
    if (n > 0) return static_cast<size_t>(n);
    // Nothing to read yet or an interrupted call is no error; the caller polls again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // A terminal gives nothing without a hang-up when another program that has it open took
    // the bytes first: the device is still there.
    if (n == 0 && terminal_ && !hung_up) return 0;
    if (n == 0) {
        throw SerialError("device reports readiness to read but returned no data "
                          "(device disconnected or port closed): " + name_);
    }
    fail("read failed", errno);
}

// With no time limit, poll gets -1 and waits until the port has something to report. With a limit
// of 0, one poll and at most one read take what is already there.
Bytes FdPort::read(size_t size) {
    Bytes out;
    if (size == 0) return out;
    out.resize(size);
    size_t got = 0;
    const auto limit = timeout();
    const double deadline = limit ? monotonic_now() + *limit : 0.0;
    int taken_by_others = 0;
    while (got < size) {
        int wait_ms = limit ? poll_ms_until(deadline) : -1;
        pollfd p{fd(), POLLIN, 0};
        int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0) {
            // The deadline was fixed before the loop, so a retry after a signal does not lengthen
            // the wait.
            if (errno == EINTR) continue;
            fail("poll failed", errno);
        }
        if (rc == 0) break;  // time limit passed
        if (p.revents & POLLNVAL) throw SerialError("Port " + name_ + " is not open");
        // POLLHUP/POLLERR: the read below reports the end of the device. Readable bytes that
        // are gone again, time after time, are taken for its end as well.
        const bool hung_up = (p.revents & (POLLHUP | POLLERR)) != 0 || taken_by_others >= MAX_TAKEN_BY_OTHERS;
        const size_t n = read_some(out.data() + got, size - got, hung_up);
        // Any byte received restarts the count, so only an unbroken run of empty reads reaches the
        // limit. From then on an end-of-file result throws, even on a terminal.
        taken_by_others = n == 0 ? taken_by_others + 1 : 0;
        got += n;
        if (limit && got < size && poll_ms_until(deadline) == 0) break;
    }
    out.resize(got);
    return out;
}

size_t FdPort::in_waiting() {
    int n = 0;
    if (::ioctl(fd(), FIONREAD, &n) < 0) fail("could not query waiting bytes", errno);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Tries to send first and polls only when the port accepts nothing, so the time limit is checked
// just while waiting. Part of the data may already be sent when this throws.
void FdPort::write(std::span<const uint8_t> data) {
    const auto limit = write_timeout();
    const double deadline = limit ? monotonic_now() + *limit : 0.0;
    size_t sent = 0;
    while (sent < data.size()) {
        long n = write_some(data.data() + sent, data.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("write failed", errno);
        pollfd p{fd(), POLLOUT, 0};
        int rc = ::poll(&p, 1, limit ? poll_ms_until(deadline) : -1);
        if (rc < 0 && errno != EINTR) fail("poll failed", errno);
        if (rc == 0) throw SerialWriteTimeout("Write timeout");
        // After an interrupted poll, revents still has its initial 0, so the loop simply tries the
        // write again.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            throw SerialError("write failed: device disconnected or port closed: " + name_);
        }
    }
}

long FdPort::write_some(const uint8_t* data, size_t size) { return ::write(fd(), data, size); }

void FdPort::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close do nothing and later reads or writes fail in fd() rather than use a
        // descriptor number the system may have reused.
        fd_ = -1;
    }
}

}  // namespace platform::detail
