// One live attempt to reach a chip's ROM bootloader on a port, for the connection doctor.
#pragma once

#include <string>

#include "platform/clock.hpp"
#include "platform/port_doctor.hpp"

namespace brennix {

// Connection attempts a probe makes: enough for a chip that will answer, few enough that a
// silent port is given up in seconds.
inline constexpr int PROBE_CONNECT_ATTEMPTS = 2;

// Opens `port`, resets the chip into its bootloader and synchronises (its narration is not
// shown), names the family when a chip answers, then resets the chip into its application
// and closes the port. Never fails: what went wrong is in the result.
platform::BootloaderProbe probe_bootloader(const std::string& port, platform::Clock& clock = platform::real_clock(),
                                           int attempts = PROBE_CONNECT_ATTEMPTS);

}  // namespace brennix
