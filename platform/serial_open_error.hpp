// The failure of opening a local serial device, with the operating system's error number.
#pragma once

#include <string>

#include "platform/serial.hpp"

namespace platform {

// A local device that could not be opened; `error` is the operating system's error number
// (EACCES, EBUSY, ENOENT ...).
class SerialOpenError : public SerialError {
public:
    SerialOpenError(const std::string& message, std::string device, int error)
        : SerialError(message), device(std::move(device)), error(error) {}
    std::string device;
    int error;
};

}  // namespace platform
