// MD5 and SHA-256 (OpenSSL) and hex rendering.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

Md5Digest md5(std::span<const uint8_t> data);
Sha256Digest sha256(std::span<const uint8_t> data);

// Incremental digests for streamed data.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(std::span<const uint8_t> data);
    Md5Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const uint8_t> data);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case (default) or upper-case hex digit pairs without separators.
std::string to_hex(std::span<const uint8_t> data, bool upper = false);

}  // namespace platform
