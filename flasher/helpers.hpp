// Serial port listing and choice, and the quiet call.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "flasher/errors.hpp"
#include "flasher/options.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"

namespace flasher {

struct SerialPortEntry {
    std::string device;
    std::string description;
    auto operator<=>(const SerialPortEntry&) const = default;
};

// The USB serial adapters, sorted by device name and then description.
std::vector<SerialPortEntry> list_serial_ports();

// The device name to use: the given one, or the only USB adapter there is.
std::string select_port(const FlasherOptions& options);

// Standard output silenced for the duration of one call.
class QuietOutput {
public:
    QuietOutput();
    ~QuietOutput();
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;

private:
    std::shared_ptr<platform::OutputSink> previous_;
};

[[noreturn]] void raise_serial_port_closed(const platform::SerialError& error);

// Invokes `call` with `args` while standard output is discarded, and returns its result.
// A serial port failure becomes QuorvinflasherError "Serial port closed: {}"; other
// failures pass through. Standard output is put back in every case. Two quiet calls must
// not overlap on different threads.
template <typename F, typename... Args>
std::invoke_result_t<F, Args...> prevent_print(F&& call, Args&&... args) {
    QuietOutput quiet;
    try {
        return std::invoke(std::forward<F>(call), std::forward<Args>(args)...);
    } catch (const platform::SerialError& error) {
        raise_serial_port_closed(error);
    }
}

}  // namespace flasher
