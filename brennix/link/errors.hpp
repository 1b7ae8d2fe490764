// The bootloader library's failure types.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

class ESPLoader;

// Every anticipated failure of the library; the type callers catch.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // `message` followed by " (result was %s)" with `result` as uppercase hex pairs.
    static FatalError WithResult(std::string_view message, std::span<const uint8_t> result);
};

// The chip never answered a connection attempt ("Failed to connect to %s: %s"). Carries the
// first bytes the port delivered meanwhile, so that a caller can tell a silent line from a
// board that runs its application or a bootloader that cannot hear the host.
class ConnectError : public FatalError {
public:
    ConnectError(const std::string& message, std::string port, std::vector<uint8_t> received)
        : FatalError(message), port(std::move(port)), received(std::move(received)) {}
    std::string port;
    std::vector<uint8_t> received;
};

// An operation that this loader's ROM bootloader (or family) lacks.
class NotImplementedInROMError : public FatalError {
public:
    // "%s ROM does not support function %s." (CHIP_NAME, operation)
    NotImplementedInROMError(const ESPLoader& loader, std::string_view operation);
    // A family's own wording.
    explicit NotImplementedInROMError(const std::string& message) : FatalError(message) {}
};

// A function that this chip family does not have at all.
class NotSupportedError : public FatalError {
public:
    // "Function %s is not supported for %s." (function, CHIP_NAME)
    NotSupportedError(const ESPLoader& loader, std::string_view function);
};

// The chip refused a command as invalid. Deliberately NOT a FatalError: handlers that
// catch FatalError let it pass.
class UnsupportedCommandError : public std::runtime_error {
public:
    UnsupportedCommandError(const ESPLoader& loader, uint8_t op);
};

}  // namespace brennix
