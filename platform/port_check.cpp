/*
 * Finds out from a path's status whether it can be a serial port and words the answer for the
 * user. classify_port_path sorts the path with stat and, for character devices, by the class sysfs
 * gives; port_path_text and is_not_a_serial_port turn that kind into words and into a yes or no.
 * not_a_serial_port joins the two into one message. Doubt counts in the path's favour: a missing,
 * unreadable or unclassifiable path gives no message.
 */
#include "platform/port_check.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

namespace platform {
namespace {

// The character device's class, from sysfs ("tty", "mem", "misc"...): empty when sysfs has
// no entry for it.
std::string device_class(dev_t device) {
    std::error_code ec;
    // The link's target ends in the class name: for device 1:3 (/dev/null) its last part is "mem".
    const std::filesystem::path link =
        fmt::format("/sys/dev/char/{}:{}/subsystem", major(device), minor(device));
    // The error_code form keeps a missing sysfs entry from throwing.
    const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

// Pseudo-terminal slaves (/dev/pts/N) have no sysfs entry: their majors are 136 to 143.
bool is_pty_slave(dev_t device) { return major(device) >= 136 && major(device) <= 143; }

}  // namespace

PortPath classify_port_path(const std::string& path) {
    struct stat info {};
    // stat follows links, so a /dev/serial/by-id name is judged by the device behind it. ENOENT
    // and ENOTDIR both mean that nothing has this name; after other errors, such as EACCES,
    // something may still be there.
    if (::stat(path.c_str(), &info) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? PortPathKind::missing : PortPathKind::unexaminable, {}};
    if (S_ISREG(info.st_mode)) return {PortPathKind::regular_file, {}};
    if (S_ISDIR(info.st_mode)) return {PortPathKind::directory, {}};
    if (S_ISFIFO(info.st_mode)) return {PortPathKind::named_pipe, {}};
    if (S_ISSOCK(info.st_mode)) return {PortPathKind::socket, {}};
    if (S_ISBLK(info.st_mode)) return {PortPathKind::block_device, {}};
    if (!S_ISCHR(info.st_mode)) return {PortPathKind::unknown_device, {}};
    // Asked before sysfs, where a pseudo-terminal would come back with an empty class and end as
    // unknown_device.
    if (is_pty_slave(info.st_rdev)) return {PortPathKind::terminal, "tty"};
    std::string klass = device_class(info.st_rdev);
    if (klass.empty()) return {PortPathKind::unknown_device, {}};
    // The kind is worked out first because the next line moves `klass` away.
    const PortPathKind kind = klass == "tty" ? PortPathKind::terminal : PortPathKind::other_device;
    return {kind, std::move(klass)};
}

std::string port_path_text(const PortPath& path) {
    switch (path.kind) {
        case PortPathKind::missing: return "missing";
        case PortPathKind::unexaminable: return "a path whose status cannot be read";
        case PortPathKind::regular_file: return "a regular file";
        case PortPathKind::directory: return "a directory";
        case PortPathKind::named_pipe: return "a named pipe";
        case PortPathKind::socket: return "a socket";
        case PortPathKind::block_device: return "a block device (a disk)";
        case PortPathKind::other_device: return fmt::format("a device of another kind ({})", path.device_class);
        case PortPathKind::terminal: return "a terminal device";
        case PortPathKind::unknown_device: return "a device";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

bool is_not_a_serial_port(PortPathKind kind) {
    switch (kind) {
        case PortPathKind::regular_file:
        case PortPathKind::directory:
        case PortPathKind::named_pipe:
        case PortPathKind::socket:
        case PortPathKind::block_device:
        case PortPathKind::other_device: return true;
        case PortPathKind::missing:
        case PortPathKind::unexaminable:
        case PortPathKind::terminal:
        case PortPathKind::unknown_device: return false;
    }
    return false;
}

std::optional<std::string> not_a_serial_port(const std::string& path) {
    const PortPath found = classify_port_path(path);
    if (!is_not_a_serial_port(found.kind)) return std::nullopt;
    return fmt::format("{} is not a serial port but {}", path, port_path_text(found));
}

std::string not_a_terminal(const std::string& path) {
    return fmt::format("{} is not a serial port but a device that is no terminal", path);
}

}  // namespace platform
