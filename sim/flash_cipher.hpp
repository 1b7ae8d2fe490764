// The board's stand-in for a chip's flash encryption. A chip encrypts in its flash controller
// with the key burnt into eFuse (XTS-AES on the newer families); the board encrypts each
// 16-byte block at flash address A as AES-256-ECB(key, plaintext XOR T(A)), T(A) being A as 4
// bytes little-endian followed by 12 zero bytes. What matters for testing a host is what a
// chip shares with it: the stored bytes depend on the key and the address, and are not the
// plaintext.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

using FlashKey = std::array<uint8_t, 32>;

// `addr` and the length of `plaintext` are multiples of 16.
std::vector<uint8_t> flash_encrypt(const FlashKey& key, uint32_t addr, std::span<const uint8_t> plaintext);

}  // namespace sim
