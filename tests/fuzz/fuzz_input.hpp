// Taking typed values from a fuzz input, front to back. Running out of input yields zeros,
// so every input means something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    bool flag() { return byte() & 1; }
    // A value in [lo, hi].
    uint32_t range(uint32_t lo, uint32_t hi) {
        uint32_t span = hi - lo + 1;
        uint32_t raw = span <= 0x100 ? byte() : span <= 0x10000 ? u16() : u32();
        return span == 0 ? raw : lo + raw % span;
    }
    // Up to `max` bytes, the count taken from the input first.
    std::vector<uint8_t> bytes(size_t max) {
        size_t n = std::min<size_t>(range(0, static_cast<uint32_t>(std::min<size_t>(max, 0xFFFF))), remaining());
        return take(n);
    }
    std::vector<uint8_t> take(size_t n) {
        n = std::min(n, remaining());
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::vector<uint8_t> rest() { return take(remaining()); }
    std::string rest_text() {
        auto b = rest();
        return {b.begin(), b.end()};
    }
    size_t remaining() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzz
