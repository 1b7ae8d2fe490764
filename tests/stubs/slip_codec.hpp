// Small SLIP and request helpers for talking to a stub from a test.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace stubtest {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) put32(b, w);
    return b;
}

inline Bytes slip_encode(const Bytes& packet) {
    Bytes out{0xC0};
    for (uint8_t c : packet) {
        if (c == 0xC0) out.insert(out.end(), {0xDB, 0xDC});
        else if (c == 0xDB) out.insert(out.end(), {0xDB, 0xDD});
        else out.push_back(c);
    }
    out.push_back(0xC0);
    return out;
}

inline uint8_t checksum(const Bytes& data) {
    uint8_t c = 0xEF;
    for (uint8_t b : data) c ^= b;
    return c;
}

// A request packet: direction 0, opcode, length, checksum, body.
inline Bytes request(uint8_t op, const Bytes& body, uint32_t chk = 0) {
    Bytes p{0x00, op, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    put32(p, chk);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// A data-block body (length, sequence, 0, 0, data) and its checksum.
inline Bytes data_block(const Bytes& data, uint32_t seq) {
    Bytes body = words({static_cast<uint32_t>(data.size()), seq, 0, 0});
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

// Decodes frames from a byte stream as they arrive.
class SlipDecoder {
public:
    // Adds bytes; returns the frames completed by them.
    std::vector<Bytes> feed(const uint8_t* data, size_t len) {
        std::vector<Bytes> frames;
        for (size_t i = 0; i < len; i++) {
            uint8_t c = data[i];
            if (!in_frame_) {
                if (c == 0xC0) {
                    in_frame_ = true;
                    cur_.clear();
                }
                continue;
            }
            if (escape_) {
                escape_ = false;
                cur_.push_back(c == 0xDC ? 0xC0 : c == 0xDD ? 0xDB : c);
            } else if (c == 0xDB) {
                escape_ = true;
            } else if (c == 0xC0) {
                frames.push_back(cur_);
                cur_.clear();
                in_frame_ = false;
            } else {
                cur_.push_back(c);
            }
        }
        return frames;
    }

private:
    bool in_frame_ = false;
    bool escape_ = false;
    Bytes cur_;
};

// A parsed response packet.
struct Response {
    uint8_t op = 0;
    uint32_t value = 0;
    Bytes data;  // body without the two status bytes
    uint8_t status = 0xFF;
    uint8_t error = 0xFF;
};

inline std::optional<Response> parse_response(const Bytes& f) {
    if (f.size() < 10 || f[0] != 0x01) return std::nullopt;
    Response r;
    r.op = f[1];
    r.value = get32(&f[4]);
    r.data.assign(f.begin() + 8, f.end() - 2);
    r.status = f[f.size() - 2];
    r.error = f[f.size() - 1];
    return r;
}

}  // namespace stubtest
