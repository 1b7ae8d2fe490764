// URL references: splitting into components and resolving a reference against a base
// URL by the rules of RFC 3986, section 5.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace catalog {

// A base URL that cannot serve for resolution (it has no scheme).
class UrlError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The five components of a URI reference. A component that is absent differs from one
// that is present and empty ("http://a/b?" has an empty query, "http://a/b" none).
struct UrlParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool operator==(const UrlParts&) const = default;
};

// Splits any text into components (RFC 3986, appendix B). A leading run that does not
// form a valid scheme name is left in the path.
UrlParts split_url(std::string_view reference);

// Puts components back together (RFC 3986, section 5.3).
std::string join_url(const UrlParts& parts);

// The path with its "." and ".." segments removed (RFC 3986, section 5.2.4).
std::string remove_dot_segments(std::string_view path);

// The target URL of `reference` resolved against `base` (RFC 3986, section 5.2.2, strict).
// Fails with UrlError when `base` has no scheme.
std::string resolve_url(std::string_view base, std::string_view reference);

// The scheme in lower case, or the empty text when there is none.
std::string url_scheme(std::string_view url);

}  // namespace catalog
