// The connection doctor for ports on serial servers ("rfc2217://HOST:PORT"): why the
// server could not be used, and the fix.
#pragma once

#include <string>
#include <vector>

#include "platform/tcp_connect.hpp"

namespace platform {

// A name that denotes a port on an RFC 2217 serial server.
bool is_rfc2217_port(const std::string& port);

// The diagnosis lines ("Diagnosis:" first) after an RFC 2217 server could not be reached or
// did not speak RFC 2217; empty for other ports.
std::vector<std::string> diagnose_serial_server(const NetworkPortError& error);

}  // namespace platform
