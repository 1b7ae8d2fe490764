// The primitives that signed release packages rest on (OpenSSL): BLAKE2b-512 and Ed25519
// signature verification.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace platform {

using Blake2b512Digest = std::array<uint8_t, 64>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

Blake2b512Digest blake2b512(std::span<const uint8_t> data);

// True when `signature` is `key`'s Ed25519 signature of `message`.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message, const Ed25519Signature& signature);

}  // namespace platform
