// A scripted serial port for tests: incoming bytes come from a queue the test fills, written
// bytes are recorded, modem-line and baud changes are logged, and the port can be made to
// fail like an unplugged adapter. Nothing waits: a read that finds too few bytes returns
// what there is, as a real port does when its time limit passes. That holds for reads
// without a time limit too (a real port would wait forever): a test whose code under test
// reads until the port fails should call vanish_when_drained().
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/serial.hpp"

namespace platform::testing {

class FakeSerialPort : public SerialPort {
public:
    struct LineChange {
        char line;  // 'D' for DTR, 'R' for RTS
        bool state;
        bool operator==(const LineChange&) const = default;
    };

    explicit FakeSerialPort(std::string name = "fake", unsigned baud = 115200)
        : name_(std::move(name)), baud_(baud) {}

    // --- script -------------------------------------------------------------------
    void feed(std::span<const uint8_t> bytes) { incoming_.insert(incoming_.end(), bytes.begin(), bytes.end()); }
    void feed(std::string_view text) { incoming_.insert(incoming_.end(), text.begin(), text.end()); }
    // Called after every write with the bytes written; may feed() a reply.
    std::function<void(FakeSerialPort&, std::span<const uint8_t>)> on_write;
    // Every later operation fails with SerialError, as after unplugging the adapter.
    void vanish() { vanished_ = true; }
    // Reads fail with SerialError once the queued bytes are used up.
    void vanish_when_drained() { vanish_when_drained_ = true; }
    // A read that comes up short advances this clock by the read time limit.
    void use_clock(FakeClock* clock) { clock_ = clock; }
    // set_baudrate fails with SerialConfigError for this rate.
    std::optional<unsigned> refuse_baud;
    // write fails with SerialWriteTimeout.
    bool write_times_out = false;

    // --- observations -------------------------------------------------------------
    const Bytes& written() const { return written_; }
    Bytes take_written() { return std::exchange(written_, {}); }
    std::string written_text() const { return std::string(written_.begin(), written_.end()); }
    const std::vector<LineChange>& line_changes() const { return line_changes_; }
    const std::vector<unsigned>& baud_changes() const { return baud_changes_; }
    size_t input_resets() const { return input_resets_; }
    size_t pending() const { return incoming_.size(); }

    // --- SerialPort ---------------------------------------------------------------
    std::string name() const override { return name_; }

    Bytes read(size_t size) override {
        check();
        Bytes out;
        while (out.size() < size && !incoming_.empty()) {
            out.push_back(incoming_.front());
            incoming_.pop_front();
        }
        if (out.size() < size) {
            if (vanish_when_drained_ && out.empty()) {
                vanished_ = true;
                check();
            }
            if (clock_ && timeout()) clock_->advance(*timeout());
        }
        return out;
    }
    size_t in_waiting() override {
        check();
        return incoming_.size();
    }
    void write(std::span<const uint8_t> data) override {
        check();
        if (write_times_out) throw SerialWriteTimeout("Write timeout");
        written_.insert(written_.end(), data.begin(), data.end());
        if (on_write) on_write(*this, data);
    }
    unsigned baudrate() const override { return baud_; }
    void set_baudrate(unsigned baud) override {
        check();
        if (refuse_baud && *refuse_baud == baud) {
            throw SerialConfigError("could not set baud rate " + std::to_string(baud) + ": Input/output error");
        }
        baud_ = baud;
        baud_changes_.push_back(baud);
    }
    void reset_input_buffer() override {
        check();
        incoming_.clear();
        ++input_resets_;
    }
    void reset_output_buffer() override { check(); }
    void set_dtr(bool state) override {
        check();
        dtr_ = state;
        line_changes_.push_back({'D', state});
    }
    void set_rts(bool state) override {
        check();
        rts_ = state;
        line_changes_.push_back({'R', state});
    }
    bool dtr() const override { return dtr_; }
    bool rts() const override { return rts_; }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }

private:
    void check() const {
        if (!open_) throw SerialError("Attempting to use a port that is not open");
        if (vanished_) throw SerialError("device reports readiness to read but returned no data "
                                         "(device disconnected or port closed): " + name_);
    }

    std::string name_;
    unsigned baud_;
    std::deque<uint8_t> incoming_;
    Bytes written_;
    std::vector<LineChange> line_changes_;
    std::vector<unsigned> baud_changes_;
    size_t input_resets_ = 0;
    FakeClock* clock_ = nullptr;
    bool dtr_ = false;
    bool rts_ = false;
    bool open_ = true;
    bool vanished_ = false;
    bool vanish_when_drained_ = false;
};

}  // namespace platform::testing
