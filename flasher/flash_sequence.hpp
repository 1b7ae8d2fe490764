// The flashing run on a chosen port: package, chip, stub, erase, write, reset, log monitor.
#pragma once

#include <string>

#include "flasher/options.hpp"
#include "platform/clock.hpp"

namespace flasher {

void run_flashing_sequence(const std::string& port, const FlasherOptions& options, platform::Clock& clock);

}  // namespace flasher
