// The system's serial ports through libserialport, with pyserial-style hardware texts:
// "USB VID:PID=10C4:EA60 SER=0001 LOCATION=1-1.2" for USB adapters.
#include <libserialport.h>
#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/serial_backends.hpp"

namespace platform {
namespace {

std::string text_or(const char* text, const char* fallback) {
    // A null pointer and an empty string are treated alike, since libserialport returns null for
    // details it does not have.
    return text && *text ? std::string(text) : std::string(fallback);
}

// The USB port path ("1-1.2") of a tty device, from sysfs where the system has it.
std::string usb_location(const std::string& device) {
    // "/dev/ttyUSB0" is cut to "ttyUSB0" and looked up as "/sys/class/tty/ttyUSB0/device". Where
    // that link does not resolve, the location is empty and hardware_id leaves it out.
    auto slash = device.rfind('/');
    std::string base = slash == std::string::npos ? device : device.substr(slash + 1);
    std::string link = "/sys/class/tty/" + base + "/device";
    char resolved[PATH_MAX];
    if (!::realpath(link.c_str(), resolved)) return {};
    // .../usb1/1-1/1-1.2/1-1.2:1.0[/ttyUSB0]: the interface directory holds a ':'.
    std::string path = resolved;
    // Walks up from the end of the path. For ".../1-1.2:1.0/ttyUSB0", "ttyUSB0" has no colon and
    // is cut off, then "1-1.2:1.0" matches and yields "1-1.2". The '-' is required too, so that a
    // PCI directory such as "0000:00:14.0" is not mistaken for a USB interface. Running out of
    // slashes ends the search.
    for (;;) {
        auto cut = path.rfind('/');
        if (cut == std::string::npos) return {};
        std::string part = path.substr(cut + 1);
        auto colon = part.find(':');
        if (colon != std::string::npos && part.find('-') != std::string::npos) return part.substr(0, colon);
        path.resize(cut);
    }
}

std::string hardware_id(sp_port* port, const std::string& device) {
    switch (sp_get_port_transport(port)) {
        case SP_TRANSPORT_USB: {
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(port, &vid, &pid) != SP_OK) return "USB";
            // Four upper-case digits with leading zeros, so 0x403 is written as "0403".
            std::string hwid = fmt::format("USB VID:PID={:04X}:{:04X}", vid, pid);
            if (const char* serial = sp_get_port_usb_serial(port); serial && *serial) hwid += fmt::format(" SER={}", serial);
            if (std::string location = usb_location(device); !location.empty()) hwid += " LOCATION=" + location;
            return hwid;
        }
        case SP_TRANSPORT_BLUETOOTH: return "BLUETOOTH";
        default: return "n/a";
    }
}

}  // namespace

std::vector<PortInfo> enumerate_system_ports() {
    std::vector<PortInfo> ports;
    sp_port** list = nullptr;
    // A failed listing gives an empty result, the same as a system without ports.
    if (sp_list_ports(&list) != SP_OK) return ports;
    // The list ends with a null pointer. Its names and descriptions are copied into strings,
    // because sp_free_port_list releases them with the list.
    for (sp_port** p = list; *p; ++p) {
        PortInfo info;
        info.device = text_or(sp_get_port_name(*p), "");
        info.description = text_or(sp_get_port_description(*p), "n/a");
        info.hwid = hardware_id(*p, info.device);
        ports.push_back(std::move(info));
    }
    sp_free_port_list(list);
    return ports;
}

}  // namespace platform
