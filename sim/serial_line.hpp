// The wire between the board's UART and the host's adapter. Bytes carry the baud rate
// they were sent at; a receiver at another rate sees line noise, as on a real link.
//
// A line is instant unless bytes are sent with a byte time: then byte i of a send arrives
// one byte time after the previous byte on the line has arrived (10 bits per byte at the
// sender's rate), and a receiver sees only the bytes that have arrived by its `now`.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// A receiver rate that always matches the sender (a pseudo-terminal has no baud rate).
constexpr unsigned MATCHED_BAUD = 0;
// A time after every arrival: what an instant line's receiver reads against.
constexpr double END_OF_TIME = std::numeric_limits<double>::infinity();

// Whether a receiver at `receiver_baud` reads what was sent at `sent_baud`: a UART samples
// each bit in its middle, so ten bits a character stay in step while the two rates differ by
// at most 2.5 %. MATCHED_BAUD on either side always matches.
bool rates_match(unsigned sent_baud, unsigned receiver_baud);

// Seconds one byte (start bit, 8 data bits, stop bit) takes at `baud`.
inline double byte_time(unsigned baud) { return baud == 0 ? 0.0 : 10.0 / baud; }

class SerialLine {
public:
    // Instant: the bytes are there at once.
    void send(std::span<const uint8_t> bytes, unsigned baud) { send(bytes, baud, -END_OF_TIME, 0.0); }
    // Paced: the first byte starts at `at` or when the line is free, whichever is later.
    void send(std::span<const uint8_t> bytes, unsigned baud, double at, double seconds_per_byte);
    // Takes up to `max` bytes arrived by `now`, as a receiver at `receiver_baud` sees them.
    Bytes take(size_t max, unsigned receiver_baud, double now = END_OF_TIME);
    // Every byte on the line, arrived or not, as a receiver at `receiver_baud` sees them, with
    // the times they arrive: byte i of a run at `first` + i × `per_byte`.
    struct Run {
        Bytes bytes;
        double first;
        double per_byte;
    };
    std::vector<Run> take_all(unsigned receiver_baud);
    // The next byte if it has arrived by `now`, else nothing.
    std::optional<uint8_t> take_one(unsigned receiver_baud, double now = END_OF_TIME);
    size_t pending(double now = END_OF_TIME) const;
    // Bytes on the line, arrived or not.
    size_t queued() const { return queued_; }
    // When the next byte arrives (END_OF_TIME when none is on the line).
    double next_arrival() const;
    // When the next byte equal to `value` arrives, not counting the first `skip` bytes
    // (END_OF_TIME when none is on the line).
    double next_arrival_of(uint8_t value, size_t skip = 0) const;
    // When the last byte on the line arrives: the sender may start anew from then.
    double free_at() const { return free_at_; }
    void clear();

    // What a receiver at `receiver_baud` makes of bytes sent at `sent_baud`. Noise never
    // contains the SLIP delimiter or escape, so it cannot fake a frame.
    static Bytes garble(std::span<const uint8_t> bytes, unsigned sent_baud, unsigned receiver_baud);

private:
    struct Chunk {
        Bytes bytes;
        unsigned baud;
        double first;     // arrival of bytes[0]
        double per_byte;  // seconds between arrivals
        size_t taken = 0;
        double arrival(size_t i) const { return first + per_byte * static_cast<double>(i); }
    };
    std::deque<Chunk> chunks_;
    size_t queued_ = 0;
    double free_at_ = -END_OF_TIME;
};

// The chip's UART receiver: bytes enter its FIFO as they arrive on the line; bytes that
// arrive while the FIFO is full are lost, as on the chip.
class UartReceiver {
public:
    static constexpr size_t ESP_FIFO_SIZE = 128;

    explicit UartReceiver(size_t capacity = ESP_FIFO_SIZE) : capacity_(capacity) {}
    SerialLine& line() { return line_; }
    const SerialLine& line() const { return line_; }

    // Firmware reads one byte at time `t`: first every byte that has arrived by `t` enters
    // the FIFO (or is lost), then the oldest is taken.
    std::optional<uint8_t> read(double t, unsigned baud);
    // Bytes in the FIFO or still on the line.
    bool empty() const { return fifo_.empty() && line_.queued() == 0; }
    // When a read could next find a byte (END_OF_TIME when nothing is coming).
    double next_byte_at() const { return fifo_.empty() ? line_.next_arrival() : -END_OF_TIME; }
    size_t lost() const { return lost_; }
    void clear();

private:
    size_t capacity_;
    SerialLine line_;
    std::deque<uint8_t> fifo_;
    size_t lost_ = 0;
};

}  // namespace sim
