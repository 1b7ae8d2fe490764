/*
 * Decides whether a release package may be flashed, by checking its minisign signature against the
 * trusted publisher keys. The package is first read whole into memory, then the signature is
 * located, read or fetched, parsed, matched to a trusted key by its id and verified over those
 * same bytes. Problems along that path surface as SignatureRefused, which is reported to the
 * observer and passed on to the caller. The verdict covers just the bytes handed in, so the caller
 * must flash that buffer and not read the source again.
 */
#include "flasher/package_signature.hpp"

#include <fmt/format.h>

#include <iterator>

#include "flasher/package.hpp"
#include "platform/http.hpp"
#include "platform/output.hpp"
#include "platform/visible_text.hpp"

namespace flasher {
namespace {

// Signatures are small: a server that sends nothing for this long has none to give.
const platform::HttpOptions SIGNATURE_HTTP_OPTIONS{10.0, 10.0};

std::string fetch_signature(const std::string& url) {
    std::string text;
    bool too_large = false;
    try {
        platform::http_get(url, [&](std::span<const uint8_t> chunk) {
            // One byte past the bound is enough to know: the transfer stops there.
            const size_t room = MAX_MINISIGN_FILE_SIZE + 1 - text.size();
            // Keeps at most one byte beyond the bound: with the text already at the bound, room is
            // 1, so a chunk of 500 bytes adds a single byte and sets too_large.
            text.append(chunk.begin(), chunk.begin() + static_cast<long>(std::min(room, chunk.size())));
            too_large = text.size() > MAX_MINISIGN_FILE_SIZE;
            return !too_large;
        }, SIGNATURE_HTTP_OPTIONS);
    } catch (const platform::HttpStatusError& e) {
        // These two statuses say that nothing is there, so the message says the signature is
        // absent; others, such as 500, leave open whether one exists.
        if (e.status() == 404 || e.status() == 410) {
            throw SignatureRefused(fmt::format("there is no signature at '{}' (HTTP error: {})", url, e.what()));
        }
        throw SignatureRefused(fmt::format("the signature '{}' could not be fetched (HTTP error: {})", url, e.what()));
    } catch (const platform::HttpError& e) {
        throw SignatureRefused(fmt::format("the signature '{}' could not be fetched: {}", url, e.what()));
    }
    // A stopped transfer leaves a cut-off text, which must not reach the parser.
    if (too_large) {
        throw SignatureRefused(fmt::format("the signature '{}' is larger than {} bytes: it is not a minisign signature",
                                           url, MAX_MINISIGN_FILE_SIZE));
    }
    return text;
}

// A trusted comment as shown on one line: tabs (minisign's own comments hold them) become
// spaces, other control characters are written out.
std::string shown_comment(const std::string& comment) {
    std::string text = comment;
    for (char& c : text) {
        if (c == '\t') c = ' ';
    }
    return platform::visible_text(text);
}

}  // namespace

std::string SignatureCheck::line() const { return fmt::format("Signed: {} (key id {})", trusted_comment, key_id); }

bool requires_signature(const FlasherOptions& options) {
    return options.trusted_keys && !options.trusted_keys->empty();
}

std::optional<SignatureLocation> signature_location(const PackageSource& package,
                                                    const std::optional<std::string>& signature_url) {
    // A given URL wins over the package's own location, and is the one way a package held in
    // memory can have a signature.
    if (signature_url) return SignatureLocation{*signature_url, true};
    // Beside the package, and found the way the package was: a URL fetched, a path read.
    if (const auto* text = std::get_if<std::string>(&package)) return SignatureLocation{*text + SIGNATURE_SUFFIX, is_url(*text)};
    return std::nullopt;
}

std::string read_signature(const SignatureLocation& location) {
    if (location.fetched) return fetch_signature(location.where);
    try {
        return read_minisign_file(location.where);
    } catch (const MinisignFileError& e) {
        if (e.missing) throw SignatureRefused(fmt::format("there is no signature file '{}'", location.where));
        throw SignatureRefused(fmt::format("the signature file '{}' cannot be read: {}", location.where, e.what()));
    }
}

SignatureCheck verify_package_signature(std::span<const uint8_t> package, const std::string& signature_text,
                                        const std::string& location, const TrustedKeys& keys) {
    MinisignSignature signature;
    try {
        signature = parse_minisign_signature(signature_text);
    } catch (const MinisignFormatError& e) {
        throw SignatureRefused(fmt::format("'{}' is not a minisign signature: {}", location, e.what()));
    }
    // The key id is just what the signature file claims; it picks the key, and the proof comes
    // from verify_minisign below.
    const TrustedKey* key = keys.find(signature.key_id);
    if (!key) {
        throw SignatureRefused(fmt::format("the package is signed with key id {}, which is not a trusted key",
                                           key_id_text(signature.key_id)));
    }
    // Leaving this switch means success, so a new verdict that refuses needs its own case that
    // throws.
    switch (verify_minisign(signature, key->key, package)) {
        case MinisignVerdict::signature_mismatch:
            throw SignatureRefused(fmt::format(
                "the signature does not match the package (key id {}): the package or its signature was altered",
                key_id_text(signature.key_id)));
        case MinisignVerdict::comment_mismatch:
            throw SignatureRefused("the trusted comment does not match its signature: the signature file was altered");
        case MinisignVerdict::good: break;
    }
    return {shown_comment(signature.trusted_comment), key_id_text(signature.key_id)};
}

// Call this when requires_signature is true, since trusted_keys is dereferenced here without a
// test.
SignatureCheck check_package_signature(std::span<const uint8_t> package, const FlasherOptions& options) {
    try {
        const std::optional<SignatureLocation> location = signature_location(options.package, options.signature_url);
        if (!location) throw SignatureRefused("no signature was given for the package held in memory");
        if (location->fetched) say("Getting signature: {}", location->where);
        SignatureCheck check = verify_package_signature(package, read_signature(*location), location->where,
                                                        *options.trusted_keys);
        say("{}", check.line());
        if (options.observer) options.observer->signature_checked(true, check.trusted_comment, check.key_id);
        return check;
    } catch (const SignatureRefused& refused) {
        // The observer hears of the refusal with an empty key id, then the same exception goes on
        // to stop the run.
        if (options.observer) options.observer->signature_checked(false, refused.problem, "");
        throw;
    }
}

platform::Bytes read_package_bytes(const PackageSource& source) {
    if (const auto* text = std::get_if<std::string>(&source)) {
        return is_url(*text) ? fetch_package(*text) : read_package_file(*text);
    }
    // Rewinds the caller's own stream, which is left at its end afterwards.
    auto stream = open_downloadable_binary(source);
    platform::Bytes bytes;
    char buffer[65536];
    // A short last read fails yet still delivers data, hence the gcount test: 70000 bytes arrive
    // as 65536, then 4464 with the stream failed, then 0, which ends the loop.
    while (stream->read(buffer, sizeof buffer) || stream->gcount() > 0) {
        // Tested before the insert, so the buffer never grows past the limit; a package of exactly
        // MAX_PACKAGE_SIZE bytes is accepted.
        if (bytes.size() + static_cast<uint64_t>(stream->gcount()) > MAX_PACKAGE_SIZE) throw package_too_large(MAX_PACKAGE_SIZE);
        bytes.insert(bytes.end(), buffer, buffer + stream->gcount());
    }
    return bytes;
}

}  // namespace flasher
