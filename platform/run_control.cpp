/*
 * Makes a run stoppable from another thread by cutting its waits into short pieces and looking at
 * a shared StopSignal between them. Once the signal is set, reads, writes and sleeps throw
 * RunStopped, the run unwinds, and the port's destructor closes the wrapped port. The signal is
 * never cleared, so each run needs its own.
 */
#include "platform/run_control.hpp"

#include <algorithm>
#include <limits>

namespace platform {

void StopSignal::request() { requested_.store(true); }

void StopSignal::check() const {
    if (requested()) throw RunStopped();
}

StoppablePort::StoppablePort(SerialPortPtr port, std::shared_ptr<StopSignal> stop, Clock& clock)
    : port_(std::move(port)), stop_(std::move(stop)), clock_(clock) {
    // The caller's limit lives here, because the reads below overwrite the wrapped port's timeout.
    timeout_ = port_->timeout();
}

StoppablePort::~StoppablePort() {
    try {
        // An exception leaving a destructor, perhaps while RunStopped is already unwinding, would
        // end the process.
        port_->close();
    } catch (...) {
    }
}

template <typename ReadPiece>
Bytes StoppablePort::sliced(size_t size, bool until_line_feed, ReadPiece&& read_piece) {
    const double start = clock_.monotonic();
    const double deadline = timeout_ ? start + *timeout_ : std::numeric_limits<double>::infinity();
    Bytes out;
    for (;;) {
        stop_->check();
        const double now = clock_.monotonic();
        // A limit of 0.12 s gives waits of about 0.05, 0.05 and 0.02. With a limit of zero the
        // slice is 0, and one read still takes what is there.
        const double slice = std::clamp(deadline - now, 0.0, STOP_CHECK_INTERVAL);
        port_->set_timeout(slice);
        Bytes piece = read_piece(size - out.size());
        out.insert(out.end(), piece.begin(), piece.end());
        if (out.size() >= size || (until_line_feed && !out.empty() && out.back() == '\n')) return out;
        const double after = clock_.monotonic();
        if (after >= deadline) return out;
        // A port that does not wait for data (the in-process virtual board) answers an empty
        // read at once: then it has nothing more to give, as it would have said unwrapped.
        if (piece.empty() && after - now < slice / 2) return out;
    }
}

Bytes StoppablePort::read(size_t size) {
    if (size == 0) return {};
    return sliced(size, false, [this](size_t wanted) { return port_->read(wanted); });
}

Bytes StoppablePort::read_line() {
    return sliced(std::numeric_limits<size_t>::max(), true, [this](size_t) { return port_->read_line(); });
}

Bytes StoppablePort::read_now(size_t size) {
    stop_->check();
    if (size == 0) return {};
    // Nothing to restore afterwards: timeout_ is untouched, and sliced() sets the wrapped port's
    // timeout before each read.
    port_->set_timeout(0.0);
    return port_->read(size);
}

size_t StoppablePort::in_waiting() {
    stop_->check();
    return port_->in_waiting();
}

void StoppablePort::write(std::span<const uint8_t> data) {
    stop_->check();
    port_->write(data);
}

void StoppablePort::set_baudrate(unsigned baud) {
    stop_->check();
    port_->set_baudrate(baud);
}

void StoppableClock::sleep(double seconds) {
    const double end = clock_.monotonic() + seconds;
    for (;;) {
        stop_->check();
        // Measured against a fixed end, so pieces that oversleep do not add up.
        const double left = end - clock_.monotonic();
        if (left <= 0) return;
        clock_.sleep(std::min(left, STOP_CHECK_INTERVAL));
    }
}

}  // namespace platform
