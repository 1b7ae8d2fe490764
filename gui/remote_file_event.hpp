// The completion event of a fetch, posted to the window from the fetch's thread.
#pragma once

#include <wx/event.h>

#include <memory>
#include <mutex>

#include "catalog/remote_file.hpp"

namespace gui {

class RemoteFileEvent : public wxEvent {
public:
    RemoteFileEvent(wxEventType type, int id, std::shared_ptr<catalog::RemoteFile> file)
        : wxEvent(id, type), remote_file(std::move(file)) {}
    wxEvent* Clone() const override { return new RemoteFileEvent(*this); }

    std::shared_ptr<catalog::RemoteFile> remote_file;
};

// True for the completion of `current` that carries content.
inline bool completed(const RemoteFileEvent& event, const std::shared_ptr<catalog::RemoteFile>& current) {
    return current && event.remote_file == current && current->status() == catalog::RemoteFile::STATUS_OK;
}

// The event type, allocated once per process.
wxDECLARE_EVENT(event_type, RemoteFileEvent);

// Turns completions into RemoteFileEvents queued on a window. The window detaches it
// before it goes away; completions after that are dropped.
class WindowCompletionTarget : public catalog::CompletionTarget {
public:
    explicit WindowCompletionTarget(wxEvtHandler* window) : window_(window) {}
    void post_completion(int event_id, const std::shared_ptr<catalog::RemoteFile>& remote_file) override;
    void detach();

private:
    std::mutex mutex_;
    wxEvtHandler* window_;
};

}  // namespace gui
