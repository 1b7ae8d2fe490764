// Asking whether a serial port name can be opened, before a run needs it, and what a local
// path that is no serial port is instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a local path names, as far as a serial port is concerned. Found from the path's
// status and, for character devices, the device's class; nothing is opened.
enum class PortPathKind {
    missing,           // nothing by that name
    unexaminable,      // its status cannot be read (a directory on the way may not be searched)
    regular_file,
    directory,
    named_pipe,
    socket,
    block_device,
    other_device,      // a character device of another class (/dev/null, /dev/zero, /dev/watchdog)
    terminal,          // a terminal device: a serial adapter, a built-in UART, a pseudo-terminal
    unknown_device,    // a character device whose class cannot be read: it may be a serial port
};

struct PortPath {
    PortPathKind kind = PortPathKind::missing;
    std::string device_class;  // a character device's class: "tty", "mem", "misc"... (when known)
};

PortPath classify_port_path(const std::string& path);

// The kind in words: "a regular file", "a directory", "a named pipe", "a device of another
// kind (mem)"...
std::string port_path_text(const PortPath& path);

// True for the kinds that exist and can be no serial port.
bool is_not_a_serial_port(PortPathKind kind);

// "NAME is not a serial port but a regular file" (and likewise for every kind that exists and
// can be no serial port), or nothing when `path` may be one or does not exist. The one check
// the installer, the chip tool, the window and the diagnosis make before a local device is
// opened.
std::optional<std::string> not_a_serial_port(const std::string& path);

// "NAME is not a serial port but a device that is no terminal": for a device whose kind could
// not be told before it was opened, when the terminal settings are refused (ENOTTY).
std::string not_a_terminal(const std::string& path);

// Why `name` cannot be opened, or nothing when it can, asked before a run so that a wrong
// name is reported at once. A device must exist, be no other kind of file (not_a_serial_port)
// and open (it is closed again at once); a "SCHEME://" name needs a known scheme, and a socket
// or rfc2217 name a host and a port number (nothing is connected).
std::optional<std::string> serial_port_problem(const std::string& name);

}  // namespace platform
