/*
 * Reads minisign key and signature files, parses their text and verifies signatures. Text from
 * read_minisign_file goes to one of the two parsers, which split it into lines and decode base64
 * of an exact size into fixed arrays; verify_minisign then takes both results with the signed
 * data. Unreadable files and malformed text throw, whereas a signature that does not hold is an
 * ordinary return value. The caller pairs key and signature by key id, as verification does not
 * compare the ids.
 */
#include "flasher/minisign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "platform/codec.hpp"

namespace flasher {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// minisign's own bounds on its comments.
constexpr size_t MAX_UNTRUSTED_COMMENT = 1024 + UNTRUSTED_PREFIX.size();
constexpr size_t MAX_TRUSTED_COMMENT = 8192;

// Algorithm, key id and key make 42 bytes, which is 56 base64 characters without padding.
constexpr size_t KEY_BYTES = 2 + 8 + 32;
// Algorithm, key id and signature make 74 bytes, which is 100 base64 characters, the last one
// padding.
constexpr size_t SIGNATURE_BYTES = 2 + 8 + 64;

// The lines of `text`, each without its line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final line feed adds no
    // empty line: "a\n" gives just "a".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Exactly `size` bytes in standard base64 with its padding, nothing else on the line.
std::vector<uint8_t> decode_exact(std::string_view line, size_t size, const char* what) {
    // Base64 turns each started group of three bytes into four characters: 64 bytes need 22
    // groups, so 88 characters, of which two are padding.
    const size_t length = (size + 2) / 3 * 4;
    const size_t padding = (3 - size % 3) % 3;
    // The length is compared first, so the iterators below cannot step back past the start of a
    // short line.
    const bool well_formed =
        line.size() == length &&
        std::all_of(line.begin(), line.end() - static_cast<long>(padding), is_base64_char) &&
        std::all_of(line.end() - static_cast<long>(padding), line.end(), [](char c) { return c == '='; });
    if (!well_formed) {
        throw MinisignFormatError(fmt::format("the {} is not {} characters of base64 ({} bytes)", what, length, size));
    }
    std::vector<uint8_t> bytes;
    try {
        bytes = platform::base64_decode(line);
    } catch (const platform::CodecError&) {
    }
    // A decoder failure leaves the vector empty, so this one test covers both that and a wrong
    // size.
    if (bytes.size() != size) throw MinisignFormatError(fmt::format("the {} is not valid base64", what));
    return bytes;
}

// Copies without a bounds check: callers must have fixed the size through decode_exact. The
// furthest reads end exactly at the 42 or 74 bytes decoded.
template <size_t N>
std::array<uint8_t, N> take(const std::vector<uint8_t>& bytes, size_t at) {
    std::array<uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data() + at, N);
    return out;
}

}  // namespace

std::string key_id_text(const MinisignKeyId& key_id) {
    std::string text;
    // Goes from the last byte to the first, so the bytes 01 02 to 08 read "0807060504030201".
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) text += fmt::format("{:02X}", *it);
    return text;
}

MinisignKey parse_minisign_key(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : lines_of(text)) {
        // Blank lines are ignored anywhere in a key, unlike in a signature, whose lines are taken
        // by position.
        if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
    }
    // Matches without the space after the colon, so an empty comment whose trailing space was lost
    // is still recognised. Only a first line can be the comment.
    if (!lines.empty() && lines.front().starts_with("untrusted comment:")) lines.erase(lines.begin());
    if (lines.size() != 1) {
        throw MinisignFormatError(lines.empty() ? "there is no key line"
                                                : "a public key file holds one comment line and one key line");
    }
    std::vector<uint8_t> bytes = decode_exact(lines.front(), KEY_BYTES, "key line");
    // Keys carry "Ed" even when their signatures say "ED": prehashing belongs to the signature,
    // not the key.
    if (bytes[0] != 'E' || bytes[1] != 'd') {
        throw MinisignFormatError("the key is not an Ed25519 key (its algorithm is not \"Ed\")");
    }
    MinisignKey key;
    key.key_id = take<8>(bytes, 2);
    key.public_key = take<32>(bytes, 10);
    return key;
}

