/*
 * Carries bytes between a sender and a receiver with their baud rate and arrival times. send
 * queues each call as one chunk; the take methods consume chunks from the front, up to the
 * receiver's `now`, and garble what was sent at a rate that does not match. queued_ has to change
 * with every byte added or removed. UartReceiver puts a bounded FIFO behind a line and counts what
 * overflows.
 */
#include "sim/serial_line.hpp"

#include <algorithm>

namespace sim {
// Bytes sent at MATCHED_BAUD (a pseudo-terminal's host, whose rate nobody knows) or read
// at it are taken as they are; otherwise a receiver more than 2.5 % off reads noise.
bool rates_match(unsigned sent_baud, unsigned receiver_baud) {
    if (sent_baud == MATCHED_BAUD || receiver_baud == MATCHED_BAUD) return true;
    uint64_t diff = sent_baud > receiver_baud ? sent_baud - receiver_baud : receiver_baud - sent_baud;
    // 2.5 % is 1/40, so the test needs no floating point. Between 115200 and 112320 the difference
    // is 2880, and 2880 * 40 = 115200 just passes; 112319 does not.
    return diff * 40 <= std::max(sent_baud, receiver_baud);
}

void SerialLine::send(std::span<const uint8_t> bytes, unsigned baud, double at, double seconds_per_byte) {
    if (bytes.empty()) return;
    // The first byte arrives one byte time after its start. Three bytes sent at 0 with 1 ms each
    // arrive at 1, 2 and 3 ms; a send at 2 ms then waits, and arrives from 4 ms.
    double first = std::max(at, free_at_) + seconds_per_byte;
    chunks_.push_back({Bytes(bytes.begin(), bytes.end()), baud, first, seconds_per_byte});
    queued_ += bytes.size();
    free_at_ = chunks_.back().arrival(bytes.size() - 1);
}

Bytes SerialLine::take(size_t max, unsigned receiver_baud, double now) {
    Bytes out;
    while (out.size() < max && !chunks_.empty()) {
        Chunk& c = chunks_.front();
        size_t n = std::min(max - out.size(), c.bytes.size() - c.taken);
        if (c.per_byte > 0) {
            if (c.arrival(c.taken) > now) break;
            // Bounded before the conversion: "now" may be the end of time.
            const double byte_times = (now - c.first) / c.per_byte;
            // The byte at `first` counts too, hence the + 1: with first 1.0, spacing 0.5 and now
            // 2.2, 2.4 byte times give 3 bytes. The loop below takes back a byte that rounding let
            // in early.
            size_t arrived = byte_times >= static_cast<double>(c.bytes.size())
                                 ? c.bytes.size()
                                 : static_cast<size_t>(byte_times) + 1;
            while (arrived > c.taken && c.arrival(arrived - 1) > now) --arrived;
            n = std::min(n, std::min(arrived, c.bytes.size()) - c.taken);
        } else if (c.first > now) {
            break;
        }
        std::span<const uint8_t> part(c.bytes.data() + c.taken, n);
        if (rates_match(c.baud, receiver_baud)) {
            out.insert(out.end(), part.begin(), part.end());
        } else {
            Bytes noise = garble(part, c.baud, receiver_baud);
            out.insert(out.end(), noise.begin(), noise.end());
        }
        c.taken += n;
        queued_ -= n;
        if (c.taken == c.bytes.size()) chunks_.pop_front();
        else break;  // the rest has not arrived yet
    }
    return out;
}

std::vector<SerialLine::Run> SerialLine::take_all(unsigned receiver_baud) {
    std::vector<Run> runs;
    for (Chunk& c : chunks_) {
        std::span<const uint8_t> part(c.bytes.data() + c.taken, c.bytes.size() - c.taken);
        Bytes bytes = rates_match(c.baud, receiver_baud) ? Bytes(part.begin(), part.end()) : garble(part, c.baud, receiver_baud);
        runs.push_back({std::move(bytes), c.arrival(c.taken), c.per_byte});
    }
    chunks_.clear();
    queued_ = 0;
    return runs;
}

std::optional<uint8_t> SerialLine::take_one(unsigned receiver_baud, double now) {
    if (chunks_.empty()) return std::nullopt;
    Chunk& c = chunks_.front();
    if (c.arrival(c.taken) > now) return std::nullopt;
    uint8_t b = c.bytes[c.taken];
    if (!rates_match(c.baud, receiver_baud)) b = garble(std::span(&b, 1), c.baud, receiver_baud)[0];
    ++c.taken;
    --queued_;
    if (c.taken == c.bytes.size()) chunks_.pop_front();
    return b;
}

size_t SerialLine::pending(double now) const {
    size_t n = 0;
    for (const Chunk& c : chunks_) {
        if (c.arrival(c.taken) > now) break;
        // Chunks that are instant or fully arrived are counted here, which keeps a zero per_byte
        // and an infinite `now` away from the division below.
        if (c.per_byte <= 0 || c.arrival(c.bytes.size() - 1) <= now) {
            n += c.bytes.size() - c.taken;
            continue;
        }
        size_t arrived = static_cast<size_t>((now - c.first) / c.per_byte) + 1;
        while (arrived > c.taken && c.arrival(arrived - 1) > now) --arrived;
        n += arrived - c.taken;
        break;
    }
    return n;
}

double SerialLine::next_arrival() const {
    if (chunks_.empty()) return END_OF_TIME;
    const Chunk& c = chunks_.front();
    return c.arrival(c.taken);
}

double SerialLine::next_arrival_of(uint8_t value, size_t skip) const {
    for (const Chunk& c : chunks_) {
        // `skip` counts untaken bytes and carries over: skipping 5 with 3 left in this chunk skips
        // 2 in the next.
        size_t from = c.taken + std::min(skip, c.bytes.size() - c.taken);
        skip -= from - c.taken;
        auto it = std::find(c.bytes.begin() + static_cast<std::ptrdiff_t>(from), c.bytes.end(), value);
        if (it != c.bytes.end()) return c.arrival(static_cast<size_t>(it - c.bytes.begin()));
    }
    return END_OF_TIME;
}

// free_at_ is kept, so a later paced send still waits for the time the dropped bytes would have
// taken.
void SerialLine::clear() {
    chunks_.clear();
    queued_ = 0;
}

Bytes SerialLine::garble(std::span<const uint8_t> bytes, unsigned sent_baud, unsigned receiver_baud) {
    Bytes out;
    out.reserve(bytes.size());
    // The state restarts on each call, so the noise is repeatable but depends on how the receiver
    // splits its reads.
    uint32_t mix = (sent_baud * 2654435761u) ^ (receiver_baud * 40503u);
    for (uint8_t b : bytes) {
        mix = mix * 1103515245u + 12345u + b;
        auto g = static_cast<uint8_t>((b ^ (mix >> 16)) | 0x01);
        if (g == b) g ^= 0x22;
        // 0xC0 and 0xDB are the SLIP delimiter and escape. An escape here becomes 0xCA.
        if (g == 0xC0 || g == 0xDB) g ^= 0x11;
        out.push_back(g);
    }
    return out;
}

std::optional<uint8_t> UartReceiver::read(double t, unsigned baud) {
    // The FIFO fills only when firmware reads: if 200 bytes arrived since the last read of an
    // empty 128-byte FIFO, 72 are lost. Bytes are decoded at the rate of this read.
    while (line_.queued() > 0 && line_.next_arrival() <= t) {
        std::optional<uint8_t> b = line_.take_one(baud, t);
        if (fifo_.size() < capacity_) fifo_.push_back(*b);
        else ++lost_;
    }
    if (fifo_.empty()) return std::nullopt;
    uint8_t b = fifo_.front();
    fifo_.pop_front();
    return b;
}

void UartReceiver::clear() {
    line_.clear();
    fifo_.clear();
}

}  // namespace sim
