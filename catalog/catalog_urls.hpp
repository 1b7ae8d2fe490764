// Where the catalog lives: the server's base URL and the platform list under it.
#pragma once

#include <optional>
#include <string>

namespace catalog {

// The catalog server used unless VARNIX_CATALOG_URL names another one (a mirror, a test server).
inline constexpr const char* VARNIX_CATALOG_BASE_URL = "https://varnix.io";
inline constexpr const char* VARNIX_PLATFORMS_PATH = "/firmware/platforms.json";
inline constexpr const char* VARNIX_CATALOG_URL_VARIABLE = "VARNIX_CATALOG_URL";

// The platform list URL for a catalog base URL: trailing slashes of the base are dropped
// and VARNIX_PLATFORMS_PATH appended. Nothing when the base is not an absolute http or
// https URL without query or fragment.
std::optional<std::string> platforms_url_for(const std::string& base_url);

// The platform list URL in force (VARNIX_PLATFORMS_URL): from VARNIX_CATALOG_URL when it is
// set and usable, from VARNIX_CATALOG_BASE_URL otherwise. An unusable VARNIX_CATALOG_URL is
// reported with a warning line each time this is asked.
std::string varnix_platforms_url();

}  // namespace catalog
