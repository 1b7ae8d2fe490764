#include "platform/signature_crypto.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace platform {
namespace {

struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Blake2b512Digest blake2b512(std::span<const uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
    Blake2b512Digest out{};
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        throw std::runtime_error("BLAKE2b-512 digest failed");
    }
    return out;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message, const Ed25519Signature& signature) {
    std::unique_ptr<EVP_PKEY, FreeKey> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;  // not a point of the curve: nothing verifies under it
    std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        throw std::runtime_error("Ed25519 verification could not start");
    }
    // Ed25519 takes the message in one piece; OpenSSL wants a non-null pointer for empty input.
    static const uint8_t nothing = 0;
    const uint8_t* data = message.empty() ? &nothing : message.data();
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

}  // namespace platform
