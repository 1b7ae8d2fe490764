/*
 * Opens serial ports by name, tells beforehand why a name may not work, and lists the ports
 * present. A name with "://" goes to the factory registered for its scheme or to a built-in
 * network backend; other names are taken as device paths. Registered schemes and the replacement
 * enumerator are shared by the process under one mutex, while the port wrapper belongs to one
 * thread. Factories and the enumerator are copied out under the lock and called after its release,
 * so they may use these functions themselves.
 */
#include "platform/serial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/port_check.hpp"
#include "platform/serial_backends.hpp"

namespace platform {
namespace {

// Function-local statics are built at first use, so a registration made during another file's
// static initialisation finds them ready.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, SerialPortFactory>& schemes() {
    static std::map<std::string, SerialPortFactory> table;
    return table;
}

PortEnumerator& enumerator_override() {
    static PortEnumerator e;
    return e;
}

// One per thread, so it needs no lock and does not touch ports that other threads open.
ScopedPortWrapper::Wrap& thread_port_wrapper() {
    thread_local ScopedPortWrapper::Wrap wrap;
    return wrap;
}

}  // namespace

// The outer wrapper is set aside, not combined with the new one, and comes back at destruction.
// Nested scopes must therefore end in reverse order, on the thread that began them.
ScopedPortWrapper::ScopedPortWrapper(Wrap wrap) : previous_(std::move(thread_port_wrapper())) {
    thread_port_wrapper() = std::move(wrap);
}

ScopedPortWrapper::~ScopedPortWrapper() { thread_port_wrapper() = std::move(previous_); }

Bytes SerialPort::read_line() {
    Bytes line;
    for (;;) {
        // Each byte gets the full timeout afresh, so a slow line can take far longer than one
        // timeout. An empty read ends the wait and returns the part received so far, without a
        // line feed.
        Bytes b = read(1);
        if (b.empty()) return line;
        line.push_back(b[0]);
        if (b[0] == '\n') return line;
    }
}

Bytes SerialPort::read_now(size_t size) {
    if (size == 0) return {};
    auto saved = timeout();
    // A zero timeout takes only what has already arrived; the old limit is put back on both ways
    // out.
    set_timeout(0.0);
    Bytes out;
    try {
        out = read(size);
    } catch (...) {
        set_timeout(saved);
        throw;
    }
    set_timeout(saved);
    return out;
}

void register_serial_scheme(const std::string& scheme, SerialPortFactory factory) {
    std::lock_guard lock(registry_mutex());
    schemes()[scheme] = std::move(factory);
}

SerialPortPtr open_serial_port(const std::string& name, unsigned baud, std::optional<double> timeout) {
    SerialPortPtr port;
    auto sep = name.find("://");
    if (sep != std::string::npos) {
        std::string scheme = name.substr(0, sep);
        SerialPortFactory factory;
        {
            std::lock_guard lock(registry_mutex());
            auto it = schemes().find(scheme);
            if (it != schemes().end()) factory = it->second;
        }
        // Registered factories come first, so registering "socket" or "rfc2217" replaces the
        // built-in backend.
        if (factory) {
            port = factory(name, baud);
        } else if (scheme == "socket") {
            port = open_socket_port(name, baud);
        } else if (scheme == "rfc2217") {
            port = open_rfc2217_port(name, baud);
        } else {
            throw SerialError("could not open port " + name + ": unsupported URL scheme '" + scheme + "'");
        }
    } else {
        port = open_device_port(name, baud);
    }
    // Wrapped before the timeout is set, so that a wrapper with a limit of its own, such as
    // StoppablePort, receives it.
    if (const auto& wrap = thread_port_wrapper()) port = wrap(std::move(port));
    port->set_timeout(timeout);
    return port;
}

std::optional<std::string> serial_port_problem(const std::string& name) {
    if (name.empty()) return "no serial port is chosen";
    if (const auto sep = name.find("://"); sep != std::string::npos) {
        const std::string scheme = name.substr(0, sep);
        {
            std::lock_guard lock(registry_mutex());
            if (schemes().count(scheme) != 0) return std::nullopt;
        }
        if (scheme != "socket" && scheme != "rfc2217") return "unsupported URL scheme '" + scheme + "'";
        try {
            if (scheme == "socket") check_socket_url(name);
            else check_rfc2217_url(name);
        } catch (const SerialError& error) {
            return std::string(error.what());
        }
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
        if (errno == ENOENT) return "there is no device " + name;
        return name + ": " + std::strerror(errno);
    }
    // Settled before open(), so a path that is no serial port is not opened at all.
    if (auto why = not_a_serial_port(name)) return why;
    // Non-blocking: a device whose line is down must not hold the window.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            return "no permission to open " + name + " (" + std::strerror(error) + ")";
        }
        if (error == EBUSY) return name + " is in use by another program";
        return "could not open " + name + ": " + std::strerror(error);
    }
    ::close(fd);
    return std::nullopt;
}

std::vector<PortInfo> enumerate_serial_ports() {
    PortEnumerator e;
    {
        std::lock_guard lock(registry_mutex());
        e = enumerator_override();
    }
    return e ? e() : enumerate_system_ports();
}

void set_port_enumerator(PortEnumerator enumerator) {
    std::lock_guard lock(registry_mutex());
    enumerator_override() = std::move(enumerator);
}

}  // namespace platform
