// A fetch's observer against a server on 127.0.0.1: the bytes as they arrive, the announced
// length, and failures (not cancellations).
#include <gtest/gtest.h>

#include <mutex>

#include "catalog/remote_file.hpp"
#include "completion_recorder.hpp"
#include "platform/output.hpp"
#include "platform/testing/local_http_server.hpp"

namespace catalog {
namespace {

using platform::testing::LocalHttpServer;

// The callbacks lock since the fetch may call them from its worker thread. The tests read the
// vectors without the lock, which holds only because fetch() below waits for that worker first.
class RecordingObserver : public FetchObserver {
public:
    void received(uint64_t bytes, uint64_t total) override {
        std::lock_guard lock(mutex);
        progress.emplace_back(bytes, total);
    }
    void failed(const std::string& message) override {
        std::lock_guard lock(mutex);
        failures.push_back(message);
    }
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::string> failures;
};

struct ObservedFetch {
    std::shared_ptr<RemoteFile> file;
    std::shared_ptr<RecordingObserver> observer;
};

ObservedFetch fetch(const std::string& url) {
    auto target = std::make_shared<CompletionRecorder>();
    ObservedFetch fetch{RemoteFile::create(url, target, 1), std::make_shared<RecordingObserver>()};
    // Set before get() starts the worker, so that no early chunk goes unrecorded.
    fetch.file->set_observer(fetch.observer);
    fetch.file->get(false);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning ObservedFetch cannot do.
    EXPECT_TRUE(fetch.file->thread()->wait_finished(30.0));
    target->clear();  // its completions hold the record, which holds the target
    return fetch;
}

TEST(FetchObserver, SeesEveryByteAgainstTheAnnouncedLength) {
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard(sink);
    LocalHttpServer server;
    const std::string body(300 * 1024, 'p');
    server.route("/package.zip", body);
    const auto result = fetch(server.url("/package.zip"));
    ASSERT_EQ(result.file->status(), RemoteFile::STATUS_OK);
    ASSERT_FALSE(result.observer->progress.empty());
    uint64_t previous = 0;
    for (const auto& [bytes, total] : result.observer->progress) {
        // Strictly greater: `bytes` is the running total, not the chunk's size, so a repeated or
        // empty report fails here. The first must be above 0 and the last must be 307200, the
        // whole body.
        EXPECT_GT(bytes, previous);
        EXPECT_EQ(total, body.size());
        previous = bytes;
    }
    EXPECT_EQ(previous, body.size());
    EXPECT_TRUE(result.observer->failures.empty());
}

TEST(FetchObserver, IsToldOfFailuresInTheWrittenWords) {
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard(sink);
    LocalHttpServer server;
    int closed_port;
    {
        // This server lives only for the block: it claims a port and gives it up again, so the
        // second case below meets a port where nobody listens.
        LocalHttpServer closed;
        closed_port = closed.port();
    }
    const struct {
        std::string url;
        std::string message_start;
    } cases[] = {
        {server.url("/missing.zip"), "HTTP error: 404 Not Found"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/x.zip", "Unexpected error: "},
    };
    for (const auto& c : cases) {
        sink->clear();
        const auto result = fetch(c.url);
        ASSERT_EQ(result.observer->failures.size(), 1u) << c.url;
        // rfind() with position 0 is a prefix test; the rest of the message may vary.
        EXPECT_EQ(result.observer->failures[0].rfind(c.message_start, 0), 0u) << result.observer->failures[0];
        // The observer gets the same words that the output shows, where they end a line.
        EXPECT_NE(sink->text().find(result.observer->failures[0] + "\n"), std::string::npos) << sink->text();
    }
}

}  // namespace
}  // namespace catalog
