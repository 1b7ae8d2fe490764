/*
 * Turns the catalog's JSON documents into platform and release records. Both `loads` functions
 * hand `load_list` a converter for one entry; it parses the document, walks the array and keeps
 * the entries that convert. Trouble is contained at two levels: a bad entry is skipped and
 * counted, while a bad document gives an empty list and a reason in LoadProblems. Text meant for
 * display is made visible on the way in, but URLs are stored as written.
 */
#include "catalog/records.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <initializer_list>
#include <stdexcept>

#include "platform/json.hpp"
#include "platform/output.hpp"
#include "platform/visible_text.hpp"

namespace catalog {
namespace {

using nlohmann::json;

// Thrown and caught within one entry's conversion, so it costs that entry and not the list.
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

// Text fields take JSON strings and integers; "" for any other value.
const char* wrong_type(const json& value) {
    // An integer counts as text, so a version of 3 is read like "3", while 1.5 is refused as a
    // fractional number.
    if (value.is_string() || value.is_number_integer()) return "";
    if (value.is_number()) return "a fractional number";
    if (value.is_boolean()) return "true or false";
    if (value.is_null()) return "null";
    if (value.is_array()) return "a list";
    return "an object";
}

// An optional text field; a value of another type is left out with a note.
std::string optional_text(const json& entry, const char* key, const char* what, const std::string& name) {
    auto it = entry.find(key);
    // A missing key gives "" without a warning; only a value of the wrong type is reported.
    if (it == entry.end()) return std::string();
    if (const char* kind = wrong_type(*it); *kind) {
        say("Warning: {} '{}': \"{}\" is {}, not text; it is left out.", what, name, key, kind);
        return std::string();
    }
    return as_text(*it);
}

// The first mandatory field whose value is not text, noted once; true when there is one.
bool mandatory_wrongly_typed(const json& entry, std::initializer_list<const char*> keys, const char* what) {
    for (const char* key : keys) {
        // `at` throws for a missing key, so callers check with `contains` first.
        if (const char* kind = wrong_type(entry.at(key)); *kind) {
            say("Warning: {} entry skipped: \"{}\" is {}, not text.", what, key, kind);
            return true;
        }
    }
    return false;
}

// Text that is shown (names, versions, dates): the catalog's control characters are written
// out, so that it cannot colour the console or write lines of its own. A description may
// run over several lines.
std::string shown(std::string text) { return platform::visible_text(text); }
std::string shown_description(std::string text) { return platform::visible_text(text, "\n\t"); }

std::string upper(std::string text) {
    // std::toupper is undefined for negative values, which a plain char above 127 may be; hence
    // the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Parses `document` and turns each element of its array under `key` with `convert`.
template <typename Record, typename Convert>
std::vector<Record> load_list(std::string_view document, const char* key, Convert convert, LoadProblems* problems) {
    // Stands in when the caller wants no report, so the code below can write to `problems` without
    // testing it.
    LoadProblems unused;
    if (!problems) problems = &unused;
    *problems = LoadProblems{};
    json root;
    try {
        // Documents come from the network: deep nesting is refused while parsing.
        root = platform::parse_json(document);
    } catch (const std::exception& e) {
        // The parser's message quotes the bytes it stopped at.
        const std::string message = platform::visible_text(e.what());
        say("JSON error: {}", message);
        problems->document = "it is not valid JSON (" + message + ")";
        return {};
    }
    try {
        if (!root.is_object()) throw std::runtime_error("document is not a JSON object but " + std::string(root.type_name()));
        auto it = root.find(key);
        // A document without the key is an empty list and not a problem: `document` stays empty
        // and nothing is printed.
        if (it == root.end()) return {};
        if (!it->is_array())
            throw std::runtime_error(fmt::format("\"{}\" is not an array but {}", key, it->type_name()));
        std::vector<Record> records;
        for (const json& entry : *it) {
            if (auto record = convert(entry)) {
                records.push_back(std::move(*record));
            } else {
                // The converter returns nothing for an entry it refuses. Of five entries with two
                // refused, three are returned and `skipped` is 2.
                ++problems->skipped;
            }
        }
        return records;
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        problems->document = std::string("it is not a list of the expected form (") + e.what() + ")";
        // The whole list is given up, along with the records read so far, so a count of single
        // entries would no longer mean anything.
        problems->skipped = 0;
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
        if (mandatory_wrongly_typed(entry, {"name", "url"}, "platform")) return std::nullopt;
        VarnixPlatform platform;
        platform.name = shown(as_text(entry.at("name")));
        // Kept exactly as written, because writing out characters for display could change the
        // address.
        platform.url = as_text(entry.at("url"));
        // The name is converted before this, so a warning about the description quotes it in its
        // visible form.
        platform.description = shown_description(optional_text(entry, "description", "platform", platform.name));
        if (auto build = entry.find("build"); build != entry.end()) {
            // Stricter than the other text fields: an integer is refused too, and the whole entry
            // goes with it. A build of 32 drops the platform, "esp32" becomes "ESP32".
            if (!build->is_string()) throw EntryError("platform \"build\" is not text but " + std::string(build->type_name()));
            // Upper-casing comes first, so that it works on the catalog's text and not on what
            // visible_text writes for control characters.
            platform.build = shown(upper(build->get<std::string>()));
        }
        return platform;
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        return std::nullopt;
    }
}

std::vector<VarnixPlatform> VarnixPlatform::loads(std::string_view document, LoadProblems* problems) {
    return load_list<VarnixPlatform>(document, "platforms", [](const json& entry) { return as_platform(entry); },
                                     problems);
}

std::optional<VarnixRelease> VarnixRelease::as_release(const json& entry, const std::string& platform_build,
                                                       const std::string& platform_name) {
    try {
        if (!entry.is_object()) throw EntryError("release entry is not a JSON object but " + std::string(entry.type_name()));
        // Unlike a platform entry, a release without a mandatory key is dropped with no message;
        // it shows only in the `skipped` count.
        if (!entry.contains("version") || !entry.contains("url") || !entry.contains("sha256")) return std::nullopt;
        if (mandatory_wrongly_typed(entry, {"version", "url", "sha256"}, "release")) return std::nullopt;
        VarnixRelease release;
        release.version = shown(as_text(entry.at("version")));
        release.url = as_text(entry.at("url"));
        release.sha256 = shown(as_text(entry.at("sha256")));
        // Build and name come from the caller, not from the entry, and are stored unchanged, so
        // each release carries the platform it was loaded for.
        release.platform_build = platform_build;
        release.platform_name = platform_name;
        release.version_date = shown(optional_text(entry, "version_date", "release", release.version));
        release.build_date = shown(optional_text(entry, "build_date", "release", release.version));
        release.description = shown_description(optional_text(entry, "description", "release", release.version));
        // Left as written, like `url`; empty when the entry has none.
        release.signature_url = optional_text(entry, "signature_url", "release", release.version);
        return release;
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        return std::nullopt;
    }
}

std::vector<VarnixRelease> VarnixRelease::loads(std::string_view document, const std::string& platform_build,
                                                const std::string& platform_name, LoadProblems* problems) {
    return load_list<VarnixRelease>(
        document, "releases", [&](const json& entry) { return as_release(entry, platform_build, platform_name); },
        problems);
}

// Optional fields that were missing leave their label with nothing after it. The description comes
// last, as it may hold line breaks.
std::string VarnixRelease::info_text() const {
    return fmt::format("Platform: {}\nVersion: {}\nVersion Date/Time: {}\nBuild Date/Time: {}\nDescription: {}\n",
                       platform_name, version, version_date, build_date, description);
}

}  // namespace catalog
