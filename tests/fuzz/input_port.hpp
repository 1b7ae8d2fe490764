// A serial port whose incoming bytes are a fuzz input, arriving in chunks whose sizes the
// input also chooses. A read past the end times out; writes are counted and dropped.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/serial.hpp"

namespace fuzz {

class InputPort : public platform::SerialPort {
public:
    explicit InputPort(platform::FakeClock& clock) : clock_(clock) {}

    // Queues `bytes` as chunks of the given sizes (cycled; 0 counts as 1).
    void arrive(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& chunk_sizes) {
        size_t pos = 0, i = 0;
        while (pos < bytes.size()) {
            size_t n = chunk_sizes.empty() ? bytes.size() : std::max<size_t>(1, chunk_sizes[i++ % chunk_sizes.size()]);
            n = std::min(n, bytes.size() - pos);
            chunks_.emplace_back(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + n));
            pos += n;
        }
    }
    size_t written() const { return written_; }

    std::string name() const override { return "fuzz"; }
    platform::Bytes read(size_t size) override {
        platform::Bytes out;
        while (out.size() < size && !chunks_.empty()) {
            auto& front = chunks_.front();
            size_t n = std::min(size - out.size(), front.size());
            out.insert(out.end(), front.begin(), front.begin() + static_cast<long>(n));
            front.erase(front.begin(), front.begin() + static_cast<long>(n));
            if (front.empty()) chunks_.pop_front();
            if (out.size() > 0) break;  // one chunk per read, as a driver hands them over
        }
        if (out.empty() && timeout()) clock_.advance(*timeout());
        return out;
    }
    size_t in_waiting() override { return chunks_.empty() ? 0 : chunks_.front().size(); }
    void write(std::span<const uint8_t> data) override { written_ += data.size(); }
    unsigned baudrate() const override { return baud_; }
    void set_baudrate(unsigned baud) override { baud_ = baud; }
    void reset_input_buffer() override { chunks_.clear(); }
    void reset_output_buffer() override {}
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    bool dtr() const override { return false; }
    bool rts() const override { return false; }
    void close() override {}
    bool is_open() const override { return true; }

private:
    platform::FakeClock& clock_;
    std::deque<platform::Bytes> chunks_;
    size_t written_ = 0;
    unsigned baud_ = 115200;
};

}  // namespace fuzz
