// A completion target for tests: records every posted completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "catalog/remote_file.hpp"

namespace catalog {

class CompletionRecorder : public CompletionTarget {
public:
    using Event = std::pair<int, std::shared_ptr<RemoteFile>>;

    void post_completion(int event_id, const std::shared_ptr<RemoteFile>& remote_file) override {
        std::lock_guard guard(mutex_);
        // The pair keeps its own shared_ptr, so a recorded file stays alive until clear() or the
        // recorder's end, even when the caller has dropped it.
        events_.emplace_back(event_id, remote_file);
        changed_.notify_all();
    }
    std::vector<Event> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        events_.clear();
    }
    // Bounded wait for `count` completions to have arrived.
    bool wait_for(size_t count, double seconds) const {
        std::unique_lock guard(mutex_);
        // The predicate is tested before sleeping, so completions that arrived before the call
        // count too. More than `count` also passes; on timeout the result is false.
        return changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                                 [&] { return events_.size() >= count; });
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace catalog
