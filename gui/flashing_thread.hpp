// The worker that runs one flashing or log-monitor run for the window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "flasher/options.hpp"
#include "gui/run_control.hpp"

namespace gui {

// The serial ports that running workers use. A port is claimed before a worker starts and
// given back when it ends, so two workers never share one port.
class PortClaims {
public:
    // True when `port` was free and is now claimed.
    bool claim(const std::string& port);
    void release(const std::string& port);
    bool in_use(const std::string& port) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> ports_;
};

PortClaims& port_claims();

// How a run ended.
struct RunOutcome {
    enum Kind { succeeded, failed, stopped };
    Kind kind = succeeded;
    std::string message;  // a failure's message
};

// Runs `run_quorvinflasher_settings` with its settings on a thread of its own. Nothing
// waits for it; it lives until its run ends (a log monitor: until its port fails or the run
// is stopped).
class FlashingThread {
public:
    explicit FlashingThread(flasher::FlasherSettings settings) : settings_(std::move(settings)) {}

    // Called on the worker's thread once the run has ended and its port is free again.
    void on_end(std::function<void(const RunOutcome&)> callback) { on_end_ = std::move(callback); }
    // Requesting a stop ends the run's waits on its port and clock; the run then unwinds.
    const std::shared_ptr<StopSignal>& stop_signal() const { return stop_; }

    // Starts the run unless a running worker still holds the port: then it writes why and
    // returns false. With no port named, the automatic choice counts as one port.
    bool start();

    static std::string claim_key(const std::optional<std::string>& port) { return port.value_or(""); }
    // The line written when a run is refused because `key` is in use.
    static void say_port_in_use(const std::string& key);

private:
    static RunOutcome run(const flasher::FlasherSettings& settings, const std::shared_ptr<StopSignal>& stop);

    flasher::FlasherSettings settings_;
    std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
    std::function<void(const RunOutcome&)> on_end_;
};

}  // namespace gui
