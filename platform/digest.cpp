/*
 * Computes MD5 and SHA-256 through OpenSSL's EVP interface and renders bytes as hex. Both digest
 * classes forward to a State derived from one shared context owner and differ only in algorithm
 * and output size. Data goes in through update calls, then finish ends the digest; the context is
 * initialised only on construction, so another message needs a new object.
 */
#include "platform/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform {
// The state behind both digests (a named namespace: the digests' own states derive from it).
namespace evp {

struct EvpDigest {
    explicit EvpDigest(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw std::runtime_error("digest initialisation failed");
    }
    ~EvpDigest() { EVP_MD_CTX_free(ctx); }
    void update(std::span<const uint8_t> data) {
        // An empty span may carry a null pointer, so it never reaches OpenSSL.
        if (!data.empty()) EVP_DigestUpdate(ctx, data.data(), data.size());
    }
    // N must match the algorithm's digest length, since OpenSSL writes that many bytes into out
    // whatever N is.
    template <size_t N>
    std::array<uint8_t, N> finish() {
        std::array<uint8_t, N> out{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out.data(), &len);
        return out;
    }
    EVP_MD_CTX* ctx;
};

}  // namespace evp

struct Md5::State : evp::EvpDigest {
    State() : EvpDigest(EVP_md5()) {}
};
struct Sha256::State : evp::EvpDigest {
    State() : EvpDigest(EVP_sha256()) {}
};

Md5::Md5() : state_(std::make_unique<State>()) {}
Md5::~Md5() = default;
void Md5::update(std::span<const uint8_t> data) { state_->update(data); }
Md5Digest Md5::finish() { return state_->finish<16>(); }

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
void Sha256::update(std::span<const uint8_t> data) { state_->update(data); }
Sha256Digest Sha256::finish() { return state_->finish<32>(); }

Md5Digest md5(std::span<const uint8_t> data) {
    Md5 m;
    m.update(data);
    return m.finish();
}

Sha256Digest sha256(std::span<const uint8_t> data) {
    Sha256 s;
    s.update(data);
    return s.finish();
}

std::string to_hex(std::span<const uint8_t> data, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        // High nibble first: 0x3f becomes "3f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace platform