MinisignSignature parse_minisign_signature(std::string_view text) {
    std::vector<std::string_view> lines = lines_of(text);
    // Nothing but empty lines may follow the four lines.
    while (lines.size() > 4 && lines.back().empty()) lines.pop_back();
    // Tested before the line count, so unrelated text is reported by its first line and not as a
    // signature lacking lines.
    if (lines.empty() || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
        throw MinisignFormatError("its first line does not begin with \"untrusted comment: \"");
    }
    if (lines.size() < 4) throw MinisignFormatError(fmt::format("it has {} of its 4 lines", lines.size()));
    if (lines.size() > 4) throw MinisignFormatError("text follows its 4 lines");
    if (lines[0].size() > MAX_UNTRUSTED_COMMENT) throw MinisignFormatError("its untrusted comment is too long");
    std::vector<uint8_t> bytes = decode_exact(lines[1], SIGNATURE_BYTES, "signature line");
    MinisignSignature signature;
    if (bytes[0] == 'E' && bytes[1] == 'D') {
        signature.prehashed = true;
    } else if (bytes[0] == 'E' && bytes[1] == 'd') {
        signature.prehashed = false;
    } else {
        throw MinisignFormatError("its signature algorithm is neither \"ED\" nor \"Ed\"");
    }
    signature.key_id = take<8>(bytes, 2);
    signature.signature = take<64>(bytes, 10);
    if (!lines[2].starts_with(TRUSTED_PREFIX)) {
        throw MinisignFormatError("its third line does not begin with \"trusted comment: \"");
    }
    // Kept byte for byte, because the global signature covers it; trimming spaces here would make
    // verification fail.
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    if (signature.trusted_comment.size() > MAX_TRUSTED_COMMENT) throw MinisignFormatError("its trusted comment is too long");
    // This line holds the bare 64 bytes, with no algorithm or key id in front, hence offset 0.
    signature.global_signature = take<64>(decode_exact(lines[3], 64, "global signature line"), 0);
    return signature;
}

MinisignVerdict verify_minisign(const MinisignSignature& signature, const MinisignKey& key,
                                std::span<const uint8_t> data) {
    bool good;
    if (signature.prehashed) {
        const platform::Blake2b512Digest digest = platform::blake2b512(data);
        good = platform::ed25519_verify(key.public_key, digest, signature.signature);
    } else {
        good = platform::ed25519_verify(key.public_key, data, signature.signature);
    }
    // The comment is not looked at when the data's own signature fails, so comment_mismatch
    // implies that the data verified.
    if (!good) return MinisignVerdict::signature_mismatch;
    // The signed message is the 64 signature bytes, without algorithm and key id, followed by the
    // comment: a 20-byte comment makes 84 bytes. This ties the comment to this one signature.
    std::vector<uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!platform::ed25519_verify(key.public_key, signed_comment, signature.global_signature)) {
        return MinisignVerdict::comment_mismatch;
    }
    return MinisignVerdict::good;
}


std::string read_minisign_file(const std::string& path) {
    auto failure = [&](int error) {
        return MinisignFileError(fmt::format("[Errno {}] {}", error, std::strerror(error)), error == ENOENT);
    };
    auto too_large = [] {
        return MinisignFileError(
            fmt::format("it is larger than {} bytes, too large for a minisign file", MAX_MINISIGN_FILE_SIZE), false);
    };
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw failure(errno);
    struct stat info {};
    if (::fstat(::fileno(file), &info) == 0) {
        // On Linux fopen can open a directory for reading and only the read fails, so it is turned
        // away here.
        if (S_ISDIR(info.st_mode)) {
            std::fclose(file);
            throw failure(EISDIR);
        }
        // A file of exactly 16384 bytes is accepted.
        if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > MAX_MINISIGN_FILE_SIZE) {
            std::fclose(file);
            throw too_large();
        }
    }
    // A pipe or device states no size: at most one byte past the bound is read.
    std::string text(MAX_MINISIGN_FILE_SIZE + 1, '\0');
    size_t got = 0;
    // A pipe may deliver its data in pieces, so reading goes on until nothing more comes or the
    // buffer is full.
    while (got < text.size()) {
        size_t n = std::fread(text.data() + got, 1, text.size() - got, file);
        if (n == 0) break;
        got += n;
    }
    // Taken before fclose, which may overwrite errno.
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error) throw failure(error);
    // Only the extra byte in the buffer can bring the count above the bound, which shows that the
    // input was longer.
    if (got > MAX_MINISIGN_FILE_SIZE) throw too_large();
    text.resize(got);
    return text;
}

}  // namespace flasher
