// The publisher keys a package must be signed with: given on the command line, installed for
// every user of the machine, or added by the user in the window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flasher/minisign.hpp"

namespace flasher {

// The machine's keys: one minisign public key file each (the package installs it empty).
inline constexpr const char* SYSTEM_TRUSTED_KEYS_DIR = "/etc/quorvinflasher/trusted-keys";

// The user's keys: "$XDG_CONFIG_HOME/quorvinflasher/trusted-keys", or under "~/.config" when
// XDG_CONFIG_HOME is not set; "" when neither it nor HOME is set.
std::string user_trusted_keys_dir();

struct TrustedKey {
    MinisignKey key;
    std::string origin;  // the key file, or "--trust-key"
};

class TrustedKeys {
public:
    // A key already held (the same id and key) is not added twice.
    void add(const MinisignKey& key, const std::string& origin);
    const TrustedKey* find(const MinisignKeyId& key_id) const;
    bool empty() const { return keys_.empty(); }
    const std::vector<TrustedKey>& keys() const { return keys_; }

private:
    std::vector<TrustedKey> keys_;
};

// A --trust-key argument: the key's base64 line itself, or the path of a public key file.
// Failures are QuorvinflasherError naming the argument and the problem.
MinisignKey read_trust_key_argument(const std::string& argument);

// Every key file in `dir` (files whose names begin with "." are left out); nothing when the
// directory does not exist. A file that is not a minisign public key ends the run
// (QuorvinflasherError naming the file): a key meant to be trusted is never silently lost.
void add_keys_from_dir(TrustedKeys& keys, const std::string& dir);

// The keys of the --trust-key arguments and of the key directories, in that order.
TrustedKeys load_trusted_keys(const std::vector<std::string>& arguments, const std::vector<std::string>& dirs);
// The machine's and the user's key directories.
std::vector<std::string> trusted_key_dirs();

// The user's own keys (the window's list): the key files of `dir`, each read.
struct StoredKey {
    std::string path;
    std::optional<MinisignKey> key;  // absent when the file is not a key
    std::string problem;             // why not
};
std::vector<StoredKey> stored_keys(const std::string& dir);
// Stores the key of `file_or_text` (a key file's path, a key file's text or the key line)
// as "<KEY ID>.pub" in `dir`, made when missing; returns the key. A key already stored is
// stored again unchanged. Failures are QuorvinflasherError; nothing is written then.
MinisignKey store_user_key(const std::string& file_or_text, const std::string& dir);
// Removes the key file `path` from the user's keys.
void remove_user_key(const std::string& path);

}  // namespace flasher
