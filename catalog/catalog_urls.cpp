/*
 * Builds the platform list URL from a server's base URL, taking the base from the environment when
 * it is usable and from the built-in constant otherwise.
 */
#include "catalog/catalog_urls.hpp"

#include <cstdlib>

#include "catalog/url.hpp"
#include "platform/output.hpp"

namespace catalog {

std::optional<std::string> platforms_url_for(const std::string& base_url) {
    std::string base = base_url;
    while (base.ends_with('/')) base.pop_back();
    const UrlParts parts = split_url(base);
    const std::string scheme = url_scheme(base);
    if ((scheme != "http" && scheme != "https") || !parts.authority || parts.authority->empty() || parts.query ||
        parts.fragment)
        return std::nullopt;
    // Refuses spaces and control characters. The cast keeps bytes above 127 from counting as
    // negative and being refused too.
    for (char c : base) {
        if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
    }
    return base + VARNIX_PLATFORMS_PATH;
}

std::string varnix_platforms_url() {
    const std::string fallback = *platforms_url_for(VARNIX_CATALOG_BASE_URL);
    const char* configured = std::getenv(VARNIX_CATALOG_URL_VARIABLE);
    // An empty variable counts as unset, so it brings no warning.
    if (configured == nullptr || *configured == '\0') return fallback;
    if (auto url = platforms_url_for(configured)) return *url;
    say("Warning: {} '{}' is not an http or https base URL; using {}", VARNIX_CATALOG_URL_VARIABLE, configured,
        VARNIX_CATALOG_BASE_URL);
    return fallback;
}

}  // namespace catalog
