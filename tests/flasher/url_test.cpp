// Telling URLs from paths, and fetching packages over HTTP from a local server.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "package_builder.hpp"
#include "platform/http.hpp"
#include "platform/output.hpp"
#include "platform/testing/local_http_server.hpp"

namespace {

using flasher::PackageSource;
using platform::testing::LocalHttpServer;

TEST(IsUrl, MatchesLowerCaseHttpUrlsWithADottedHostAtTheStart) {
    struct Case {
        std::string source;
        bool url;
    };
    for (const Case& c : {Case{"https://varnix.io/firmware/esp32/release.zip", true},
                          Case{"http://www.example.com", true},
                          Case{"https://cdn.varnix.io/a b.zip", true},  // the match need not reach the end
                          Case{"https://varnix.io.zip", true},
                          Case{"HTTPS://varnix.io/x.zip", false},
                          Case{"http://127.0.0.1:8000/x.zip", false},
                          Case{"http://localhost/x.zip", false},
                          Case{"https://varnix.IO/x.zip", false},
                          Case{"ftp://varnix.io/x.zip", false},
                          Case{" https://varnix.io/x.zip", false},
                          Case{"varnix.io/x.zip", false},
                          Case{"/home/me/https://varnix.io.zip", false}}) {
        // The source is streamed on failure because all rows share this one line.
        EXPECT_EQ(flasher::is_url(PackageSource{c.source}), c.url) << c.source;
    }
    // A source can also be an open stream. Its content is not looked at, so text that reads like a
    // URL does not make it one.
    EXPECT_FALSE(flasher::is_url(PackageSource{std::make_shared<std::istringstream>("https://varnix.io/x")}));
}

TEST(IsUrl, LongTextsAreDecidedWithoutRecursionAndRefusedBeforeAnyRequest) {
    // Past the host part the pattern's tail takes anything, so the length changes nothing.
    const std::string path(100 << 10, 'a');
    EXPECT_TRUE(flasher::is_url("http://ab.com/" + path));
    EXPECT_TRUE(flasher::is_url("http://www." + std::string(250, 'a') + ".com"));
    // A host part of more than 256 characters before its last dot is none.
    EXPECT_FALSE(flasher::is_url("https://" + path + ".com"));
    // The exact edge: 254 letters plus ".b" are 256 characters before ".com". The next line has
    // 257 and fails.
    EXPECT_TRUE(flasher::is_url("https://" + std::string(254, 'a') + ".b.com"));
    EXPECT_FALSE(flasher::is_url("https://" + std::string(257, 'a') + ".com"));
    // What follows the last label matters: an underscore directly after it spoils the match, while
    // the hyphen in the next case does not.
    EXPECT_FALSE(flasher::is_url(std::string("http://ab.comx_/")));
    EXPECT_TRUE(flasher::is_url(std::string("http://ab.c0m.io-")));

    LocalHttpServer server;
    // The dotted name is led to the local server, so a request sent by mistake would show up in
    // its list. Without this the empty list checked at the end would prove nothing.
    platform::set_http_host_overrides({"ab.com:" + std::to_string(server.port()) + ":127.0.0.1"});
    try {
        flasher::fetch_package("http://ab.com:" + std::to_string(server.port()) + "/" + std::string(30000, 'a'));
        ADD_FAILURE();
    } catch (const flasher::QuorvinflasherError& e) {
        EXPECT_STREQ(e.what(), "Error while retrieving firmware file: the URL is 30020 characters long; URLs longer "
                               "than 8192 characters are refused");
    }
    platform::set_http_host_overrides({});
    EXPECT_TRUE(server.requested().empty());
}

TEST(OpenUrlBinary, FetchesTheBodyOrNamesTheFailure) {
    LocalHttpServer server;
    server.route("/pkg.zip", "PK-body");
    server.route("/slow.zip", {200, "OK", "PK-partial", {}, 2});
    auto stream = flasher::open_url_binary(server.url("/pkg.zip"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*stream), {}), "PK-body");

    try {
        flasher::open_url_binary(server.url("/missing.zip"));
        ADD_FAILURE();
    } catch (const flasher::QuorvinflasherError& e) {
        // The whole message is compared, so the URL and the status text both belong to it.
        EXPECT_EQ(e.what(), "Error while retrieving firmware file '" + server.url("/missing.zip") + "': 404 Not Found");
    }
    try {
        // The options passed here replace the defaults, so that this route ends in the timeout
        // message.
        flasher::open_url_binary(server.url("/slow.zip"), {2.0, 0.2});
        ADD_FAILURE();
    } catch (const flasher::QuorvinflasherError& e) {
        // rfind with position 0 is a prefix test; the detail after the colon is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Timeout while retrieving firmware file '" + server.url("/slow.zip") + "': ", 0), 0u)
            << e.what();
    }
}

