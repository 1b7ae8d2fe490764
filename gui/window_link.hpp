// Work that a worker thread hands to the window, run on the GUI thread.
#pragma once

#include <wx/event.h>

#include <functional>
#include <mutex>

namespace gui {

// The window detaches its link before it goes away; work handed in after that is dropped,
// and work still queued goes with the window.
class WindowLink {
public:
    explicit WindowLink(wxEvtHandler* window) : window_(window) {}

    // Queues `work` onto the GUI thread; callable from any thread.
    void call(std::function<void()> work) {
        std::lock_guard guard(mutex_);
        if (window_) window_->CallAfter(std::move(work));
    }
    void detach() {
        std::lock_guard guard(mutex_);
        window_ = nullptr;
    }

private:
    std::mutex mutex_;
    wxEvtHandler* window_;
};

}  // namespace gui
