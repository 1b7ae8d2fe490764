#include "catalog/records.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>

#include "platform/json.hpp"
#include "platform/output.hpp"
#include "platform/visible_text.hpp"

namespace catalog {
namespace {

using nlohmann::json;

class EntryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A field value as text: strings as written, integers as decimal digits, anything else
// as its JSON rendering.
std::string as_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::string optional_text(const json& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? std::string() : as_text(*it);
}

// Text that is shown (names, versions, dates): the catalog's control characters are written
// out, so that it cannot colour the console or write lines of its own. A description may
// run over several lines.
std::string shown(std::string text) { return platform::visible_text(text); }
std::string shown_description(std::string text) { return platform::visible_text(text, "\n\t"); }

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Parses `document` and turns each element of its array under `key` with `convert`.
template <typename Record, typename Convert>
std::vector<Record> load_list(std::string_view document, const char* key, Convert convert) {
    json root;
    try {
        // Documents come from the network: deep nesting is refused while parsing.
        root = platform::parse_json(document);
    } catch (const std::exception& e) {
        say("JSON error: {}", e.what());
        return {};
    }
    try {
        if (!root.is_object()) throw std::runtime_error("document is not a JSON object but " + std::string(root.type_name()));
        auto it = root.find(key);
        if (it == root.end()) return {};
        if (!it->is_array())
            throw std::runtime_error(fmt::format("\"{}\" is not an array but {}", key, it->type_name()));
        std::vector<Record> records;
        for (const json& entry : *it) {
            if (auto record = convert(entry)) records.push_back(std::move(*record));
        }
        return records;
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        return {};
    }
}

}  // namespace

std::optional<VarnixPlatform> VarnixPlatform::as_platform(const json& entry) {
    try {
        if (!entry.is_object()) throw EntryError("platform entry is not a JSON object but " + std::string(entry.type_name()));
        if (!entry.contains("name") || !entry.contains("url")) {
            say("Missing mandatory key(s) for platform entry, platform entry skipped.");
            return std::nullopt;
        }
        VarnixPlatform platform;
        platform.name = shown(as_text(entry.at("name")));
        platform.url = as_text(entry.at("url"));
        platform.description = shown_description(optional_text(entry, "description"));
        if (auto build = entry.find("build"); build != entry.end()) {
            if (!build->is_string()) throw EntryError("platform \"build\" is not text but " + std::string(build->type_name()));
            platform.build = shown(upper(build->get<std::string>()));
        }
        return platform;
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        return std::nullopt;
    }
}

std::vector<VarnixPlatform> VarnixPlatform::loads(std::string_view document) {
    return load_list<VarnixPlatform>(document, "platforms", [](const json& entry) { return as_platform(entry); });
}

std::optional<VarnixRelease> VarnixRelease::as_release(const json& entry, const std::string& platform_build,
                                                       const std::string& platform_name) {
    try {
        if (!entry.is_object()) throw EntryError("release entry is not a JSON object but " + std::string(entry.type_name()));
        if (!entry.contains("version") || !entry.contains("url") || !entry.contains("sha256")) return std::nullopt;
        VarnixRelease release;
        release.version = shown(as_text(entry.at("version")));
        release.url = as_text(entry.at("url"));
        release.sha256 = shown(as_text(entry.at("sha256")));
        release.platform_build = platform_build;
        release.platform_name = platform_name;
        release.version_date = shown(optional_text(entry, "version_date"));
        release.build_date = shown(optional_text(entry, "build_date"));
        release.description = shown_description(optional_text(entry, "description"));
        return release;
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        return std::nullopt;
    }
}

std::vector<VarnixRelease> VarnixRelease::loads(std::string_view document, const std::string& platform_build,
                                                const std::string& platform_name) {
    return load_list<VarnixRelease>(document, "releases", [&](const json& entry) {
        return as_release(entry, platform_build, platform_name);
    });
}

std::string VarnixRelease::info_text() const {
    return fmt::format("Platform: {}\nVersion: {}\nVersion Date/Time: {}\nBuild Date/Time: {}\nDescription: {}\n",
                       platform_name, version, version_date, build_date, description);
}

}  // namespace catalog