TEST(OpenDownloadableBinary, ReadsAPackageFromAUrlThatLooksLikeOne) {
    using namespace qvtest;
    LocalHttpServer server;
    const std::string fw = image(0xE9, 2, 0x20);
    // release.json gives neither a flash mode nor a date or commit. The "dio" expected below
    // therefore cannot come from it, and the last two labels are printed with nothing after them.
    server.route("/firmware/esp32.zip",
                 zip_in_memory({{"release.json", R"({"version": "9", "files": [{"filename": "firmware.bin", "offset": "0x10000"}]})"},
                                {"firmware.bin", fw}}));
    // The host name resolves to the local server for this test only.
    platform::set_http_host_overrides({"pkg.varnix.test:" + std::to_string(server.port()) + ":127.0.0.1"});
    std::string url = "http://pkg.varnix.test:" + std::to_string(server.port()) + "/firmware/esp32.zip";
    // An assertion that stops the test, since a source not taken for a URL would make the fetch
    // below meaningless.
    ASSERT_TRUE(flasher::is_url(url));
    auto sink = std::make_shared<platform::StringSink>();
    {
        // Output goes to the sink only within this block, so the text is complete when it is
        // compared.
        platform::ScopedOutput guard(sink);
        auto package = flasher::read_release_package(PackageSource{url});
        EXPECT_EQ(package.flash_mode, "dio");
    }
    platform::set_http_host_overrides({});
    EXPECT_EQ(sink->text(), "File 1: firmware.bin, Offset: 0x10000\nVarnix Version: 9\nVersion Date: \nGit Commit: \n");
    // One read costs exactly one request.
    EXPECT_EQ(server.requested(), std::vector<std::string>{"/firmware/esp32.zip"});
}

// On a terminal a download shows its progress on one line that it ends when done or failed;
// elsewhere it writes nothing of its own.
TEST(FetchPackage, ShowsProgressOnATerminalOnly) {
    LocalHttpServer server;
    server.route("/pkg.zip", "PK-body");
    server.route("/big.zip", std::string(100000, 'b'));
    for (bool terminal : {false, true}) {
        // Each pass gets a fresh sink, so the silent pass cannot mix with the terminal one.
        auto sink = std::make_shared<platform::StringSink>();
        sink->terminal = terminal;
        platform::ScopedOutput guard(sink);
        EXPECT_EQ(flasher::fetch_package(server.url("/pkg.zip")).size(), 7u);
        // The body is twice the bound of 50000, so this download fails and shows how a progress
        // line ends after an error.
        EXPECT_THROW(flasher::fetch_package(server.url("/big.zip"), flasher::PACKAGE_HTTP_OPTIONS, 50000),
                     flasher::PackageFormatError);
        const std::string text = sink->text();
        if (!terminal) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_TRUE(text.starts_with("\rDownloaded 7 of 7 bytes (")) << text;
        // The newline before the second carriage return shows that the first download closed its
        // line before the next began.
        EXPECT_NE(text.find(" KB/s)\n\rDownloaded "), std::string::npos) << text;
        EXPECT_NE(text.find(" of 100000 bytes ("), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\n")) << text;
        // Two downloads give two newlines, however often the progress was redrawn.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    }
}

TEST(OpenUrlBinary, BodiesBeyondTheBoundAreRefusedOnTheWay) {
    LocalHttpServer server;
    server.route("/fits.zip", std::string(1000, 'p'));
    server.route("/over.zip", std::string(100000, 'p'));
    // The bound is inclusive: a body of exactly 1000 bytes passes whole.
    auto fits = flasher::open_url_binary(server.url("/fits.zip"), flasher::PACKAGE_HTTP_OPTIONS, 1000);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*fits), {}).size(), 1000u);
    try {
        flasher::open_url_binary(server.url("/over.zip"), flasher::PACKAGE_HTTP_OPTIONS, 1000);
        ADD_FAILURE();
    } catch (const flasher::PackageFormatError& e) {
        // The message names the bound, not the size of the body.
        EXPECT_STREQ(e.what(), "The package is larger than 1000 bytes: too large for a release package");
    }
}

}  // namespace
