// The bootloader library's failure types.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brennix {

class ESPLoader;

// Every anticipated failure of the library; the type callers catch.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // `message` followed by " (result was %s)" with `result` as uppercase hex pairs.
    static FatalError WithResult(std::string_view message, std::span<const uint8_t> result);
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
