// HTTP GET against a server on 127.0.0.1.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

#include "platform/http.hpp"
#include "platform/testing/local_http_server.hpp"

namespace {

using platform::testing::LocalHttpServer;

// Drives http_get and http_get_all against a LocalHttpServer whose routes describe each answer:
// status, reason, body, headers and, in some tests, a stall, an endless body or a delay. Body
// bytes reach the caller through a receiver that can stop the transfer by returning false.
// Failures arrive as HttpStatusError, HttpTimeout or HttpError, and the tests check which one and
// its message. The server's list of requested paths shows what was really sent.
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(HttpGet, StreamsTheBodyAndFollowsRedirects) {
    LocalHttpServer server;
    std::string big(300000, 'x');
    // One odd byte in the uniform body makes chunks that arrive out of order or twice visible in
    // the comparison.
    big[12345] = 'y';
    server.route("/big.bin", big);
    server.route("/moved", {302, "Found", "", {{"Location", "/big.bin"}}, {}});

    size_t chunks = 0;
    std::string got;
    EXPECT_TRUE(platform::http_get(server.url("/moved"), [&](std::span<const uint8_t> c) {
        ++chunks;
        got.append(c.begin(), c.end());
        return true;
    }));
    EXPECT_EQ(got, big);
    // More than one call shows that the body is handed over while it arrives and not collected
    // first.
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(server.requested(), (std::vector<std::string>{"/moved", "/big.bin"}));

    // The receiver may stop the transfer.
    EXPECT_FALSE(platform::http_get(server.url("/big.bin"), [](auto) { return false; }));
}

TEST(HttpGet, ErrorStatusesFailWithTheStatusText) {
    LocalHttpServer server;
    server.route("/gone", {500, "Internal Server Error", "oops", {}, {}});
    struct Case {
        std::string path;
        int status;
        std::string message;
        std::string body;
    };
    // The first path has no route, so the 404 with "no such file" is the test server's own answer;
    // the second is the route set above.
    for (const Case& c : {Case{"/missing", 404, "404 Not Found", "no such file"},
                          Case{"/gone", 500, "500 Internal Server Error", "oops"}}) {
        try {
            platform::http_get_all(server.url(c.path));
            ADD_FAILURE() << c.path;
        } catch (const platform::HttpStatusError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(text(e.body()), c.body);
        }
    }
}

TEST(HttpGet, TimeoutsAreToldApartFromOtherFailures) {
    LocalHttpServer server;
    // The last field makes the server stop after four characters, so the time-out strikes in the
    // middle of the body.
    server.route("/slow", {200, "OK", "partial body", {}, 4});
    platform::HttpOptions quick{2.0, 0.3};
    std::string got;
    try {
        platform::http_get(server.url("/slow"), [&](std::span<const uint8_t> c) {
            got.append(c.begin(), c.end());
            return true;
        }, quick);
        ADD_FAILURE() << "no time-out";
    } catch (const platform::HttpTimeout& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    // Bytes that came before the time-out have already been handed to the receiver; a caller must
    // expect a partial body when the call throws.
    EXPECT_EQ(got, "part");

    // A refused connection and a malformed URL are failures, but not time-outs.
    int closed_port;
    {
        // The server lives just for this block. Its port number is kept after it has gone, which
        // gives an address where nothing should be listening.
        LocalHttpServer gone;
        closed_port = gone.port();
    }
    for (std::string url : {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", std::string("notaurl://x")}) {
        try {
            platform::http_get_all(url, quick);
            ADD_FAILURE() << url;
        } catch (const platform::HttpTimeout&) {
            ADD_FAILURE() << "time-out for " << url;
        } catch (const platform::HttpError& e) {
            EXPECT_STRNE(e.what(), "");
        }
    }
}

TEST(HttpGet, AFailureInTheReceiverReachesTheCaller) {
    LocalHttpServer server;
    server.route("/a", "abc");
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a receiver that returns bool.
    EXPECT_THROW(platform::http_get(server.url("/a"), [](auto) -> bool { throw std::logic_error("full"); }),
                 std::logic_error);
}

// Only http and https reach libcurl, whatever URL a caller hands in, and no redirect leads
// elsewhere.
TEST(HttpGet, OnlyHttpAndHttpsAreFetched) {
    LocalHttpServer server;
    server.route("/to-file", {302, "Found", "", {{"Location", "file:///etc/hostname"}}, {}});
    server.route("/to-dict", {301, "Moved", "", {{"Location", "dict://127.0.0.1/"}}, {}});
    // The direct URLs include an upper-case scheme, since schemes ignore case. The last two start
    // as plain http and change the protocol in the redirect, so checking the first URL alone would
    // not stop them.
    for (const std::string& url : {std::string("file:///etc/hostname"), std::string("file:///dev/zero"),
                                  std::string("FILE:///etc/hostname"), std::string("ftp://127.0.0.1/x"),
                                  server.url("/to-file"), server.url("/to-dict")}) {
        size_t received = 0;
        try {
            platform::http_get(url, [&](std::span<const uint8_t> c) {
                received += c.size();
                return received < 1000;  // an endless body ends the test, not the machine
            });
            ADD_FAILURE() << url << " was fetched";
        } catch (const platform::HttpError& e) {
            // Leaving out the first letter lets the search match both "Protocol" and "protocol".
            EXPECT_NE(std::string(e.what()).find("rotocol"), std::string::npos) << url << ": " << e.what();
        }
        // Zero bytes means the refusal came before the receiver saw any content, not after a first
        // chunk.
        EXPECT_EQ(received, 0u) << url;
    }
}

// `size` zero bytes in the gzip format: a small body that unpacks to a large one.
std::string gzip_of_zeros(size_t size) {
    z_stream z{};
    // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
    // trailer in place of its own.
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // One block of 1 MiB serves as input again and again, so the full size is never held in
    // memory.
    std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    for (size_t left = size; left > 0 || z.avail_in > 0;) {
        // New input is set only when the previous block is used up. For 64 MiB this happens 64
        // times, and left reaches zero on the last.
        if (z.avail_in == 0) {
            const size_t n = std::min(left, zeros.size());
            z.next_in = reinterpret_cast<Bytef*>(zeros.data());
            z.avail_in = static_cast<uInt>(n);
            left -= n;
        }
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            // Z_FINISH goes with the last block and writes the gzip trailer; without it the stream
            // would be cut short.
            deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// An error response's body is read for its first kilobytes only: an endless one or one that
// unpacks to gigabytes ends with the status at once, and a cancel stops it too.
TEST(HttpGet, ErrorBodiesAreBoundedAndCancellable) {
    LocalHttpServer server;
    // The final true makes the server go on sending the body, so the client has to end the
    // transfer by itself.
    server.route("/endless", {404, "Not Found", std::string(1000, 'e'), {}, {}, true});
    // The bound applies to unpacked bytes: the small gzip body stands for 64 MiB of zeros, and the
    // expected error body is MAX_ERROR_BODY zeros.
    server.route("/bomb", {500, "Internal Server Error", gzip_of_zeros(64 << 20), {{"Content-Encoding", "gzip"}}, {}});
    server.route("/short", {403, "Forbidden", "go away", {}, {}});
    struct Case {
        std::string path;
        std::string message;
        std::string body;
    };
    for (const Case& c : {Case{"/endless", "404 Not Found", std::string(platform::MAX_ERROR_BODY, 'e')},
                          Case{"/bomb", "500 Internal Server Error", std::string(platform::MAX_ERROR_BODY, '\0')},
                          Case{"/short", "403 Forbidden", "go away"}}) {
        try {
            platform::http_get_all(server.url(c.path));
            ADD_FAILURE() << c.path;
        } catch (const platform::HttpStatusError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(text(e.body()), c.body) << c.path;
        }
    }
    platform::HttpOptions cancelling;
    cancelling.cancelled = [] { return true; };
    // A cancelled transfer returns false, as one stopped by its receiver does, and does not throw
    // the 404.
    EXPECT_FALSE(platform::http_get(server.url("/endless"), [](auto) { return true; }, cancelling));
}

// A transfer slower than its minimum rate, or longer than its deadline, is given up with a
// message naming the URL; so is one that redirects without end.
TEST(HttpGet, SlowTransfersAndEndlessRedirectsAreGivenUp) {
    LocalHttpServer server;
    server.route("/trickle", {200, "OK", std::string(400, 't'), {}, {}, false, 0.05});
    server.route("/loop", {302, "Found", "", {{"Location", "/loop"}}, {}});
    struct Case {
        long min_rate;
        double deadline;
        std::string expected;
    };
    // Each case sets one limit and leaves the other at zero, which switches it off, so the message
    // can come from one cause only.
    for (const Case& c : {Case{1024, 0, "is too slow: less than 1024 bytes a second for 1 seconds ("},
                          Case{0, 0.6, "did not finish within 0.6 seconds ("}}) {
        platform::HttpOptions options;
        options.min_rate = c.min_rate;
        options.min_rate_time = 1;
        options.deadline = c.deadline;
        try {
            platform::http_get_all(server.url("/trickle"), options);
            ADD_FAILURE() << c.expected;
        } catch (const platform::HttpTimeout& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            EXPECT_NE(message.find(server.url("/trickle")), std::string::npos) << message;
        }
    }
    try {
        platform::http_get_all(server.url("/loop"));
        ADD_FAILURE();
    } catch (const platform::HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("10"), std::string::npos) << e.what();
    }
    // Two requests for /trickle, one for /loop itself and one for each redirect followed, after
    // which the client gives up.
    EXPECT_EQ(server.requested().size(), 2 + 1 + platform::MAX_REDIRECTS);
}

TEST(HttpGet, UrlsBeyondTheLengthBoundAreRefusedUnsent) {
    LocalHttpServer server;
    // The path alone has the maximum length, so scheme, host and port push the URL over the bound
    // whatever they are.
    const std::string url = server.url("/" + std::string(platform::MAX_URL_LENGTH, 'a'));
    EXPECT_THROW(platform::http_get_all(url), platform::HttpError);
    EXPECT_TRUE(server.requested().empty());
}

// A header line beyond curl's bound is named as such, not as a lack of memory; the
// redirect target, refused or followed, is never echoed whole.
TEST(HttpGet, OverlongHeaderLinesAreNamed) {
    LocalHttpServer server;
    LocalHttpServer::Response header;
    header.headers = {{"X-Long", std::string(platform::MAX_HEADER_LINE + 10, 'h')}};
    header.body = "body";
    server.route("/header", header);
    LocalHttpServer::Response redirect;
    redirect.status = 302;
    redirect.reason = "Found";
    // The target is 1 MiB long, far above the 100 KB named in the message, and would swamp the
    // error text if it were quoted.
    redirect.headers = {{"Location", "/" + std::string(1 << 20, 'r')}};
    server.route("/redirect", redirect);
    for (const char* path : {"/header", "/redirect"}) {
        SCOPED_TRACE(path);
        try {
            platform::http_get_all(server.url(path));
            ADD_FAILURE() << "fetched";
        } catch (const platform::HttpError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("has a header line longer than 100 KB"), std::string::npos) << message.substr(0, 300);
            EXPECT_EQ(message.find("Out of memory"), std::string::npos);
            // Failure texts end up on a terminal, so the bound of 400 characters holds for both
            // paths.
            EXPECT_LT(message.size(), 400u);
        }
    }
}

}  // namespace
