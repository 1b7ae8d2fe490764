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

// The longest frame content a host ever sends: a packet header of 8 bytes and the most data
// its 16-bit length field can announce. Longer frames are line noise to the chip.
constexpr size_t MAX_FRAME_LENGTH = 8 + 0xFFFF;

// One frame: 0xC0, the escaped payload, 0xC0.
Bytes slip_encode(std::span<const uint8_t> payload);

class SlipDecoder {
public:
    // Longest frame the chip buffers; longer ones are dropped.
    explicit SlipDecoder(size_t max_frame = MAX_FRAME_LENGTH) : max_frame_(max_frame) {}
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

// Splits a byte stream into frames, so that whole frames can be dropped, damaged or
// answered on their way; bytes outside frames pass unchanged. A frame that grows past the
// longest legal one (escapes included) is not held back any longer: its bytes pass on as
// loose bytes, for the receiver to treat as it treats any overlong frame.
class SlipFrameSplitter {
public:
    // Each piece is either one complete encoded frame (is_frame) or loose bytes.
    struct Piece {
        Bytes bytes;
        bool is_frame = false;
    };
    explicit SlipFrameSplitter(size_t max_encoded = 2 * MAX_FRAME_LENGTH + 2) : max_encoded_(max_encoded) {}
    void feed(std::span<const uint8_t> data, std::vector<Piece>& out);
    // Bytes held back as the start of a frame.
    size_t held() const { return pending_.size(); }

private:
    Bytes pending_;  // an encoded frame still open
    bool inside_ = false;
    bool passing_ = false;  // inside a frame too long to hold: its bytes pass on loose
    size_t max_encoded_;
};

}  // namespace sim
