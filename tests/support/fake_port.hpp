// Test doubles for the link: a scripted serial port and a small chip that answers commands.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brennix/link/errors.hpp"
#include "brennix/link/slip.hpp"
#include "platform/serial.hpp"

namespace testing_support {

// The message of the failure of type `Error` that `f` raises, or "<no failure>".
template <typename Error = brennix::FatalError, typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no failure>";
}

using Bytes = std::vector<uint8_t>;

// A port whose incoming bytes are queued chunks. A chunk is "arrived" only when it is at
// the front; a read with nothing queued returns no bytes at once (a time-out).
class FakePort : public platform::SerialPort {
public:
    std::deque<Bytes> incoming;
    std::vector<Bytes> writes;
    std::vector<std::string> events;  // "DTR=1", "RTS=0", "flush_in", "flush_out", "baud=N"
    std::vector<std::optional<double>> read_timeouts;  // standing limit at each read() call
    int read_calls = 0;
    unsigned baud = 115200;
    bool refuse_baud = false;
    bool has_write_timeouts = true;
    // Called after every write with the written bytes.
    std::function<void(const Bytes&)> on_write;
    // Called when a read finds nothing queued (that read still times out); bytes queued
    // here arrive for the next read, like an answer that comes late.
    std::function<void()> on_empty_read;

    void queue(Bytes chunk) { incoming.push_back(std::move(chunk)); }
    void queue_frame(const Bytes& payload) { queue(brennix::slip_encode(payload)); }

    std::string name() const override { return "fake"; }
    Bytes read(size_t size) override;
    size_t in_waiting() override { return incoming.empty() ? 0 : incoming.front().size(); }
    void write(std::span<const uint8_t> data) override;
    bool set_write_timeout(std::optional<double> seconds) override;
    unsigned baudrate() const override { return baud; }
    void set_baudrate(unsigned rate) override;
    void reset_input_buffer() override {
        incoming.clear();
        events.push_back("flush_in");
    }
    void reset_output_buffer() override { events.push_back("flush_out"); }
    void set_dtr(bool state) override {
        dtr_ = state;
        events.push_back(state ? "DTR=1" : "DTR=0");
    }
    void set_rts(bool state) override {
        rts_ = state;
        events.push_back(state ? "RTS=1" : "RTS=0");
    }
    bool dtr() const override { return dtr_; }
    bool rts() const override { return rts_; }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }

    // Modem-line events only (DTR/RTS), in order.
    std::vector<std::string> modem_events() const;

private:
    bool dtr_ = false;
    bool rts_ = false;
    bool open_ = true;
};

// Reverses SLIP framing of one written frame.
Bytes slip_decode(const Bytes& frame);

// A request as the chip saw it.
struct Request {
    uint8_t op = 0;
    uint32_t chk = 0;
    Bytes data;
    uint32_t word(size_t index) const;
};

// Response packet bytes (before framing): 01 op len value body.
Bytes response_packet(uint8_t op, uint32_t value, const Bytes& body);

// Answers every request written to `port` like a ROM bootloader or stub would: syncs,
// register reads from `registers` (or from a queued sequence per address), everything
// else with a success status. `handler` may answer a request itself (return frames to
// send) or leave it to the defaults (return nullopt).
class FakeChip {
public:
    explicit FakeChip(FakePort& port, unsigned status_length = 4);

    FakePort& port;
    unsigned status_length;
    bool answer_sync = true;
    std::map<uint32_t, uint32_t> registers;
    std::map<uint32_t, std::deque<uint32_t>> register_sequences;
    std::vector<Request> requests;
    std::function<std::optional<std::vector<Bytes>>(const Request&)> handler;

    Bytes ok_status() const { return Bytes(status_length, 0); }
    // Addresses of the register reads, and (address, value) of register writes, in order.
    std::vector<uint32_t> reads() const;
    std::vector<std::pair<uint32_t, uint32_t>> reg_writes() const;
    std::vector<Request> requests_with(uint8_t op) const;

private:
    void answer(const Request& request);
};

}  // namespace testing_support
