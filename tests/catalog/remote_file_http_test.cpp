// The fetcher against real servers on 127.0.0.1: plain HTTP and HTTPS with a test authority.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>

#include "catalog/remote_file.hpp"
#include "completion_recorder.hpp"
#include "platform/output.hpp"
#include "platform/testing/local_http_server.hpp"
#include "test_tls.hpp"

namespace catalog {
namespace {

using platform::testing::LocalHttpServer;

std::string text_of(const SharedBytes& data) { return data ? std::string(data->begin(), data->end()) : "<absent>"; }

// One response sent in two parts: the first part, then the rest once `release` is fulfilled.
class TwoPartServer {
public:
    // The listener is open before the thread starts, so a client can connect as soon as the
    // constructor returns. The thread serves a single connection.
    TwoPartServer(std::string first, std::string rest) {
        listener_ = platform::testing::open_loopback_listener(1, port_);
        thread_ = std::thread([this, first = std::move(first), rest = std::move(rest)] {
            int conn = ::accept(listener_, nullptr, nullptr);
            // accept() fails when the destructor shuts the listener down before a client has come.
            if (conn < 0) return;
            char buffer[4096];
            (void)::recv(conn, buffer, sizeof buffer, 0);
            // The length covers both parts, 3000 + 200000 = 203000 bytes in the test below, so
            // after the first part the client knows that more is due and keeps waiting.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first.size() + rest.size()) +
                               "\r\nConnection: close\r\n\r\n";
            send_all(conn, head + first);
            release_.get_future().wait();
            send_all(conn, rest);
            ::shutdown(conn, SHUT_WR);
            // Reads on until the client has closed its side, so the socket is not closed while the
            // client may still be reading.
            while (::recv(conn, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(conn);
        });
    }
    ~TwoPartServer() {
        // The order matters. release() wakes a thread that waits to send the second part, and
        // shutdown() one still in accept(); without them join() could block for good. The listener
        // is closed after the join, when the thread can no longer use its number.
        release();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    void release() {
        // A promise can be fulfilled once; a second set_value() throws. The exchange lets the test
        // and the destructor both call this.
        if (!released_.exchange(true)) release_.set_value();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }

private:
    static void send_all(int conn, const std::string& data) {
        for (size_t sent = 0; sent < data.size();) {
            // MSG_NOSIGNAL turns a write to a connection the client has dropped, as after a
            // cancel, into an error; otherwise SIGPIPE would end the test program. send() may also
            // take only part of the data, hence the loop.
            ssize_t n = ::send(conn, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    int listener_ = -1;
    int port_ = 0;
    std::promise<void> release_;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

class RemoteFileHttpTest : public ::testing::Test {
protected:
    // The cache outlives a single test, so it is emptied before and after each one; a leftover
    // entry could hide a download.
    void SetUp() override { flush_cache(); }
    void TearDown() override {
        flush_cache();
        // The recorded events hold the files, which hold the target; clearing them breaks that
        // circle so that all can be freed.
        target->clear();
    }
    std::shared_ptr<RemoteFile> fetch(const std::string& url, bool use_cache = false,
                                      std::shared_ptr<const Fetcher> fetcher = nullptr) {
        auto file = RemoteFile::create(url, target, 3, std::move(fetcher));
        file->get(use_cache);
        // Waiting here lets callers inspect status, data and output right after the return.
        // Without a worker there is nothing to wait for.
        if (auto worker = file->thread()) {
            EXPECT_TRUE(worker->wait_finished(30.0));
        }
        return file;
    }
    static std::shared_ptr<const Fetcher> with_options(double timeout) {
        auto f = std::make_shared<Fetcher>();
        f->options.connect_timeout = timeout;
        f->options.read_timeout = timeout;
        return f;
    }

    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    std::shared_ptr<CompletionRecorder> target = std::make_shared<CompletionRecorder>();
};

TEST_F(RemoteFileHttpTest, FetchThenCacheHitWithoutDownloading) {
    LocalHttpServer server;
    server.route("/firmware/platforms.json", R"({"platforms": []})");
    auto first = fetch(server.url("/firmware/platforms.json"), true);
    EXPECT_EQ(first->status(), RemoteFile::STATUS_OK);
    EXPECT_EQ(text_of(first->data()), R"({"platforms": []})");
    EXPECT_EQ(sink->text(), "Downloading " + server.url("/firmware/platforms.json") + "\n");
    sink->clear();
    auto second = fetch(server.url("/firmware/platforms.json"), true);
    EXPECT_EQ(second->status(), RemoteFile::STATUS_OK);
    EXPECT_EQ(sink->text(), "");
    // One request for two fetches: the second came from the cache, yet it posts its completion
    // like the first.
    EXPECT_EQ(server.requested().size(), 1u);
    EXPECT_EQ(target->events().size(), 2u);
}

TEST_F(RemoteFileHttpTest, NotFoundKeepsTheBodyAndPostsNothing) {
    LocalHttpServer server;
    auto file = fetch(server.url("/missing.zip"), true);
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ERROR);
    EXPECT_EQ(text_of(file->data()), "no such file");
    EXPECT_EQ(sink->text(), "Downloading " + server.url("/missing.zip") + "\nHTTP error: 404 Not Found\n");
    EXPECT_TRUE(target->events().empty());
    // The fetch was allowed to use the cache, so this shows that an error body is kept in the file
    // but not stored there.
    EXPECT_FALSE(cache().get(server.url("/missing.zip")));
}

TEST_F(RemoteFileHttpTest, ZeroByteBody) {
    LocalHttpServer server;
    server.route("/empty", "");
    auto file = fetch(server.url("/empty"));
    EXPECT_EQ(file->status(), RemoteFile::STATUS_OK);
    ASSERT_TRUE(file->data());
    EXPECT_EQ(file->sha256(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(target->wait_for(1, 5.0));
}

TEST_F(RemoteFileHttpTest, SilentServerTimesOut) {
    LocalHttpServer server;
    LocalHttpServer::Response stalled{200, "OK", std::string(5000, 'x'), {}, 100};
    server.route("/slow", stalled);
    auto file = fetch(server.url("/slow"), false, with_options(0.5));
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ERROR);
    // The leading line break ties the message to the start of a line, after the "Downloading" one;
    // the text behind it is left open.
    EXPECT_NE(sink->text().find("\nTimeout while downloading file: "), std::string::npos) << sink->text();
    EXPECT_TRUE(target->events().empty());
}

TEST_F(RemoteFileHttpTest, RefusedConnectionIsAnUnexpectedError) {
    int port;
    {
        LocalHttpServer closed;
        port = closed.port();
    }
    auto file = fetch("http://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ERROR);
    EXPECT_NE(sink->text().find("\nUnexpected error: "), std::string::npos) << sink->text();
}

TEST_F(RemoteFileHttpTest, CancelStopsTheTransferAtTheNextChunk) {
    TwoPartServer server(std::string(3000, 'a'), std::string(200000, 'b'));
    // The real client, with a signal once the worker has taken a first chunk.
    std::promise<void> first_taken;
    std::atomic<bool> signalled{false};
    auto fetcher = std::make_shared<Fetcher>();
    fetcher->get = [&](const std::string& url, const Fetcher::Chunk& on_chunk, const platform::HttpOptions& options) {
        return platform::http_get(url, [&](std::span<const uint8_t> chunk) {
            const bool more = on_chunk(chunk);
            // Signalled after on_chunk() has returned, so the fetch has dealt with the first chunk
            // before the test cancels. The flag limits set_value() to that chunk; a later call
            // would throw.
            if (!signalled.exchange(true)) first_taken.set_value();
            return more;
        }, options);
    };
    auto file = RemoteFile::create(server.url(), target, 3, fetcher);
    file->get();
    auto worker = file->thread();
    ASSERT_EQ(first_taken.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Cancel first, then release: the remaining 200000 bytes then arrive at a fetch that is
    // already cancelled. The other way round, the transfer could finish before the cancel.
    file->cancel();
    server.release();
    ASSERT_TRUE(worker->wait_finished(30.0));
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ABORT);
    EXPECT_FALSE(file->data());
    EXPECT_EQ(sink->text(), "Downloading " + server.url() + "\nDownload aborted\n");
    EXPECT_TRUE(target->events().empty());
}

class RemoteFileHttpsTest : public RemoteFileHttpTest {
protected:
    void SetUp() override {
        RemoteFileHttpTest::SetUp();
        // GTEST_SKIP() returns from SetUp(), so `server` stays null here and the test body does
        // not run.
        if (!authority.ok()) GTEST_SKIP() << "openssl could not make the test authority";
        std::ofstream(authority.dir() / "platforms.json") << R"({"platforms": [{"name": "A", "url": "a.json"}]})";
        server = std::make_unique<testing::HttpsFileServer>(authority, authority.dir().string(),
                                                            std::string(QV_SOURCE_DIR) + "/tests/catalog/https_server.py");
        if (server->port() == 0) GTEST_SKIP() << "python3 HTTPS server did not start";
    }
    // Declared before the server, hence destroyed after it: the server is given this authority's
    // directory to serve from.
    testing::TestAuthority authority;
    std::unique_ptr<testing::HttpsFileServer> server;
};

TEST_F(RemoteFileHttpsTest, TrustedAuthorityIsAccepted) {
    ::setenv("CURL_CA_BUNDLE", authority.ca().c_str(), 1);
    // fetch() waits for the worker, so the variable set above stays in place during the transfer
    // and is removed only afterwards.
    auto file = fetch(server->url("/platforms.json"));
    ::unsetenv("CURL_CA_BUNDLE");
    EXPECT_EQ(file->status(), RemoteFile::STATUS_OK) << sink->text();
    EXPECT_EQ(text_of(file->data()), R"({"platforms": [{"name": "A", "url": "a.json"}]})");
}

TEST_F(RemoteFileHttpsTest, UnknownAuthorityIsRefused) {
    ::unsetenv("CURL_CA_BUNDLE");
    auto file = fetch(server->url("/platforms.json"));
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ERROR);
    EXPECT_FALSE(file->data());
    EXPECT_NE(sink->text().find("Unexpected error: "), std::string::npos) << sink->text();
    EXPECT_NE(sink->text().find("certificate"), std::string::npos) << sink->text();
    EXPECT_TRUE(target->events().empty());
}

// What TLS protects stays protected: a redirect from https to http is refused before the
// http server is asked; one that stays on https is followed.
TEST_F(RemoteFileHttpsTest, RedirectsNeverLeaveHttpsForHttp) {
    LocalHttpServer plain;
    plain.route("/platforms.json", "swapped");
    // The file's content is the redirect's target: /down leads to the plain server, /same back to
    // the list on this one.
    std::ofstream(authority.dir() / "down.redirect") << plain.url("/platforms.json");
    std::ofstream(authority.dir() / "same.redirect") << "/platforms.json";
    ::setenv("CURL_CA_BUNDLE", authority.ca().c_str(), 1);
    auto down = fetch(server->url("/down"));
    auto same = fetch(server->url("/same"));
    ::unsetenv("CURL_CA_BUNDLE");
    EXPECT_EQ(down->status(), RemoteFile::STATUS_ERROR);
    EXPECT_FALSE(down->data());
    EXPECT_NE(sink->text().find("Unexpected error: refused to follow a redirect from https to " +
                                plain.url("/platforms.json")),
              std::string::npos)
        << sink->text();
    // The status alone would not show this: the refusal must come before the plain server gets any
    // request, not after its answer.
    EXPECT_TRUE(plain.requested().empty());
    EXPECT_EQ(same->status(), RemoteFile::STATUS_OK) << sink->text();
    EXPECT_EQ(text_of(same->data()), R"({"platforms": [{"name": "A", "url": "a.json"}]})");
}

// An error body without end neither fills memory nor holds the fetch: its first kilobytes
// are kept and the status is reported at once.
TEST_F(RemoteFileHttpTest, EndlessErrorBodyEndsWithTheStatus) {
    LocalHttpServer server;
    server.route("/list.json", {404, "Not Found", std::string(4000, 'n'), {}, {}, true});
    auto file = fetch(server.url("/list.json"));
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ERROR);
    // The kept body is cut exactly at the limit. A fetch that read on until the body ended would
    // fail the 30-second wait inside fetch().
    EXPECT_EQ(text_of(file->data()), std::string(platform::MAX_ERROR_BODY, 'n'));
    EXPECT_EQ(sink->text(), "Downloading " + server.url("/list.json") + "\nHTTP error: 404 Not Found\n");
}

}  // namespace
}  // namespace catalog
