/*
 * Packs and unpacks little-endian command packets. The parsers check sizes before they read fields
 * and return nothing on a mismatch.
 */
#include "sim/protocol.hpp"

namespace sim {

// Does no bounds check: the caller must ensure `offset + 4` bytes exist.
uint32_t le32(std::span<const uint8_t> bytes, size_t offset) {
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
           (uint32_t{bytes[offset + 3]} << 24);
}

void put_le32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::optional<Request> parse_request(std::span<const uint8_t> frame) {
    if (frame.size() < 8 || frame[0] != 0x00) return std::nullopt;
    size_t length = frame[2] | (frame[3] << 8);
    // The length must match exactly: a 44-byte frame has to declare 36, so trailing bytes are
    // refused too.
    if (frame.size() - 8 != length) return std::nullopt;
    return Request{frame[1], le32(frame, 4), Bytes(frame.begin() + 8, frame.end())};
}

Bytes build_response(uint8_t op, uint32_t value, std::span<const uint8_t> body) {
    // The length field has 16 bits, so a body over 65535 bytes would be declared too short.
    Bytes out{0x01, op, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    put_le32(out, value);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

uint8_t checksum(std::span<const uint8_t> data, uint8_t state) {
    for (uint8_t b : data) state ^= b;
    return state;
}

std::optional<DataBlock> parse_data_block(std::span<const uint8_t> body) {
    if (body.size() < 16) return std::nullopt;
    // `data` is a view into `body`, which must outlive the block.
    DataBlock block{le32(body, 0), le32(body, 4), body.subspan(16)};
    if (block.length != block.data.size()) return std::nullopt;
    return block;
}

}  // namespace sim
