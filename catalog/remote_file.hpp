// Fetching one file in the background, with a process-wide cache from URL to content.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"

namespace catalog {

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// URL -> content of successful fetches. Each operation holds `lock` for itself only.
class RemoteFileCache {
public:
    SharedBytes get(const std::string& url) const;  // null on a miss
    void set(const std::string& url, SharedBytes data);
    void flush();

private:
    mutable std::mutex lock;
    std::map<std::string, SharedBytes> entries;
};

// The process's one cache; never destroyed.
RemoteFileCache& cache();
void flush_cache();

class RemoteFile;

// Told how a fetch goes, from the fetch's own thread (a window's progress bar and status).
class FetchObserver {
public:
    virtual ~FetchObserver() = default;
    // Bytes received so far; `total` is the length the server announced, 0 when it announced none.
    virtual void received(uint64_t /*bytes*/, uint64_t /*total*/) {}
    // The fetch failed (it was not cancelled): the message that was written.
    virtual void failed(const std::string& /*message*/) {}
};

// Where a successful fetch is announced. The window's adaptor posts a RemoteFileEvent;
// called from the thread that completed the fetch.
class CompletionTarget {
public:
    virtual ~CompletionTarget() = default;
    virtual void post_completion(int event_id, const std::shared_ptr<RemoteFile>& remote_file) = 0;
};

// How workers fetch: the HTTP client with a 10 s time-out, or a stand-in handed in by tests.
struct Fetcher {
    using Chunk = std::function<bool(std::span<const uint8_t>)>;
    std::function<bool(const std::string& url, const Chunk& on_chunk, const platform::HttpOptions& options)> get =
        [](const std::string& url, const Chunk& on_chunk, const platform::HttpOptions& options) {
            return platform::http_get(url, on_chunk, options);
        };
    platform::HttpOptions options;  // 10.0 s to connect and for every wait for more data
};

inline constexpr double FETCH_TIMEOUT = 10.0;
inline constexpr std::size_t CHUNK_SIZE = 1024;
// No list or release package comes near this; a larger body is refused as it arrives.
inline constexpr std::size_t MAX_DOWNLOAD_SIZE = std::size_t{64} << 20;

// The HTTP client with FETCH_TIMEOUT for connecting and for every wait for data.
std::shared_ptr<const Fetcher> default_fetcher();

// The worker of one fetch. Nothing waits for it, and the process may end while it runs;
// its thread is let go when the last owner lets go of the worker.
class RemoteFileThread : public std::enable_shared_from_this<RemoteFileThread> {
public:
    RemoteFileThread(const std::shared_ptr<RemoteFile>& remote_file, std::shared_ptr<const Fetcher> fetcher);
    ~RemoteFileThread();
    RemoteFileThread(const RemoteFileThread&) = delete;
    RemoteFileThread& operator=(const RemoteFileThread&) = delete;

    void start();
    // Asks the worker to stop before it uses its next chunk.
    void cancel() { cancel_pending.store(true); }
    bool is_cancel_pending() const { return cancel_pending.load(); }
    bool is_alive() const;
    // Bounded wait for the worker's end (tests, shutdown). True when its thread has ended
    // completely, its thread-local state included.
    bool wait_finished(double seconds);

    std::weak_ptr<RemoteFile> remote_file;

private:
    void run(const std::shared_ptr<RemoteFile>& file);
    void fetch(const std::shared_ptr<RemoteFile>& file, const std::shared_ptr<FetchObserver>& observer);
    // Feeds one received chunk into `buffer` in pieces of CHUNK_SIZE; false when cancelled.
    bool take_chunk(std::span<const uint8_t> chunk, Bytes& buffer);
    void mark_finished();

    std::atomic<bool> cancel_pending{false};
    std::shared_ptr<const Fetcher> fetcher_;
    std::thread thread_;
    std::mutex join_mutex_;
    mutable std::mutex state_mutex_;
    mutable std::condition_variable finished_changed_;
    bool started_ = false;
    bool finished_ = false;
};

// One fetchable file. Created through `create` because its workers and completion events
// share it.
class RemoteFile : public std::enable_shared_from_this<RemoteFile> {
public:
    static constexpr int STATUS_UNKNOWN = -1;
    static constexpr int STATUS_OK = 0;
    static constexpr int STATUS_ERROR = 1;
    static constexpr int STATUS_ABORT = 2;

    static std::shared_ptr<RemoteFile> create(std::string url, std::shared_ptr<CompletionTarget> window,
                                              int event_id = 0, std::shared_ptr<const Fetcher> fetcher = nullptr);

    // Starts a fetch and returns at once. With `use_cache`, a cached URL completes at once.
    void get(bool use_cache = false);
    // Asks the running worker, if any, to stop. Returns at once.
    void cancel();
    // Fetches started after this report to `observer`.
    void set_observer(std::shared_ptr<FetchObserver> observer);
    // Lower-case hex SHA-256 of `data`, or "" while there is no data.
    std::string sha256() const;

    int status() const;
    SharedBytes data() const;  // null while absent
    bool use_cache() const;
    std::shared_ptr<RemoteFileThread> thread() const;
    const std::string& url() const { return url_; }
    int event_id() const { return event_id_; }

private:
    friend class RemoteFileThread;
    RemoteFile(std::string url, std::shared_ptr<CompletionTarget> window, int event_id,
               std::shared_ptr<const Fetcher> fetcher);

    // Writes a worker's outcome unless a later fetch has taken the record over. `data` null
    // keeps the current data. Returns whether the outcome was written.
    bool _finish(const RemoteFileThread* worker, int status, SharedBytes data);
    void _post_completion();

    const std::string url_;
    const std::shared_ptr<CompletionTarget> window_;
    const int event_id_;
    const std::shared_ptr<const Fetcher> fetcher_;

    mutable std::mutex mutex_;
    int status_ = STATUS_UNKNOWN;
    bool use_cache_ = false;
    SharedBytes data_;
    std::shared_ptr<RemoteFileThread> thread_;
    std::shared_ptr<FetchObserver> observer_;
};

}  // namespace catalog
