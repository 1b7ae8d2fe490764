// A release package's publisher signature: found beside the package, fetched, and verified
// before the board is touched. Only when publisher keys are trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "flasher/errors.hpp"
#include "flasher/options.hpp"
#include "flasher/trusted_keys.hpp"
#include "platform/codec.hpp"

namespace flasher {

// Where a signature file sits beside its package.
inline constexpr const char* SIGNATURE_SUFFIX = ".minisig";

// A package that is not flashed because of its signature. The message names the problem.
class SignatureRefused : public QuorvinflasherError {
public:
    explicit SignatureRefused(const std::string& problem)
        : QuorvinflasherError("Signature check failed: " + problem + ". The board was not touched."), problem(problem) {}
    std::string problem;
};

// A signature that verified.
struct SignatureCheck {
    std::string trusted_comment;  // made safe to show
    std::string key_id;           // 16 hexadecimal digits
    // "Signed: <trusted comment> (key id XXXXXXXXXXXXXXXX)"
    std::string line() const;
};

// True when the run must verify its package: at least one key is trusted.
bool requires_signature(const FlasherOptions& options);

// Where a signature is: a file, or a URL to fetch.
struct SignatureLocation {
    std::string where;
    bool fetched = false;
    bool operator==(const SignatureLocation&) const = default;
};

// Where the package's signature is: the signature URL when one is given (the catalog's, or
// beside the window's download), else the package's file name or URL with ".minisig"
// appended; nothing for a package held in memory.
std::optional<SignatureLocation> signature_location(const PackageSource& package,
                                                    const std::optional<std::string>& signature_url);

// The signature file's text, read or fetched; SignatureRefused when it is missing, cannot
// be fetched, or is larger than MAX_MINISIGN_FILE_SIZE (not more is read).
std::string read_signature(const SignatureLocation& location);

// Verifies `package` against `signature_text` (from `location`) under `keys`.
SignatureCheck verify_package_signature(std::span<const uint8_t> package, const std::string& signature_text,
                                        const std::string& location, const TrustedKeys& keys);

// The whole check of a run: finds and reads the signature, verifies the package's bytes,
// writes "Signed: ..." and tells the observer. SignatureRefused otherwise.
SignatureCheck check_package_signature(std::span<const uint8_t> package, const FlasherOptions& options);

// The package's whole bytes from its source: a file read, a URL downloaded, a stream taken.
platform::Bytes read_package_bytes(const PackageSource& source);

}  // namespace flasher
