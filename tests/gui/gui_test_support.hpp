// Helpers for window tests: running the toolkit's pending deferred calls.
#pragma once

#include <wx/app.h>
#include <wx/utils.h>

#include <chrono>
#include <functional>

namespace gui_test {

// Runs every deferred call and event queued so far (from any thread).
inline void run_pending() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
}

// Runs the event loop's pending work until `done` holds or `seconds` have passed (for
// real peers such as a local HTTP server).
inline bool run_until(const std::function<bool()>& done, double seconds = 15.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        run_pending();
        wxMilliSleep(5);
    }
    return true;
}

}  // namespace gui_test
