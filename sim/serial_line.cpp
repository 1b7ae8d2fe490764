#include "sim/serial_line.hpp"

#include <algorithm>

namespace sim {

void SerialLine::send(std::span<const uint8_t> bytes, unsigned baud) {
    if (bytes.empty()) return;
    chunks_.push_back({Bytes(bytes.begin(), bytes.end()), baud});
    pending_ += bytes.size();
}

Bytes SerialLine::take(size_t max, unsigned receiver_baud) {
    Bytes out;
    while (out.size() < max && !chunks_.empty()) {
        Chunk& c = chunks_.front();
        size_t n = std::min(max - out.size(), c.bytes.size() - c.taken);
        std::span<const uint8_t> part(c.bytes.data() + c.taken, n);
        if (receiver_baud == MATCHED_BAUD || c.baud == receiver_baud) {
            out.insert(out.end(), part.begin(), part.end());
        } else {
            Bytes noise = garble(part, c.baud, receiver_baud);
            out.insert(out.end(), noise.begin(), noise.end());
        }
        c.taken += n;
        pending_ -= n;
        if (c.taken == c.bytes.size()) chunks_.pop_front();
    }
    return out;
}

void SerialLine::clear() {
    chunks_.clear();
    pending_ = 0;
}

Bytes SerialLine::garble(std::span<const uint8_t> bytes, unsigned sent_baud, unsigned receiver_baud) {
    Bytes out;
    out.reserve(bytes.size());
    uint32_t mix = (sent_baud * 2654435761u) ^ (receiver_baud * 40503u);
    for (uint8_t b : bytes) {
        mix = mix * 1103515245u + 12345u + b;
        auto g = static_cast<uint8_t>((b ^ (mix >> 16)) | 0x01);
        if (g == b) g ^= 0x22;
        if (g == 0xC0 || g == 0xDB) g ^= 0x11;
        out.push_back(g);
    }
    return out;
}

}  // namespace sim
