// The failure of a connection that no chip answered, with what the port delivered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brennix/link/errors.hpp"

namespace brennix {

// The chip never answered a connection attempt ("Failed to connect to %s: %s"). Carries the
// first bytes the port delivered meanwhile (answers, noise and whatever an input flush
// discarded), so that a caller can tell a silent line from a board that runs its
// application or a bootloader that cannot hear the host.
class ConnectError : public FatalError {
public:
    ConnectError(const std::string& message, std::string port, std::vector<uint8_t> received)
        : FatalError(message), port(std::move(port)), received(std::move(received)) {}
    std::string port;
    std::vector<uint8_t> received;
};

// How many of the first bytes a failed connection keeps.
inline constexpr size_t CONNECT_CAPTURE_LIMIT = 4096;

}  // namespace brennix
