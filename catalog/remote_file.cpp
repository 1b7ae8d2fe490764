/*
 * Fetches a URL into memory on a worker thread and settles the outcome in a shared record.
 * RemoteFile::get installs a new worker as the record's current one and starts it. The worker
 * gathers chunks in its own buffer and hands the result to _finish, which accepts it only from the
 * worker that is still current. An accepted success is then announced to the window, and also
 * stored in the process-wide cache if the record has ever asked for caching. The record's mutex
 * guards its changing fields and is released before the window or the observer is called.
 */
#include "catalog/remote_file.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "catalog/url.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"
#include "platform/visible_text.hpp"

namespace catalog {

SharedBytes RemoteFileCache::get(const std::string& url) const {
    std::lock_guard guard(lock);
    auto it = entries.find(url);
    return it == entries.end() ? nullptr : it->second;
}

void RemoteFileCache::set(const std::string& url, SharedBytes data) {
    std::lock_guard guard(lock);
    entries[url] = std::move(data);
}

void RemoteFileCache::flush() {
    std::lock_guard guard(lock);
    entries.clear();
}

RemoteFileCache& cache() {
    static auto* instance = new RemoteFileCache();  // outlives every detached worker
    return *instance;
}

void flush_cache() { cache().flush(); }

std::shared_ptr<const Fetcher> default_fetcher() {
    static const auto fetcher = [] {
        auto f = std::make_shared<Fetcher>();
        f->options.connect_timeout = FETCH_TIMEOUT;
        f->options.read_timeout = FETCH_TIMEOUT;
        return std::shared_ptr<const Fetcher>(std::move(f));
    }();
    return fetcher;
}

namespace {

// Only web URLs are fetched: a catalog must not make us read local files or other services.
void check_scheme(const std::string& url) {
    const std::string scheme = url_scheme(url);
    if (scheme != "http" && scheme != "https")
        throw platform::HttpError("unsupported URL (only http and https are fetched): '" + url + "'");
}

}  // namespace

// ---- RemoteFileThread ----

RemoteFileThread::RemoteFileThread(const std::shared_ptr<RemoteFile>& file, std::shared_ptr<const Fetcher> fetcher)
    : remote_file(file), fetcher_(std::move(fetcher)) {}

RemoteFileThread::~RemoteFileThread() {
    // Possibly on the worker thread itself, when its own reference was the last one.
    if (thread_.joinable()) thread_.detach();
}

// The worker holds its record only weakly. If the record is already gone nothing starts,
// `started_` stays false, and wait_finished then returns true at once.
void RemoteFileThread::start() {
    auto file = remote_file.lock();
    if (!file) return;
    {
        std::lock_guard guard(state_mutex_);
        started_ = true;
    }
    std::lock_guard guard(join_mutex_);
    // The closure keeps both worker and record alive until the run ends, so callers may drop
    // theirs. `join_mutex_` keeps this assignment from racing with the join in wait_finished.
    thread_ = std::thread([self = shared_from_this(), file] {
        self->run(file);
        self->mark_finished();
    });
}

bool RemoteFileThread::is_alive() const {
    std::lock_guard guard(state_mutex_);
    return started_ && !finished_;
}

// Waits in two stages: up to `seconds` for the finished flag, then a join that only has to cover
// the thread's last steps after mark_finished. The worker's own thread skips the join, since a
// thread cannot join itself.
bool RemoteFileThread::wait_finished(double seconds) {
    {
        std::unique_lock guard(state_mutex_);
        if (!finished_changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                                        [this] { return !started_ || finished_; }))
            return false;
    }
    std::lock_guard guard(join_mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return true;
}

void RemoteFileThread::mark_finished() {
    std::lock_guard guard(state_mutex_);
    finished_ = true;
    finished_changed_.notify_all();
}

// A 2500-byte chunk goes in as pieces of 1024, 1024 and 452 bytes, with the cancel flag read
// before each. The size is tested before the insert, so exactly 64 MiB passes and one byte more
// throws; fetch turns that into STATUS_ERROR.
bool RemoteFileThread::take_chunk(std::span<const uint8_t> chunk, Bytes& buffer) {
    while (!chunk.empty()) {
        auto piece = chunk.first(std::min(chunk.size(), CHUNK_SIZE));
        if (cancel_pending.load()) return false;
        if (buffer.size() + piece.size() > MAX_DOWNLOAD_SIZE) {
            throw std::runtime_error(fmt::format("the download is larger than {} MB, more than any release "
                                                 "package can be",
                                                 MAX_DOWNLOAD_SIZE >> 20));
        }
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        chunk = chunk.subspan(piece.size());
    }
    return true;
}

void RemoteFileThread::run(const std::shared_ptr<RemoteFile>& file) {
    std::shared_ptr<FetchObserver> observer;
    {
        // Copied once, so a set_observer call during the fetch does not affect it, and the
        // observer is called without the record's lock and may query the record.
        std::lock_guard guard(file->mutex_);
        observer = file->observer_;
    }
    fetch(file, observer);
}

void RemoteFileThread::fetch(const std::shared_ptr<RemoteFile>& file, const std::shared_ptr<FetchObserver>& observer) {
    const std::string& url = file->url();
    say("Downloading {}", platform::shown_url(url));
    Bytes buffer;
    bool aborted = false;
    uint64_t announced = 0;
    // The message is written in either case, but after a cancel the observer is not told, because
    // the user no longer waits for this fetch.
    auto fail = [&](const std::string& text) {
        // The failure's text may carry what a server or a catalog sent.
        const std::string message = platform::visible_text(text);
        platform::write_line(message);
        if (observer && !cancel_pending.load()) observer->failed(message);
    };
    try {
        check_scheme(url);
        platform::HttpOptions options = fetcher_->options;
        if (observer) options.on_content_length = [&](uint64_t length) { announced = length; };
        // An error response's body is read for its first kilobytes only, and a cancel stops it too.
        options.cancelled = [this] { return cancel_pending.load(); };
        const bool complete = fetcher_->get(
            url,
            [&](std::span<const uint8_t> chunk) {
                // An empty chunk carries no progress, so it continues the transfer without a
                // report.
                if (chunk.empty()) return true;
                aborted = !take_chunk(chunk, buffer);
                if (!aborted && observer) observer->received(buffer.size(), announced);
                return !aborted;
            },
            options);
        // A cancel noticed through `options.cancelled` rather than in the chunk callback leaves
        // `aborted` false, so it is picked up here. A cancel that comes after a complete transfer
        // changes nothing: the content is kept.
        if (!complete && cancel_pending.load()) aborted = true;
        if (aborted) {
            say("Download aborted");
            file->_finish(this, RemoteFile::STATUS_ABORT, nullptr);
            return;
        }
        // `buffer` is moved into shared, read-only storage, not copied. A fetch that was replaced
        // meanwhile gets false here and posts no event.
        if (file->_finish(this, RemoteFile::STATUS_OK, std::make_shared<const Bytes>(std::move(buffer))))
            file->_post_completion();
    } catch (const platform::HttpStatusError& e) {
        // The error response's body becomes the data, as a body always does.
        buffer.insert(buffer.end(), e.body().begin(), e.body().end());
        // The record is settled before `fail` runs, so an observer that looks at it from failed()
        // finds the error status and the body already there.
        file->_finish(this, RemoteFile::STATUS_ERROR, std::make_shared<const Bytes>(std::move(buffer)));
        fail(fmt::format("HTTP error: {}", e.what()));
    } catch (const platform::HttpTimeout& e) {
        // The partial buffer is dropped, so data() still returns what an earlier fetch left, if
        // anything.
        file->_finish(this, RemoteFile::STATUS_ERROR, nullptr);
        fail(fmt::format("Timeout while downloading file: {}", e.what()));
    } catch (const std::exception& e) {
        file->_finish(this, RemoteFile::STATUS_ERROR, nullptr);
        fail(fmt::format("Unexpected error: {}", e.what()));
    }
}

// ---- RemoteFile ----

RemoteFile::RemoteFile(std::string url, std::shared_ptr<CompletionTarget> window, int event_id,
                       std::shared_ptr<const Fetcher> fetcher)
    : url_(std::move(url)),
      window_(std::move(window)),
      event_id_(event_id),
      fetcher_(fetcher ? std::move(fetcher) : default_fetcher()) {}

std::shared_ptr<RemoteFile> RemoteFile::create(std::string url, std::shared_ptr<CompletionTarget> window, int event_id,
                                               std::shared_ptr<const Fetcher> fetcher) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain `new`.
    return std::shared_ptr<RemoteFile>(new RemoteFile(std::move(url), std::move(window), event_id, std::move(fetcher)));
}

