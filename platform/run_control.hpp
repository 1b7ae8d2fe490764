// Ending a running flash or log session: a stop request that ends the
// run's waits on its serial port and its clock, so that the run unwinds and frees the port.
#pragma once

#include <atomic>
#include <memory>

#include "platform/clock.hpp"
#include "platform/serial.hpp"

namespace platform {

// What a wait of a stopped run fails with. A serial port failure, so that every step
// that handles a vanished port (the log monitor, the link) ends the same way.
class RunStopped : public SerialError {
public:
    RunStopped() : SerialError("stopped by the user") {}
};

// The stop request of one run; set from any thread (the window, an interrupt), seen by the run's thread.
class StopSignal {
public:
    void request();
    bool requested() const { return requested_.load(); }
    // Fails with RunStopped when a stop was requested.
    void check() const;

private:
    std::atomic<bool> requested_{false};
};

// The longest that one wait of a port read lasts before the stop request is looked at again.
inline constexpr double STOP_CHECK_INTERVAL = 0.05;

// A serial port whose waits end when the run is stopped. Reads are cut into waits of at
// most STOP_CHECK_INTERVAL on the wrapped port; everything else passes through. The
// wrapped port is closed when this one goes.
class StoppablePort : public SerialPort {
public:
    StoppablePort(SerialPortPtr port, std::shared_ptr<StopSignal> stop,
                  Clock& clock = real_clock());
    ~StoppablePort() override;

    std::string name() const override { return port_->name(); }
    Bytes read(size_t size) override;
    Bytes read_line() override;
    size_t in_waiting() override;
    void write(std::span<const uint8_t> data) override;
    std::optional<double> timeout() const override { return timeout_; }
    void set_timeout(std::optional<double> seconds) override { timeout_ = seconds; }
    std::optional<double> write_timeout() const override { return port_->write_timeout(); }
    bool set_write_timeout(std::optional<double> seconds) override { return port_->set_write_timeout(seconds); }
    unsigned baudrate() const override { return port_->baudrate(); }
    void set_baudrate(unsigned baud) override;
    void reset_input_buffer() override { port_->reset_input_buffer(); }
    void reset_output_buffer() override { port_->reset_output_buffer(); }
    void set_dtr(bool state) override { port_->set_dtr(state); }
    void set_rts(bool state) override { port_->set_rts(state); }
    bool dtr() const override { return port_->dtr(); }
    bool rts() const override { return port_->rts(); }
    void close() override { port_->close(); }
    bool is_open() const override { return port_->is_open(); }

protected:
    Bytes read_now(size_t size) override;

private:
    // Reads under the standing limit with `read_piece` (a read or a line read of the
    // wrapped port), in waits short enough to notice a stop.
    template <typename ReadPiece>
    Bytes sliced(size_t size, bool until_line_feed, ReadPiece&& read_piece);

    SerialPortPtr port_;
    std::shared_ptr<StopSignal> stop_;
    Clock& clock_;
};

// The run's clock: its sleeps are cut into pieces of at most STOP_CHECK_INTERVAL and end
// early, with RunStopped, when the run is stopped.
class StoppableClock : public Clock {
public:
    explicit StoppableClock(std::shared_ptr<StopSignal> stop, Clock& clock = real_clock())
        : stop_(std::move(stop)), clock_(clock) {}
    double monotonic() override { return clock_.monotonic(); }
    double wall_time() override { return clock_.wall_time(); }
    std::tm local_time() override { return clock_.local_time(); }
    void sleep(double seconds) override;

private:
    std::shared_ptr<StopSignal> stop_;
    Clock& clock_;
};

}  // namespace platform
