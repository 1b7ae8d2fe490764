// Little-endian packing of the words that travel in command bodies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace brennix::wire {

inline void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 4);
    for (uint32_t v : values) put_u32(out, v);
    return out;
}

inline uint32_t get_u32(std::span<const uint8_t> data, size_t offset = 0) {
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

// The body of the four data-block commands: length, sequence number, 0, 0, then the data.
inline std::vector<uint8_t> data_block(std::span<const uint8_t> data, uint32_t seq) {
    std::vector<uint8_t> out = words({static_cast<uint32_t>(data.size()), seq, 0, 0});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline constexpr uint32_t div_roundup(uint64_t a, uint64_t b) {
    return static_cast<uint32_t>((a + b - 1) / b);
}

}  // namespace brennix::wire