// Chooses between cache and fetch under the lock, then acts on the choice after releasing it.
// `use_cache_` is never reset: a later get(false) skips the lookup and downloads afresh, yet its
// success still replaces the cached entry.
void RemoteFile::get(bool use_cache) {
    std::shared_ptr<RemoteFileThread> previous;
    std::shared_ptr<RemoteFileThread> worker;
    bool hit = false;
    {
        std::lock_guard guard(mutex_);
        previous = thread_;
        if (use_cache) {
            use_cache_ = true;
            if (SharedBytes cached = cache().get(url_)) {
                // The cached content wins over a fetch still running for this record.
                data_ = std::move(cached);
                status_ = STATUS_OK;
                // With no current worker, _finish refuses whatever the replaced one delivers, even
                // if it ends before its cancel arrives.
                thread_ = nullptr;
                hit = true;
            }
        }
        if (!hit) {
            worker = std::make_shared<RemoteFileThread>(shared_from_this(), fetcher_);
            thread_ = worker;
        }
    }
    if (previous) previous->cancel();
    if (hit) {
        // Runs on the caller's thread, before get returns. It must stay outside the locked block,
        // since a target that calls status() or data() would lock the same non-recursive mutex
        // again.
        _post_completion();
        return;
    }
    worker->start();
}

