// Asking whether a serial port name can be opened, before a run needs it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Why `name` cannot be opened, or nothing when it can, asked before a run so that a wrong
// name is reported at once. A device must exist and open (it is closed again at once); a
// "SCHEME://" name needs a known scheme, and a socket or rfc2217 name a host and a port number
// (nothing is connected).
std::optional<std::string> serial_port_problem(const std::string& name);

}  // namespace platform
