// Publisher signatures in minisign's formats: public keys, detached ".minisig" signature
// files, and their verification (Ed25519, over the file itself or its BLAKE2b-512 digest,
// and over the signature with its trusted comment).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/signature_crypto.hpp"

namespace flasher {

using MinisignKeyId = std::array<uint8_t, 8>;

// Text that is not a minisign key or signature, with what is wrong with it.
class MinisignFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A publisher's public key: "Ed", the 8-byte key id and the 32-byte Ed25519 key, in base64.
struct MinisignKey {
    MinisignKeyId key_id{};
    platform::Ed25519PublicKey public_key{};

    bool operator==(const MinisignKey&) const = default;
};

// A detached signature file.
struct MinisignSignature {
    bool prehashed = true;  // "ED": the signature is over the file's BLAKE2b-512 digest; "Ed": over the file
    MinisignKeyId key_id{};
    platform::Ed25519Signature signature{};
    std::string trusted_comment;  // as signed: the bytes after "trusted comment: "
    platform::Ed25519Signature global_signature{};  // over `signature` followed by `trusted_comment`
};

// The key id as minisign shows it: the 8 bytes as one little-endian number in 16 upper-case
// hexadecimal digits.
std::string key_id_text(const MinisignKeyId& key_id);

// A public key file ("untrusted comment: ..." and the key line) or the key line alone.
MinisignKey parse_minisign_key(std::string_view text);
// A ".minisig" file: untrusted comment, signature line, trusted comment, global signature.
MinisignSignature parse_minisign_signature(std::string_view text);

// What verifying a signature under the key of its key id found.
enum class MinisignVerdict {
    good,
    signature_mismatch,  // the file (or the signature) was altered, or another key of the same id signed
    comment_mismatch,    // the signature holds, but the trusted comment was altered
};
MinisignVerdict verify_minisign(const MinisignSignature& signature, const MinisignKey& key,
                                std::span<const uint8_t> data);

// Key and signature files are a few hundred bytes; minisign's longest comments keep a
// signature file under 10 KB. A larger file is refused after this many bytes at most.
inline constexpr size_t MAX_MINISIGN_FILE_SIZE = 16384;

// A key or signature file that could not be read, with why.
class MinisignFileError : public std::runtime_error {
public:
    MinisignFileError(const std::string& text, bool missing) : std::runtime_error(text), missing(missing) {}
    bool missing;  // there is no such file
};

// The whole text of the key or signature file at `path`: a file larger than
// MAX_MINISIGN_FILE_SIZE is refused by its size, or after that many bytes where it states none.
std::string read_minisign_file(const std::string& path);

}  // namespace flasher
