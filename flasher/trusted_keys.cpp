/*
 * Gathers the trusted minisign public keys and keeps the user's own key files. load_trusted_keys
 * reads the arguments first and then each directory into one TrustedKeys; that order decides which
 * origin a repeated key keeps and which key find returns. key_in_file turns file and format errors
 * into QuorvinflasherError: add_keys_from_dir lets it end the load, while stored_keys keeps its
 * message beside the file.
 */
#include "flasher/trusted_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "flasher/errors.hpp"
#include "platform/codec.hpp"

namespace flasher {
namespace fs = std::filesystem;

namespace {

// The key file's text for `key`, as minisign writes it.
std::string key_file_text(const MinisignKey& key) {
    // The base64 line holds 'E' and 'd', then the key id, then the public key, in that order.
    std::vector<uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
    bytes.insert(bytes.end(), key.public_key.begin(), key.public_key.end());
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(key.key_id),
                       platform::base64_encode(bytes));
}

// `text` as a key, or nothing when it is not one.
std::optional<MinisignKey> key_in_text(const std::string& text) {
    try {
        return parse_minisign_key(text);
    } catch (const MinisignFormatError&) {
        // Not an error here: the callers go on to try the text as a file path.
        return std::nullopt;
    }
}

MinisignKey key_in_file(const std::string& path) {
    try {
        return parse_minisign_key(read_minisign_file(path));
    } catch (const MinisignFileError& e) {
        throw QuorvinflasherError(fmt::format("Cannot read the key file '{}': {}", path, e.what()));
    } catch (const MinisignFormatError& e) {
        throw QuorvinflasherError(fmt::format("'{}' is not a minisign public key: {}", path, e.what()));
    }
}

}  // namespace

std::string user_trusted_keys_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is passed over for HOME: "conf" with HOME=/home/a gives
    // /home/a/.config/quorvinflasher/trusted-keys.
    if (config && *config == '/') return (fs::path(config) / "quorvinflasher" / "trusted-keys").string();
    const char* home = std::getenv("HOME");
    if (home && *home) return (fs::path(home) / ".config" / "quorvinflasher" / "trusted-keys").string();
    return "";
}

void TrustedKeys::add(const MinisignKey& key, const std::string& origin) {
    // Compares the whole key, not only its id: two different keys with one id are both held. A
    // repeated key keeps its first origin.
    if (std::any_of(keys_.begin(), keys_.end(), [&](const TrustedKey& held) { return held.key == key; })) return;
    keys_.push_back({key, origin});
}

const TrustedKey* TrustedKeys::find(const MinisignKeyId& key_id) const {
    auto it = std::find_if(keys_.begin(), keys_.end(), [&](const TrustedKey& held) { return held.key.key_id == key_id; });
    // The pointer is into keys_, so a later add may leave it dangling.
    return it == keys_.end() ? nullptr : &*it;
}

MinisignKey read_trust_key_argument(const std::string& argument) {
    // Tried as key text before the disk is looked at, so an argument that parses as a key is never
    // taken for a file name.
    if (auto key = key_in_text(argument)) return *key;
    std::error_code error;
    if (!fs::exists(argument, error)) {
        throw QuorvinflasherError(fmt::format(
            "--trust-key '{}': neither a minisign public key nor a key file that exists", argument));
    }
    return key_in_file(argument);
}

void add_keys_from_dir(TrustedKeys& keys, const std::string& dir) {
    std::error_code error;
    if (dir.empty() || !fs::is_directory(dir, error)) return;
    std::vector<std::string> files;
    fs::directory_iterator it(dir, error);
    if (error) throw QuorvinflasherError(fmt::format("Cannot read the key directory '{}': {}", dir, error.message()));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        // store_user_key writes its temporary file under a leading dot, so a half-written key is
        // left out here.
        if (it->path().filename().string().starts_with(".")) continue;
        files.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting fixes the order of the keys and which bad file is
    // reported first.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) keys.add(key_in_file(file), file);
}

TrustedKeys load_trusted_keys(const std::vector<std::string>& arguments, const std::vector<std::string>& dirs) {
    TrustedKeys keys;
    for (const std::string& argument : arguments) keys.add(read_trust_key_argument(argument), "--trust-key");
    for (const std::string& dir : dirs) add_keys_from_dir(keys, dir);
    return keys;
}

std::vector<std::string> trusted_key_dirs() { return {SYSTEM_TRUSTED_KEYS_DIR, user_trusted_keys_dir()}; }

std::vector<StoredKey> stored_keys(const std::string& dir) {
    std::vector<StoredKey> stored;
    std::error_code error;
    if (dir.empty() || !fs::is_directory(dir, error)) return stored;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(".")) continue;
        StoredKey entry{it->path().string(), std::nullopt, ""};
        try {
            // One bad file does not hide the others: its message goes into `problem` and its key
            // stays absent.
            entry.key = key_in_file(entry.path);
        } catch (const QuorvinflasherError& e) {
            entry.problem = e.what();
        }
        stored.push_back(std::move(entry));
    }
    std::sort(stored.begin(), stored.end(), [](const StoredKey& a, const StoredKey& b) { return a.path < b.path; });
    return stored;
}

MinisignKey store_user_key(const std::string& file_or_text, const std::string& dir) {
    if (dir.empty()) throw QuorvinflasherError("There is no configuration directory to keep the key in (HOME is not set)");
    std::optional<MinisignKey> key = key_in_text(file_or_text);
    if (!key) {
        std::error_code error;
        if (!fs::exists(file_or_text, error)) {
            throw QuorvinflasherError("This is neither a minisign public key nor the name of a key file");
        }
        key = key_in_file(file_or_text);
    }
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) throw QuorvinflasherError(fmt::format("Cannot make the key directory '{}': {}", dir, error.message()));
    // Written beside its place and then renamed: a key file is whole or absent.
    const fs::path target = fs::path(dir) / (key_id_text(key->key_id) + ".pub");
    // In the target's own directory, so that the rename stays within one file system; the leading
    // dot hides it from both directory readers above.
    const fs::path temporary = fs::path(dir) / ("." + key_id_text(key->key_id) + ".pub.new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << key_file_text(*key);
        // Closed before the check, so that a failure to flush buffered data is seen too.
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            throw QuorvinflasherError(fmt::format("Cannot write the key file '{}'", temporary.string()));
        }
    }
    fs::rename(temporary, target, error);
    if (error) {
        // A separate code, since the removal would otherwise overwrite the rename's error before
        // the message uses it.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw QuorvinflasherError(fmt::format("Cannot write the key file '{}': {}", target.string(), error.message()));
    }
    return *key;
}

void remove_user_key(const std::string& path) {
    std::error_code error;
    // remove returns false without an error when the file is already gone; that counts as removed.
    if (!fs::remove(path, error) && error) {
        throw QuorvinflasherError(fmt::format("Cannot remove the key file '{}': {}", path, error.message()));
    }
}

}  // namespace flasher
