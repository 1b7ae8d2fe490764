// The worker that runs one flashing or log-monitor run for the window.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "flasher/options.hpp"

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

// Runs `run_quorvinflasher_settings` with its settings on a thread of its own. Nothing
// waits for it; it lives until its run ends (a log monitor: until its port fails).
class FlashingThread {
public:
    explicit FlashingThread(flasher::FlasherSettings settings) : settings_(std::move(settings)) {}

    // Starts the run unless a running worker still holds the port: then it writes why and
    // returns false. With no port named, the automatic choice counts as one port.
    bool start();

    static std::string claim_key(const std::optional<std::string>& port) { return port.value_or(""); }

private:
    static void run(const flasher::FlasherSettings& settings);
    flasher::FlasherSettings settings_;
};

}  // namespace gui
