#include "gui/flashing_thread.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "flasher/run.hpp"
#include "platform/output.hpp"

namespace gui {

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

bool FlashingThread::start() {
    const std::string key = claim_key(settings_.port);
    if (!port_claims().claim(key)) {
        say("Serial port '{}' is still in use by a running flash or log session. It is freed when "
            "that session's port closes (unplug the board), or restart the program.",
            key);
        return false;
    }
    std::thread([settings = settings_, key] {
        run(settings);
        port_claims().release(key);
    }).detach();
    return true;
}

void FlashingThread::run(const flasher::FlasherSettings& settings) {
    try {
        flasher::run_quorvinflasher_settings(settings);
    } catch (const std::exception& e) {
        say("Unexpected error: {}", e.what());
        fmt::print(stderr, "Flashing worker failed: {}\n", e.what());
    } catch (...) {
        say("Unexpected error: {}", "unknown failure");
        fmt::print(stderr, "Flashing worker failed with an unknown failure\n");
    }
}

}  // namespace gui
