/*
 * Checks how a reference is resolved against a base URL, how a URL is split and joined again, and
 * how the address of the platform list is built from a base. The resolution tests run tables of
 * reference and expected result, and each failure names the reference. The last test changes a
 * process-wide environment variable, so it clears it before the first check and again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "catalog/catalog_urls.hpp"
#include "catalog/url.hpp"
#include "platform/output.hpp"

namespace catalog {
namespace {

// One row of a table; the base is fixed by the test that uses it.
struct Case {
    const char* reference;
    const char* expected;
};

// RFC 3986, sections 5.4.1 and 5.4.2, against the base "http://a/b/c/d;p?q".
const Case RFC_EXAMPLES[] = {
    // normal
    {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
    {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // abnormal
    {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"}, {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"}, {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
};

// To trace one row: for "../g" the base path /b/c/d;p loses its last segment and becomes /b/c/,
// the two dots drop c/, and g is appended, giving /b/g.
TEST(ResolveUrl, Rfc3986Examples) {
    for (const auto& c : RFC_EXAMPLES) {
        EXPECT_EQ(resolve_url("http://a/b/c/d;p?q", c.reference), c.expected) << "reference '" << c.reference << "'";
    }
}

// The file name platforms.json is dropped before a relative reference is added. A reference with
// two leading slashes takes only the scheme from the base.
TEST(ResolveUrl, CatalogReferences) {
    const char* base = "https://catalog.example/firmware/platforms.json";
    const Case cases[] = {
        {"x/releases.json", "https://catalog.example/firmware/x/releases.json"},
        {"/other/releases.json", "https://catalog.example/other/releases.json"},
        {"https://mirror.example/p/fw.zip", "https://mirror.example/p/fw.zip"},
        {"//cdn.example/fw.zip", "https://cdn.example/fw.zip"},
        {"../up.json", "https://catalog.example/up.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_url(base, c.reference), c.expected) << c.reference;
    // A host-only base merges a relative path below the root.
    EXPECT_EQ(resolve_url("http://host", "a.json"), "http://host/a.json");
    // A bare question mark is a present but empty query: it replaces the base's q and keeps its
    // mark. The empty path gains no slash.
    EXPECT_EQ(resolve_url("http://host?q", "?"), "http://host?");
}

TEST(ResolveUrl, RefusesBaseWithoutScheme) {
    EXPECT_THROW(resolve_url("/firmware/platforms.json", "x"), UrlError);
    // An absolute reference does not rescue a base without a scheme; the base must be valid even
    // when the result would not need it.
    EXPECT_THROW(resolve_url("", "http://a/b"), UrlError);
}

TEST(SplitUrl, TellsAbsentFromEmptyComponents) {
    auto parts = split_url("http://a/b?#");
    EXPECT_EQ(parts.scheme, "http");
    EXPECT_EQ(parts.authority, "a");
    EXPECT_EQ(parts.path, "/b");
    // The components are optionals, and an absent one does not compare equal to an empty string,
    // so this also proves that the query is present.
    EXPECT_EQ(parts.query, "");
    EXPECT_EQ(parts.fragment, "");
    EXPECT_FALSE(split_url("http://a/b").query.has_value());
    // A leading run that is no scheme name stays part of the path.
    EXPECT_FALSE(split_url("1x:y").scheme.has_value());
    // The slash comes before the colon, so "a/b" cannot be a scheme. In the case above, the
    // leading digit rules it out.
    EXPECT_FALSE(split_url("a/b:c").scheme.has_value());
    EXPECT_EQ(join_url(split_url("1x:y")), "1x:y");
    EXPECT_EQ(url_scheme("HTTPS://a"), "https");
    EXPECT_EQ(url_scheme("relative/path"), "");
}

TEST(CatalogUrls, PlatformsUrlFromBase) {
    EXPECT_EQ(platforms_url_for("https://catalog.example"), "https://catalog.example/firmware/platforms.json");
    EXPECT_EQ(platforms_url_for("http://127.0.0.1:8080/"), "http://127.0.0.1:8080/firmware/platforms.json");
    // Any number of trailing slashes is removed before the fixed path is added, while the base's
    // own path is kept.
    EXPECT_EQ(platforms_url_for("https://host/mirror//"), "https://host/mirror/firmware/platforms.json");
    // Refused here are a missing or foreign scheme, a missing host, a query or fragment that would
    // swallow the appended path, and a space.
    for (const char* bad : {"", "catalog.example", "file:///etc", "ftp://host", "https://", "https://host?x",
                            "https://host#f", "https://ho st"}) {
        EXPECT_FALSE(platforms_url_for(bad).has_value()) << bad;
    }
}

TEST(CatalogUrls, EnvironmentOverridesTheBase) {
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard(sink);
    ::unsetenv(VARNIX_CATALOG_URL_VARIABLE);
    const std::string standard = std::string(VARNIX_CATALOG_BASE_URL) + "/firmware/platforms.json";
    EXPECT_EQ(varnix_platforms_url(), standard);
    ::setenv(VARNIX_CATALOG_URL_VARIABLE, "http://127.0.0.1:9/", 1);
    EXPECT_EQ(varnix_platforms_url(), "http://127.0.0.1:9/firmware/platforms.json");
    // Read before the bad value is set: a valid override must be accepted without a warning.
    EXPECT_EQ(sink->text(), "");
    ::setenv(VARNIX_CATALOG_URL_VARIABLE, "file:///tmp", 1);
    // A rejected value falls back to the built-in base and does not leave the program without a
    // URL.
    EXPECT_EQ(varnix_platforms_url(), standard);
    EXPECT_NE(sink->text().find("Warning: VARNIX_CATALOG_URL 'file:///tmp' is not an http or https base URL"),
              std::string::npos)
        << sink->text();
    ::unsetenv(VARNIX_CATALOG_URL_VARIABLE);
}

}  // namespace
}  // namespace catalog
