/*
 * Copies the plaintext, XORs the flash address of each block into the copy, then encrypts it all
 * in one AES-256-ECB pass, so equal blocks at different addresses come out different.
 */
#include "sim/flash_cipher.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace sim {

std::vector<uint8_t> flash_encrypt(const FlashKey& key, uint32_t addr, std::span<const uint8_t> plaintext) {
    if (addr % 16 != 0 || plaintext.size() % 16 != 0)
        throw std::invalid_argument("flash encryption works on whole 16-byte blocks");
    std::vector<uint8_t> tweaked(plaintext.begin(), plaintext.end());
    for (size_t block = 0; block < tweaked.size(); block += 16) {
        const uint32_t a = addr + static_cast<uint32_t>(block);
        // For `addr` 0x1000 the second block has `a` = 0x1010, so its first four bytes are XORed
        // with 10 10 00 00.
        for (unsigned i = 0; i < 4; ++i) tweaked[block + i] ^= static_cast<uint8_t>(a >> (8 * i));
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The spare block is the room OpenSSL asks for in an update. With padding off the final call
    // adds nothing, so the resize below returns to the input length.
    std::vector<uint8_t> out(tweaked.size() + 16);
    int len = 0, tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, tweaked.data(), static_cast<int>(tweaked.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        throw std::runtime_error("flash encryption: the cipher failed");
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

}  // namespace sim
