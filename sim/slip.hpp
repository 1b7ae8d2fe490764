// SLIP framing as the chip's UART code sees it: noise outside a frame is ignored,
// a broken escape drops the frame, frames are delimited by 0xC0 on both ends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;
constexpr uint8_t SLIP_ESC_ESC = 0xDD;

// One frame: 0xC0, the escaped payload, 0xC0.
Bytes slip_encode(std::span<const uint8_t> payload);

class SlipDecoder {
public:
    // Longest frame the chip buffers; longer ones are dropped.
    explicit SlipDecoder(size_t max_frame = 0x10000 + 64) : max_frame_(max_frame) {}
    // Decodes `data`, appending every completed non-empty frame to `frames`.
    void feed(std::span<const uint8_t> data, std::vector<Bytes>& frames);
    void reset();
    bool inside_frame() const { return state_ != State::Outside; }

private:
    enum class State { Outside, Inside, Escape };
    State state_ = State::Outside;
    Bytes frame_;
    bool overflow_ = false;
    size_t max_frame_;
};

// Splits an outgoing byte stream into frames, so that whole frames can be dropped or
// damaged on their way out; bytes outside frames pass unchanged.
class SlipFrameSplitter {
public:
    // Each piece is either one complete encoded frame (is_frame) or loose bytes.
    struct Piece {
        Bytes bytes;
        bool is_frame = false;
    };
    void feed(std::span<const uint8_t> data, std::vector<Piece>& out);

private:
    Bytes pending_;  // an encoded frame still open
    bool inside_ = false;
};

}  // namespace sim
