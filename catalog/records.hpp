// The catalog's two documents: the platform list and a platform's release list.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

// What a reader could not use, for a window that says so in words. The messages are
// written all the same.
struct LoadProblems {
    std::string document;  // why the document gave no records at all; "" when it was read
    size_t skipped = 0;    // entries left out
};

// One hardware platform of the Varnix family.
struct VarnixPlatform {
    std::string name;
    std::string url;          // its release list, relative to the platform list's URL
    std::string description;
    std::string build;        // build code, upper case

    // One entry of the "platforms" array; nothing (with a message) when it is skipped.
    static std::optional<VarnixPlatform> as_platform(const nlohmann::json& entry);
    // A whole platform list document. Never fails: problems are written as messages.
    static std::vector<VarnixPlatform> loads(std::string_view document, LoadProblems* problems = nullptr);

    bool operator==(const VarnixPlatform&) const = default;
};

// One firmware release of one platform.
struct VarnixRelease {
    std::string version;
    std::string url;          // the release package, relative to the release list's URL
    std::string sha256;       // hexadecimal, either case
    std::string platform_build;
    std::string platform_name;
    std::string version_date;
    std::string build_date;
    std::string description;
    // The package's minisign signature, relative to the release list's URL; "" when the
    // catalog names none (it is then the package's URL with ".minisig" appended).
    std::string signature_url;

    // One entry of the "releases" array; nothing when it is skipped.
    static std::optional<VarnixRelease> as_release(const nlohmann::json& entry, const std::string& platform_build,
                                                   const std::string& platform_name);
    // A whole release list document. Never fails: problems are written as messages.
    static std::vector<VarnixRelease> loads(std::string_view document, const std::string& platform_build = "",
                                            const std::string& platform_name = "", LoadProblems* problems = nullptr);

    // The five-line description shown in the window.
    std::string info_text() const;

    bool operator==(const VarnixRelease&) const = default;
};

}  // namespace catalog
