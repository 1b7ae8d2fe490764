/*
 * Works on URLs purely as text: it cuts them into components, joins them again and resolves a
 * relative reference against a base. resolve_url splits both texts, picks each component from one
 * or the other, cleans the path of dot segments and joins the result. Absent and empty components
 * stay distinct all the way, so a bare "?" survives. Nothing is percent-decoded, and only the
 * scheme's spelling is validated.
 */
#include "catalog/url.hpp"

#include <cctype>

namespace catalog {
namespace {

bool valid_scheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Everything of `path` up to and including its last "/", or nothing when it holds none.
std::string_view directory_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

std::string merge_paths(const UrlParts& base, std::string_view reference_path) {
    if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
    return std::string(directory_of(base.path)) + std::string(reference_path);
}

// Removes the last segment, and the "/" before it, from `output`.
void drop_last_segment(std::string& output) {
    auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
}

}  // namespace

// The cutting order matters. The fragment goes first because it may contain "?", then the query
// because it may contain ":" or "/"; only then can a colon be taken for the end of a scheme.
UrlParts split_url(std::string_view text) {
    UrlParts parts;
    auto hash = text.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    auto question = text.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    auto colon = text.find(':');
    // A colon after a slash belongs to the path: "a/b:c" has no scheme.
    if (colon != std::string_view::npos && text.substr(0, colon).find('/') == std::string_view::npos &&
        valid_scheme(text.substr(0, colon))) {
        parts.scheme = std::string(text.substr(0, colon));
        text = text.substr(colon + 1);
    }
    if (text.starts_with("//")) {
        text = text.substr(2);
        auto slash = text.find('/');
        parts.authority = std::string(text.substr(0, slash));
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
    }
    parts.path = std::string(text);
    return parts;
}

std::string join_url(const UrlParts& parts) {
    std::string result;
    if (parts.scheme) result += *parts.scheme + ":";
    if (parts.authority) result += "//" + *parts.authority;
    result += parts.path;
    if (parts.query) result += "?" + *parts.query;
    if (parts.fragment) result += "#" + *parts.fragment;
    return result;
}

// Consumes `input` from the front while building `output`. For "/a/b/../c", the output grows to
// "/a/b", "/../" cuts it back to "/a", and "/c" makes "/a/c". A ".." with nothing left to drop is
// simply lost, so the path cannot climb above its root.
std::string remove_dot_segments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            // Two characters, not three: the second "/" stays as the start of the next segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            drop_last_segment(output);
        } else if (input == "/..") {
            input = "/";
            drop_last_segment(output);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // Move the first segment, with its leading "/" if any, to the output.
            auto end = input.find('/', input.starts_with('/') ? 1 : 0);
            // The search above skips a leading "/", as otherwise `end` would be 0 and the loop
            // would never advance.
            if (end == std::string_view::npos) end = input.size();
            output.append(input.substr(0, end));
            input.remove_prefix(end);
        }
    }
    return output;
}

std::string resolve_url(std::string_view base_text, std::string_view reference_text) {
    const UrlParts base = split_url(base_text);
    // Checked before the reference is looked at, so even an absolute reference fails against a
    // base without a scheme.
    if (!base.scheme) throw UrlError("base URL has no scheme: '" + std::string(base_text) + "'");
    const UrlParts ref = split_url(reference_text);

    UrlParts target;
    if (ref.scheme) {
        target = ref;
        target.path = remove_dot_segments(ref.path);
    } else {
        target.scheme = base.scheme;
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = remove_dot_segments(ref.path);
            target.query = ref.query;
        } else {
            target.authority = base.authority;
            if (ref.path.empty()) {
                target.path = base.path;
                target.query = ref.query ? ref.query : base.query;
            } else {
                target.path = remove_dot_segments(ref.path.starts_with('/') ? ref.path : merge_paths(base, ref.path));
                target.query = ref.query;
            }
        }
    }
    // The base's fragment is never inherited.
    target.fragment = ref.fragment;
    return join_url(target);
}

std::string url_scheme(std::string_view url) {
    auto parts = split_url(url);
    std::string scheme = parts.scheme.value_or("");
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

}  // namespace catalog
