/*
 * Queues fetch completions on a window, under the mutex that detach also takes, so nothing more is
 * queued once detach has returned.
 */
#include "gui/remote_file_event.hpp"

namespace gui {

wxDEFINE_EVENT(event_type, RemoteFileEvent);

void WindowCompletionTarget::post_completion(int event_id, const std::shared_ptr<catalog::RemoteFile>& remote_file) {
    std::lock_guard guard(mutex_);
    if (window_) wxQueueEvent(window_, new RemoteFileEvent(event_type, event_id, remote_file));
}

void WindowCompletionTarget::detach() {
    std::lock_guard guard(mutex_);
    window_ = nullptr;
}

}  // namespace gui
