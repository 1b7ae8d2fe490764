// Builds firmware image bytes for the tests, field by field.
#pragma once

#include "platform/digest.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <initializer_list>
#include <vector>

namespace testimg {

using Bytes = std::vector<uint8_t>;

class ImageBytes {
public:
    ImageBytes& byte(uint8_t value) {
        bytes.push_back(value);
        return *this;
    }
    ImageBytes& raw(const Bytes& data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    ImageBytes& u16(uint16_t value) { return byte(value & 0xFF).byte(value >> 8); }
    ImageBytes& u32(uint32_t value) { return u16(value & 0xFFFF).u16(value >> 16); }

    ImageBytes& header(uint8_t magic, uint8_t count, uint8_t mode = 0x02, uint8_t size_freq = 0x20,
                       uint32_t entry = 0x40080000) {
        return byte(magic).byte(count).byte(mode).byte(size_freq).u32(entry);
    }
    // ESP32-class extended header.
    ImageBytes& extended(uint16_t chip_id = 0, uint8_t append_digest = 1, uint8_t wp_pin = 0xEE,
                         Bytes drive = {0, 0, 0}, Bytes reserved = Bytes(8, 0), uint8_t min_rev = 0) {
        byte(wp_pin).raw(drive).u16(chip_id).byte(min_rev).raw(reserved);
        return byte(append_digest);
    }
    // A segment record; `counted` segments feed the running checksum.
    ImageBytes& segment(uint32_t addr, const Bytes& data, bool counted = true) {
        u32(addr).u32(static_cast<uint32_t>(data.size())).raw(data);
        if (counted) {
            for (uint8_t b : data) running ^= b;
        }
        return *this;
    }
    // Zero padding to offset 15 mod 16, then the checksum (the running one by default).
    ImageBytes& checksum(int value = -1) {
        while (bytes.size() % 16 != 15) bytes.push_back(0);
        return byte(value < 0 ? running : static_cast<uint8_t>(value));
    }
    ImageBytes& sha256_of_all() {
        auto digest = platform::sha256(bytes);
        return raw(Bytes(digest.begin(), digest.end()));
    }

    Bytes bytes;
    uint8_t running = 0xEF;
};

inline Bytes filled(size_t n, uint8_t start = 0) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(start + i);
    return data;
}

// A valid ESP32-class image with the given segments.
inline Bytes esp32_image(std::initializer_list<std::pair<uint32_t, Bytes>> segments, uint16_t chip_id = 0,
                         bool with_digest = true, uint8_t mode = 0x02, uint8_t size_freq = 0x20) {
    ImageBytes image;
    image.header(0xE9, static_cast<uint8_t>(segments.size()), mode, size_freq)
        .extended(chip_id, with_digest ? 1 : 0);
    for (const auto& [addr, data] : segments) image.segment(addr, data);
    image.checksum();
    if (with_digest) image.sha256_of_all();
    return image.bytes;
}

// An ESP32-class image with an appended digest (and nothing after it) as the bootloader header
// patch leaves it: bytes 2 and 3 replaced, the digest made anew over the changed bytes.
inline Bytes header_patched(Bytes image, uint8_t mode, uint8_t size_freq) {
    image[2] = mode;
    image[3] = size_freq;
    const size_t digest_at = image.size() - 32;
    auto digest = platform::sha256(std::span<const uint8_t>(image.data(), digest_at));
    std::copy(digest.begin(), digest.end(), image.begin() + static_cast<std::ptrdiff_t>(digest_at));
    return image;
}

}  // namespace testimg

#include "brennix/link/errors.hpp"
#include "brennix/images/stream_io.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace testimg {

inline std::istringstream stream_of(const Bytes& bytes) {
    return std::istringstream(std::string(bytes.begin(), bytes.end()), std::ios::binary);
}

// The message of the FatalError `action` throws; fails the test otherwise.
inline std::string fatal_message(const std::function<void()>& action) {
    try {
        action();
    } catch (const brennix::FatalError& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a FatalError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// True when `action` fails with a plain runtime failure that is not a FatalError.
inline bool fails_plainly(const std::function<void()>& action, std::string* message = nullptr) {
    try {
        action();
    } catch (const brennix::FatalError& e) {
        ADD_FAILURE() << "unexpected FatalError: " << e.what();
        return false;
    } catch (const std::runtime_error& e) {
        if (message) *message = e.what();
        return true;
    }
    return false;
}

}  // namespace testimg
