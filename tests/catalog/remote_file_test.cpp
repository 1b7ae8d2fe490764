// The fetcher's logic against a scripted stand-in for the HTTP client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "catalog/remote_file.hpp"
#include "completion_recorder.hpp"
#include "platform/output.hpp"

namespace catalog {
namespace {

using platform::HttpError;
using platform::HttpStatusError;
using platform::HttpTimeout;

// A latch the worker waits on until the test opens it.
class Gate {
public:
    // The flag never goes back to false, so a gate opened before anyone waits still lets the later
    // wait() through at once. Setting it under the mutex keeps the notification from slipping
    // between the waiter's test of the flag and its going to sleep.
    void open() {
        std::lock_guard guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The wait is bounded to ten seconds. When that runs out, the failure is recorded without
    // stopping the caller, so a worker parked here goes on and the run reports a failed test
    // instead of hanging.
    void wait() {
        std::unique_lock guard(mutex_);
        if (!changed_.wait_for(guard, std::chrono::seconds(10), [this] { return open_; }))
            ADD_FAILURE() << "gate never opened";
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// What one call of the stand-in client does: optional waits before chunks and before
// returning, the chunks, then an optional failure.
struct Script {
    // Both arguments have defaults and the constructor converts implicitly, so tests can write
    // nested braces: an empty pair is a successful call with no body, and a list of strings is
    // that many chunks.
    Script(std::vector<std::string> body = {}, std::exception_ptr fail = nullptr)
        : chunks(std::move(body)), failure(std::move(fail)) {}
    std::vector<std::string> chunks;
    std::exception_ptr failure;
    // Receives the index of the chunk about to be delivered and runs on the thread that called
    // get, so blocking in it parks that worker with the earlier chunks already handed over.
    std::function<void(size_t)> before_chunk;
    // Runs once every chunk has been accepted and before the failure is thrown. A call whose chunk
    // was refused never gets here.
    std::function<void()> before_return;
};

// Plays the scripts in call order and records what each call did. Two calls can overlap when a
// second worker starts while the first is parked in a hook, so each call keeps its own index and
// its own copy of the script.
struct ScriptedClient {
    std::mutex mutex;
    std::vector<Script> scripts;  // one per call, the last one repeats
    std::vector<std::string> urls;
    std::vector<bool> completed;  // per call: false when the worker stopped the transfer

    std::shared_ptr<Fetcher> fetcher() {
        auto f = std::make_shared<Fetcher>();
        // The lambda keeps a plain pointer to this client, so the client must outlive each worker
        // that uses the fetcher. Tests that park a worker therefore wait for it to finish before
        // they return.
        f->get = [this](const std::string& url, const Fetcher::Chunk& on_chunk, const platform::HttpOptions&) {
            Script script;
            size_t call;
            {
                // The lock covers only the bookkeeping. Holding it through the hooks would block
                // calls() and any second worker for as long as this call is parked.
                std::lock_guard guard(mutex);
                call = urls.size();
                urls.push_back(url);
                completed.push_back(false);
                // With two scripts, calls 0, 1 and 2 play scripts 0, 1 and 1. With no scripts the
                // subtraction wraps to a huge value, the index stays at the call number, and at()
                // throws.
                script = scripts.at(std::min(call, scripts.size() - 1));
            }
            for (size_t i = 0; i < script.chunks.size(); ++i) {
                if (script.before_chunk) script.before_chunk(i);
                const auto& c = script.chunks[i];
                // A refused chunk ends the call as a cancelled transfer; the entry in completed
                // keeps the false it was given above.
                if (!on_chunk({reinterpret_cast<const uint8_t*>(c.data()), c.size()})) return false;
            }
            if (script.before_return) script.before_return();
            if (script.failure) std::rethrow_exception(script.failure);
            std::lock_guard guard(mutex);
            // Reached only when each chunk was accepted and no failure was scripted, so a call
            // that throws also stays false.
            completed[call] = true;
            return true;
        };
        return f;
    }
    size_t calls() {
        std::lock_guard guard(mutex);
        return urls.size();
    }
};

// Keeps a null pointer apart from a present but empty body, which gives an empty string.
std::string text_of(const SharedBytes& data) { return data ? std::string(data->begin(), data->end()) : "<absent>"; }

class RemoteFileTest : public ::testing::Test {
protected:
    // The cache is shared by the tests in this process, so an entry left by one test could turn
    // another's fetch into a hit. It is flushed on both sides of each test.
    void SetUp() override { flush_cache(); }
    void TearDown() override {
        flush_cache();
        target->clear();  // the recorded events hold the records, which hold the recorder
    }

    // Each record gets a fresh fetcher over the same client, so calls are counted across all
    // records of a test. The id comes back as the first half of the completion event.
    std::shared_ptr<RemoteFile> make(const std::string& url, int id = 7) {
        return RemoteFile::create(url, target, id, client.fetcher());
    }
    // Waits for the record's current worker. A record completed from the cache without ever
    // starting a worker has none and fails here. A failed assertion leaves only this helper, and
    // the test body continues.
    static void finish(const std::shared_ptr<RemoteFile>& file) {
        auto worker = file->thread();
        ASSERT_TRUE(worker);
        ASSERT_TRUE(worker->wait_finished(10.0));
    }

    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    // Routes the program's output into the sink for the life of the fixture. It is built from the
    // sink, so it must be declared after it.
    platform::ScopedOutput guard{sink};
    std::shared_ptr<CompletionRecorder> target = std::make_shared<CompletionRecorder>();
    ScriptedClient client;
};

TEST_F(RemoteFileTest, SuccessfulFetchPostsOneEvent) {
    // One script of three chunks. The empty one in the middle must neither end the body nor
    // disturb the joined text.
    client.scripts = {{{"hello", "", " world"}}};
    auto file = make("https://h.example/a.json");
    EXPECT_EQ(file->status(), RemoteFile::STATUS_UNKNOWN);
    EXPECT_EQ(file->sha256(), "");
    file->get();
    finish(file);
    EXPECT_EQ(file->status(), RemoteFile::STATUS_OK);
    EXPECT_EQ(text_of(file->data()), "hello world");
    EXPECT_EQ(file->sha256(), "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
    ASSERT_TRUE(target->wait_for(1, 10.0));
    EXPECT_EQ(target->events()[0].first, 7);
    EXPECT_EQ(target->events()[0].second, file);
    EXPECT_EQ(sink->text(), "Downloading https://h.example/a.json\n");
    EXPECT_FALSE(file->thread()->is_alive());
    EXPECT_FALSE(cache().get("https://h.example/a.json")) << "uncached fetches stay out of the cache";
}

TEST_F(RemoteFileTest, ZeroByteBodyIsPresentAndPosted) {
    // One script without chunks, so on_chunk is never called and the empty body has to be stored
    // without its help.
    client.scripts = {{}};
    auto file = make("http://h.example/empty");
    file->get();
    finish(file);
    EXPECT_EQ(file->status(), RemoteFile::STATUS_OK);
    ASSERT_TRUE(file->data());
    EXPECT_TRUE(file->data()->empty());
    EXPECT_EQ(file->sha256(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(target->wait_for(1, 10.0));
}

TEST_F(RemoteFileTest, FailuresSetErrorWithTheirMessageAndPostNothing) {
    struct Case {
        std::exception_ptr failure;
        std::string message;
        std::string data;  // what `data` holds afterwards
    };
    // The exception type selects the prefix of the message. Only the status error carries a
    // response body, and that body is kept as the record's data although the fetch failed.
    const Case cases[] = {
        {std::make_exception_ptr(HttpStatusError(404, "404 Not Found", {'g', 'o', 'n', 'e'})),
         "HTTP error: 404 Not Found\n", "gone"},
        {std::make_exception_ptr(HttpTimeout("no data for 10 s")), "Timeout while downloading file: no data for 10 s\n",
         "<absent>"},
        {std::make_exception_ptr(HttpError("connection refused")), "Unexpected error: connection refused\n",
         "<absent>"},
    };
    for (const auto& c : cases) {
        sink->clear();
        client.scripts = {{{}, c.failure}};
        auto file = make("https://h.example/x");
        // Caching is requested so that a stored failure would show. The URL is the same in each
        // round, so it would also turn the next round into a hit with no worker to wait for.
        file->get(true);
        finish(file);
        EXPECT_EQ(file->status(), RemoteFile::STATUS_ERROR) << c.message;
        EXPECT_EQ(text_of(file->data()), c.data) << c.message;
        EXPECT_EQ(sink->text(), "Downloading https://h.example/x\n" + c.message);
        EXPECT_FALSE(cache().get("https://h.example/x")) << "failed fetches are never cached";
    }
    EXPECT_TRUE(target->events().empty());
}

// An endless body stops at the download bound instead of filling memory.
TEST_F(RemoteFileTest, OversizedBodyIsRefused) {
    Script endless;
    // The quotient rounds down and one more chunk of 1 MiB is added, so the total passes the bound
    // by at least one byte and at most 1 MiB, whatever the bound is.
    endless.chunks.assign(MAX_DOWNLOAD_SIZE / (1 << 20) + 1, std::string(1 << 20, 'x'));
    client.scripts = {endless};
    auto file = make("https://h.example/huge.zip");
    file->get();
    finish(file);
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ERROR);
    EXPECT_FALSE(file->data());
    EXPECT_EQ(sink->text(), "Downloading https://h.example/huge.zip\nUnexpected error: the download is larger than 64 MB, "
                            "more than any release package can be\n");
    // The transfer was cut off by the receiving side: the script has no failure of its own, so a
    // false here means a chunk was not accepted.
    EXPECT_FALSE(client.completed.at(0));
}

TEST_F(RemoteFileTest, OnlyWebUrlsAreFetched) {
    client.scripts = {{{"secret"}}};
    for (const char* url : {"file:///etc/passwd", "ftp://h.example/a", "relative/path.json"}) {
        sink->clear();
        auto file = make(url);
        file->get();
        finish(file);
        EXPECT_EQ(file->status(), RemoteFile::STATUS_ERROR);
        EXPECT_NE(sink->text().find("Unexpected error: unsupported URL"), std::string::npos) << sink->text();
    }
    // The scheme is checked before the client is asked. A worker still runs for each URL, since
    // finish() finds one, and it reports the error.
    EXPECT_EQ(client.calls(), 0u);
}

TEST_F(RemoteFileTest, CancelTakesEffectBetweenChunks) {
    // The two gates fix the order: the worker takes the first chunk, opens one gate and parks on
    // the other. The cancel is therefore raised after 1500 bytes were accepted and before the
    // second chunk is offered.
    Gate reached, cancelled;
    Script script{{std::string(1500, 'a'), std::string(10, 'b')}};
    script.before_chunk = [&](size_t i) {
        if (i == 1) {
            reached.open();
            cancelled.wait();
        }
    };
    client.scripts = {script};
    auto file = make("https://h.example/big");
    file->get();
    reached.wait();  // the first chunk has been taken
    file->cancel();
    EXPECT_TRUE(file->thread()->is_cancel_pending());
    cancelled.open();
    finish(file);
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ABORT);
    EXPECT_FALSE(file->data()) << "an aborted fetch leaves data as it was";
    EXPECT_EQ(sink->text(), "Downloading https://h.example/big\nDownload aborted\n");
    EXPECT_FALSE(client.completed[0]) << "the transfer was stopped";
    EXPECT_TRUE(target->events().empty());
}

TEST_F(RemoteFileTest, CancelInsideALargeChunkStopsAtThe1024ByteBoundary) {
    // A 5000-byte chunk is taken in pieces of at most 1024 bytes; the flag is tested before
    // each, so a cancel raised while the client delivers stops within the chunk.
    std::shared_ptr<RemoteFile> file;
    Script script{{std::string(5000, 'x')}};
    // The hook captures the record by reference because the record is created further down; it is
    // set before get() starts the worker. The cancel comes from the worker's own thread, so the
    // flag is already up when the 5000 bytes arrive.
    script.before_chunk = [&](size_t) { file->cancel(); };
    client.scripts = {script};
    file = make("https://h.example/one-chunk");
    file->get();
    finish(file);
    EXPECT_EQ(file->status(), RemoteFile::STATUS_ABORT);
}

TEST_F(RemoteFileTest, CancelAfterTheBodyIsCompleteDoesNotStopTheFetch) {
    Gate returned;
    Script script{{"done"}};
    script.before_return = [&] { returned.wait(); };
    client.scripts = {script};
    auto file = make("https://h.example/done");
    file->get();
    while (client.calls() == 0) std::this_thread::yield();
    file->cancel();
    returned.open();
    finish(file);
    EXPECT_EQ(file->status(), RemoteFile::STATUS_OK);
    EXPECT_TRUE(target->wait_for(1, 10.0));
}

TEST_F(RemoteFileTest, CancelWithoutARunningWorkerDoesNothing) {
    client.scripts = {{{"x"}}};
    auto file = make("https://h.example/c");
    // Nothing is remembered from a cancel made before the first get(), so the fetch that follows
    // still ends with STATUS_OK.
    file->cancel();
    EXPECT_FALSE(file->thread());
    file->get();
    finish(file);
    // A finished worker is not flagged either, and the status it left behind stays.
    file->cancel();
    EXPECT_FALSE(file->thread()->is_cancel_pending());
    EXPECT_EQ(file->status(), RemoteFile::STATUS_OK);
}

TEST_F(RemoteFileTest, SupersededWorkerNeverTouchesTheRecord) {
    Gate first_may_return;
    Script first{{"old"}};
    first.before_return = [&] { first_may_return.wait(); };
    Script second{{"new"}};
    client.scripts = {first, second};
    auto file = make("https://h.example/r");
    file->get();
    while (client.calls() == 0) std::this_thread::yield();
    // thread() gives the newest worker, so the first one must be saved before the second get()
    // replaces it.
    auto old_worker = file->thread();
    file->get();  // the first worker has its whole body but has not finished
    finish(file);
    ASSERT_TRUE(target->wait_for(1, 10.0));
    // The old worker is released only after the new one has finished. Anything it wrote would come
    // last and overwrite "new", which the checks below would catch.
    first_may_return.open();
    ASSERT_TRUE(old_worker->wait_finished(10.0));
    EXPECT_EQ(file->status(), RemoteFile::STATUS_OK);
    EXPECT_EQ(text_of(file->data()), "new");
    EXPECT_EQ(target->events().size(), 1u) << "the superseded worker posts nothing";
}

TEST_F(RemoteFileTest, SupersededAbortLeavesTheNewStatus) {
    Gate first_may_continue;
    Script first{{"a", "b"}};
    first.before_chunk = [&](size_t i) {
        if (i == 1) first_may_continue.wait();
    };
    Script second{{"new"}};
    client.scripts = {first, second};
    auto file = make("https://h.example/s");
    file->get();
    while (client.calls() == 0) std::this_thread::yield();
    auto old_worker = file->thread();
    // No cancel() is called in this test. Starting the second fetch is what makes the first worker
    // give up when its next chunk arrives.
    file->get();
    finish(file);
    first_may_continue.open();
    ASSERT_TRUE(old_worker->wait_finished(10.0));
    EXPECT_EQ(file->status(), RemoteFile::STATUS_OK);
    EXPECT_EQ(text_of(file->data()), "new");
    // Shows that the old worker really took the abort path, so the STATUS_OK above was not merely
    // left unchallenged.
    EXPECT_NE(sink->text().find("Download aborted"), std::string::npos);
}

TEST_F(RemoteFileTest, CacheHitCompletesAtOnceWithoutDownloading) {
    client.scripts = {{{"list"}}};
    auto first = make("https://h.example/releases.json", 1);
    first->get(true);
    finish(first);
    ASSERT_TRUE(target->wait_for(1, 10.0));
    EXPECT_EQ(text_of(cache().get("https://h.example/releases.json")), "list");
    // Emptied so that the check below proves the hit printed no download line.
    sink->clear();

    auto second = make("https://h.example/releases.json", 2);
    second->get(true);
    // Posted from this thread before get returned.
    ASSERT_EQ(target->events().size(), 2u);
    EXPECT_EQ(target->events()[1].first, 2);
    EXPECT_EQ(second->status(), RemoteFile::STATUS_OK);
    EXPECT_EQ(text_of(second->data()), "list");
    EXPECT_FALSE(second->thread());
    EXPECT_EQ(sink->text(), "");
    EXPECT_EQ(client.calls(), 1u);

    flush_cache();
    second->get(true);
    finish(second);
    EXPECT_EQ(client.calls(), 2u) << "after a flush the network is asked again";
}

TEST_F(RemoteFileTest, UseCacheFlagStaysSet) {
    client.scripts = {{{"v1"}}, {{"v2"}}};
    auto file = make("https://h.example/p.json");
    file->get(true);
    finish(file);
    // False skips the cache lookup, or "v1" would be served again. The flag set by the first call
    // still stands, so the new body is stored and replaces "v1".
    file->get(false);
    finish(file);
    EXPECT_TRUE(file->use_cache());
    EXPECT_EQ(text_of(cache().get("https://h.example/p.json")), "v2");
}

TEST_F(RemoteFileTest, CacheHitWinsOverARunningWorker) {
    Gate release;
    Script slow{{"stale"}};
    slow.before_return = [&] { release.wait(); };
    client.scripts = {slow};
    auto file = make("https://h.example/hit");
    file->get();
    while (client.calls() == 0) std::this_thread::yield();
    auto worker = file->thread();
    // Planted by hand while the worker is parked, so the next get() finds a hit with a fetch still
    // in flight.
    cache().set("https://h.example/hit", std::make_shared<const Bytes>(Bytes{'c'}));
    file->get(true);
    release.open();
    ASSERT_TRUE(worker->wait_finished(10.0));
    EXPECT_EQ(text_of(file->data()), "c");
    // The one event belongs to the hit. The released worker had a complete body but neither stored
    // nor posted it.
    EXPECT_EQ(target->events().size(), 1u);
}

TEST(RemoteFileDefaults, TenSecondTimeOut) {
    auto fetcher = default_fetcher();
    EXPECT_EQ(fetcher->options.connect_timeout, 10.0);
    EXPECT_EQ(fetcher->options.read_timeout, 10.0);
}

TEST(RemoteFileCacheTest, GetSetFlush) {
    // A cache of its own, apart from the shared one. A missing key gives a null pointer, and a
    // second set() under the same key replaces the first.
    RemoteFileCache c;
    EXPECT_FALSE(c.get("u"));
    c.set("u", std::make_shared<const Bytes>(Bytes{1}));
    c.set("u", std::make_shared<const Bytes>(Bytes{2}));
    EXPECT_EQ(*c.get("u"), Bytes{2});
    c.flush();
    EXPECT_FALSE(c.get("u"));
}

}  // namespace
}  // namespace catalog
