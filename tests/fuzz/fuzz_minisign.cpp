// Publisher signatures: any text as a minisign public key and as a ".minisig" file, and
// what parses verified against a package under a trusted key.
#include <cstdlib>
#include <string>

#include "flasher/errors.hpp"
#include "flasher/minisign.hpp"
#include "flasher/package_signature.hpp"
#include "flasher/trusted_keys.hpp"

namespace {

// tests/flasher/signatures/publisher.pub, whose key signed the seeds.
const char* const PUBLISHER = "RWTKU0cjIEulZCIFMiF6y1dAgpajQ18w7EtYUNUE2P1wtVyHH8Xn9WEl";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const flasher::MinisignKey key = flasher::parse_minisign_key(text);
        if (flasher::key_id_text(key.key_id).size() != 16) std::abort();
    } catch (const flasher::MinisignFormatError&) {
    }

    static const flasher::TrustedKeys keys = [] {
        flasher::TrustedKeys k;
        k.add(flasher::parse_minisign_key(PUBLISHER), "publisher");
        return k;
    }();
    // The package: whatever follows the fourth line, so that a seed can carry a signed file.
    size_t end = 0;
    for (int line = 0; line < 4 && end != std::string::npos; ++line) {
        end = text.find('\n', end);
        if (end != std::string::npos) ++end;
    }
    const std::string signature = end == std::string::npos ? text : text.substr(0, end);
    const std::string package = end == std::string::npos ? std::string() : text.substr(end);
    try {
        const flasher::MinisignSignature parsed = flasher::parse_minisign_signature(signature);
        if (parsed.trusted_comment.size() > 8192) std::abort();
        const flasher::SignatureCheck check = flasher::verify_package_signature(
            std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()), signature, "fuzz", keys);
        // Only the publisher's key can have signed what verified.
        if (check.key_id != "64A54B20234753CA") std::abort();
    } catch (const flasher::MinisignFormatError&) {
    } catch (const flasher::SignatureRefused&) {
    }
    return 0;
}
