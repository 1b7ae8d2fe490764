/*
 * Runs one flash or log session on a detached thread and keeps a second session off its serial
 * port. start() claims the port's key on the caller's thread; the worker then calls run(),
 * releases the key and reports the outcome. The claims sit in one process-wide set behind a mutex,
 * and a shared stop signal can end the run early.
 */
#include "gui/flashing_thread.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "flasher/diagnosis.hpp"
#include "flasher/run.hpp"
#include "gui/port_diagnosis.hpp"
#include "platform/output.hpp"

namespace gui {

// Test and insert share one lock, so of two callers racing for a free port exactly one gets true.
bool PortClaims::claim(const std::string& port) {
    std::lock_guard guard(mutex_);
    return ports_.insert(port).second;
}

void PortClaims::release(const std::string& port) {
    std::lock_guard guard(mutex_);
    ports_.erase(port);
}

bool PortClaims::in_use(const std::string& port) const {
    std::lock_guard guard(mutex_);
    return ports_.count(port) != 0;
}

PortClaims& port_claims() {
    static auto* claims = new PortClaims();  // outlives every worker
    return *claims;
}

void FlashingThread::say_port_in_use(const std::string& key) {
    say("Serial port '{}' is still in use by a running flash or log session. Stop that session first.", key);
}

bool FlashingThread::start() {
    const std::string key = claim_key(settings_.port);
    if (!port_claims().claim(key)) {
        say_port_in_use(key);
        return false;
    }
    // The lambda captures copies and not this, so the detached worker can outlive the
    // FlashingThread object.
    std::thread([settings = settings_, stop = stop_, on_end = on_end_, key] {
        const RunOutcome outcome = run(settings, stop);
        // The release comes before the callback, so on_end can start a new run on the same port.
        port_claims().release(key);
        if (on_end) on_end(outcome);
    }).detach();
    return true;
}

RunOutcome FlashingThread::run(const flasher::FlasherSettings& settings, const std::shared_ptr<StopSignal>& stop) {
    // Every port the run opens, and every pause it takes, ends when the run is stopped.
    StoppableClock clock(stop);
    platform::ScopedPortWrapper stoppable_ports(
        [stop](platform::SerialPortPtr port) { return std::make_shared<StoppablePort>(std::move(port), stop); });
    // The diagnosis of this run's failure, if it fails, is kept for the window's report.
    keep_run_diagnosis(claim_key(settings.port), {});
    try {
        flasher::run_quorvinflasher_settings(settings, clock);
    } catch (const std::exception& e) {
        // Once a stop is requested, an exception is taken as the run unwinding and falls through
        // to the stopped outcome below.
        if (!stop->requested()) {
            keep_run_diagnosis(claim_key(settings.port), flasher::diagnosis_of(e));
            say("Unexpected error: {}", e.what());
            fmt::print(stderr, "Flashing worker failed: {}\n", e.what());
            return {RunOutcome::failed, e.what()};
        }
    } catch (...) {
        if (!stop->requested()) {
            say("Unexpected error: {}", "unknown failure");
            fmt::print(stderr, "Flashing worker failed with an unknown failure\n");
            return {RunOutcome::failed, "unknown failure"};
        }
    }
    // A run that returned normally is also reported as stopped if the request came before this
    // check.
    if (stop->requested()) {
        say("Stopped by the user.");
        return {RunOutcome::stopped, ""};
    }
    return {RunOutcome::succeeded, ""};
}

}  // namespace gui
