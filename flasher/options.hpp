// The options of one run, and the package source it names.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "flasher/const.hpp"
#include "flasher/run_observer.hpp"

namespace flasher {

class SharedCompression;
class TrustedKeys;

// A package: a file path or URL, or a byte stream held in memory (the window's downloads).
using PackageSource = std::variant<std::string, std::shared_ptr<std::istream>>;

struct FlasherOptions {
    std::optional<std::string> port;  // absent: choose automatically
    int upload_baud_rate = DEFAULT_UPLOAD_BAUD_RATE;
    bool no_erase = false;
    bool show_logs = false;
    PackageSource package;
    std::shared_ptr<RunObserver> observer;  // optional
    // The whole flash is saved to this file before anything is erased or written.
    std::optional<std::string> backup;
    // A whole-flash image written back in place of a package (the package is then not read).
    std::optional<std::string> restore;
    // Several boards in one run: every -p after the first, every USB adapter, boards as they
    // are plugged in, and a record of every board.
    std::vector<std::string> more_ports;
    bool all_ports = false;
    bool watch = false;
    std::vector<std::string> watch_globs;
    std::optional<std::string> report;
    // Set by a run with several boards: the images are compressed once for all of them.
    std::shared_ptr<SharedCompression> shared_compression;
    // Publisher keys given with --trust-key (key files or key lines), read into
    // `trusted_keys` with the installed keys when the run starts.
    std::vector<std::string> trust_key_arguments;
    // When at least one key is trusted, the package is flashed only when its minisign
    // signature verifies under one of them; empty or absent: no signature is looked at.
    std::shared_ptr<const TrustedKeys> trusted_keys;
    // Where the package's signature is, when not beside the package (the catalog names it).
    std::optional<std::string> signature_url;
};

// Name=value settings for run_quorvinflasher_settings; an absent field takes its default.
// The package has no default.
struct FlasherSettings {
    std::optional<std::string> port;
    std::optional<int> upload_baud_rate;
    std::optional<bool> no_erase;
    std::optional<bool> show_logs;
    PackageSource package;
    std::shared_ptr<RunObserver> observer;  // optional
    std::optional<std::string> backup;
    std::optional<std::string> restore;
    std::shared_ptr<const TrustedKeys> trusted_keys;
    std::optional<std::string> signature_url;
};

}  // namespace flasher