void RemoteFile::set_observer(std::shared_ptr<FetchObserver> observer) {
    std::lock_guard guard(mutex_);
    observer_ = std::move(observer);
}

void RemoteFile::cancel() {
    if (auto worker = thread(); worker && worker->is_alive()) worker->cancel();
}

std::string RemoteFile::sha256() const {
    // Holding its own reference lets the hash run without the lock while a new fetch replaces
    // `data_`. The digest is computed anew on every call.
    SharedBytes content = data();
    if (!content) return "";
    return platform::to_hex(platform::sha256(*content));
}

int RemoteFile::status() const {
    std::lock_guard guard(mutex_);
    return status_;
}

SharedBytes RemoteFile::data() const {
    std::lock_guard guard(mutex_);
    return data_;
}

bool RemoteFile::use_cache() const {
    std::lock_guard guard(mutex_);
    return use_cache_;
}

std::shared_ptr<RemoteFileThread> RemoteFile::thread() const {
    std::lock_guard guard(mutex_);
    return thread_;
}

// The ownership test and the writes share one lock, so no new get() can slip between them. If
// worker A ends after get() has installed worker B, the pointers differ and A's result is
// discarded whole: status, data and cache entry.
bool RemoteFile::_finish(const RemoteFileThread* worker, int status, SharedBytes data) {
    std::lock_guard guard(mutex_);
    if (thread_.get() != worker) return false;  // a later fetch owns the record now
    status_ = status;
    if (data) data_ = std::move(data);
    if (status == STATUS_OK && use_cache_) cache().set(url_, data_);
    return true;
}

void RemoteFile::_post_completion() {
    if (window_) window_->post_completion(event_id_, shared_from_this());
}

}  // namespace catalog
