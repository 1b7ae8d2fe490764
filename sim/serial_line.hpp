// The wire between the board's UART and the host's adapter. Bytes carry the baud rate
// they were sent at; a receiver at another rate sees line noise, as on a real link.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// A receiver rate that always matches the sender (a pseudo-terminal has no baud rate).
constexpr unsigned MATCHED_BAUD = 0;

class SerialLine {
public:
    void send(std::span<const uint8_t> bytes, unsigned baud);
    // Takes up to `max` bytes as a receiver running at `receiver_baud` sees them.
    Bytes take(size_t max, unsigned receiver_baud);
    size_t pending() const { return pending_; }
    void clear();

    // What a receiver at `receiver_baud` makes of bytes sent at `sent_baud`. Noise never
    // contains the SLIP delimiter or escape, so it cannot fake a frame.
    static Bytes garble(std::span<const uint8_t> bytes, unsigned sent_baud, unsigned receiver_baud);

private:
    struct Chunk {
        Bytes bytes;
        unsigned baud;
        size_t taken = 0;
    };
    std::deque<Chunk> chunks_;
    size_t pending_ = 0;
};

}  // namespace sim
