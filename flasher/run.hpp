// One run of the installer: the log monitor, or the flashing sequence on a chosen port.
#pragma once

#include <string>
#include <vector>

#include "flasher/options.hpp"
#include "platform/clock.hpp"

namespace flasher {

// Parses the argument vector (element 0 is the program path) and runs it.
void run_quorvinflasher(const std::vector<std::string>& argv, platform::Clock& clock = platform::real_clock());
// Runs with the given settings, the others at their defaults (the window's entry).
void run_quorvinflasher_settings(const FlasherSettings& settings, platform::Clock& clock = platform::real_clock());
// Chooses the port, then shows the logs or flashes the package. Returns on success;
// anticipated failures are QuorvinflasherError.
void run_quorvinflasher_args(const FlasherOptions& options, platform::Clock& clock = platform::real_clock());

}  // namespace flasher
