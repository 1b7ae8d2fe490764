/*
 * Lists the USB serial adapters, settles on one device name for a run, and silences output for a
 * while. select_port takes the name it was given, else the single listed adapter, and throws when
 * there are none or several. A QuietOutput holds the former output sink from construction to
 * destruction, so nested ones must end in reverse order.
 */
#include "flasher/helpers.hpp"

#include "flasher/diagnosis.hpp"
#include "platform/port_doctor.hpp"

#include <algorithm>

namespace flasher {
namespace {

// "CP2102 - CP2102" reads as "CP2102"; anything else stays whole.
std::string shorten_description(const std::string& description) {
    const std::string separator = " - ";
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = description.find(separator, start);
        if (at == std::string::npos) break;
        parts.push_back(description.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(description.substr(start));
    // Needs exactly two equal parts: "A - A" becomes "A", while "A - A - A" splits into three and
    // stays whole.
    if (parts.size() == 2 && parts[0] == parts[1]) return parts[0];
    return description;
}

}  // namespace

std::vector<SerialPortEntry> list_serial_ports() {
    std::vector<SerialPortEntry> ports;
    for (const auto& info : platform::enumerate_serial_ports()) {
        // Ports without a USB vendor and product pair in their hardware id are left out.
        if (info.device.empty() || info.hwid.find("VID:PID") == std::string::npos) continue;
        ports.push_back({info.device, shorten_description(info.description)});
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::string select_port(const FlasherOptions& options) {
    // A given name is not looked up in the list, so it may be one that enumeration does not
    // report.
    if (options.port) {
        say("Using '{}' as serial port.", *options.port);
        return *options.port;
    }
    auto ports = list_serial_ports();
    if (ports.empty()) throw DiagnosedError("No serial port found!", platform::diagnose_no_port(machine_sources()));
    if (ports.size() > 1) {
        say("Found more than one serial port:");
        for (const auto& p : ports) say(" * {} ({})", p.device, p.description);
        say("Please choose one with the --port argument.");
        throw QuorvinflasherError();
    }
    say("Auto-detected serial port: {}", ports[0].device);
    return ports[0].device;
}

// The discarding sink stands in for the system's null device; it lives as long as the process.
QuietOutput::QuietOutput() : previous_(platform::swap_output(platform::null_sink())) {}
QuietOutput::~QuietOutput() { platform::swap_output(std::move(previous_)); }

void raise_serial_port_closed(const platform::SerialError& error) {
    throw BoardDisconnected("Serial port closed: ", error.what());
}

}  // namespace flasher
