// Runs the installer with its output captured, as the installer's tests look at it.
#pragma once

#include <memory>
#include <string>

#include "flasher/run.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"

namespace flasher::testing {

// Returns what the run wrote; on failure `output` keeps it and the failure goes on.
inline std::string run_captured(const flasher::FlasherSettings& settings, platform::Clock& clock, std::string& output) {
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    try {
        flasher::run_quorvinflasher_settings(settings, clock);
    } catch (...) {
        output = sink->text();
        throw;
    }
    output = sink->text();
    return output;
}

}  // namespace flasher::testing
