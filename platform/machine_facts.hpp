// Facts about this machine that explain why a serial port will not open or stays silent:
// the USB serial adapters in sysfs, the processes that hold a device open, the group
// database and the process's own identity. Everything is only read. The roots and the
// identity are injectable, so that tests can point them at small fixture trees.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FileStatus {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // type and permission bits, as stat reports them
};

// Who this process is, and the status of files: the operating system's answers by default.
class ProcessIdentity {
public:
    virtual ~ProcessIdentity() = default;
    virtual std::optional<FileStatus> stat(const std::string& path) const;
    virtual uid_t uid() const;
    // The login name of uid(); the number as text when the user database has no entry.
    virtual std::string user_name() const;
    // The login name of any user; the number as text when the user database has no entry.
    virtual std::string user_name_of(uid_t user) const;
    // The groups this process runs with (its primary group included).
    virtual std::vector<gid_t> groups() const;
    // The user's primary group as the user database has it.
    virtual std::optional<gid_t> primary_group() const;
    virtual pid_t pid() const;
    // Whether this process may open `path` for reading and writing (errno when not).
    virtual int access_error(const std::string& path) const;
};

// Where the facts are read. The defaults are the machine's own.
struct MachineSources {
    std::string sysfs_root = "/sys";
    std::string proc_root = "/proc";
    std::string group_file = "/etc/group";
    std::shared_ptr<const ProcessIdentity> identity;  // null: the real process

    const ProcessIdentity& who() const;
};

struct GroupEntry {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

// The entries of a group file ("name:password:gid:member,member"); malformed lines are
// skipped, an unreadable file gives none.
std::vector<GroupEntry> read_group_database(const std::string& path);

// A USB device that is, or could be, a serial adapter.
struct UsbSerialAdapter {
    std::string vid;  // four lower-case hexadecimal digits
    std::string pid;
    std::string manufacturer;
    std::string product;
    std::string known_as;  // the adapter chip, when its ids are known ("CH340"); else empty
    std::string usual_driver;  // the kernel driver such an adapter normally has ("ch341")
    std::string driver;    // the driver bound to its serial interface; empty when none
    std::vector<std::string> ttys;  // its serial devices, "ttyUSB0"

    std::string ids() const { return vid + ":" + pid; }
    // "CH340 1a86:7523 USB Serial": the chip (when known), the ids and the product name.
    std::string label() const;
};

// The "vid:pid" of every serial adapter chip the doctor knows by name ("1a86:7523").
std::vector<std::string> known_adapter_ids();

// The USB devices under SYSFS/bus/usb/devices that have a serial device, or whose ids
// are those of a known serial adapter chip; sorted by their sysfs names.
std::vector<UsbSerialAdapter> usb_serial_adapters(const MachineSources& sources);

struct ProcessInfo {
    int pid = 0;
    std::string name;  // PROC/PID/comm
    // The system service it runs as ("brltty.service", from PROC/PID/cgroup); empty when it
    // is no system service.
    std::string service;
};

struct DeviceHolders {
    std::vector<ProcessInfo> processes;
    // Some processes could not be inspected (other users' processes): there may be more.
    bool incomplete = false;
};

// The processes (this one excepted) with an open descriptor on `device` (or on the file a
// link such as /dev/serial/by-id/... points to), from PROC/*/fd; sorted by pid.
DeviceHolders processes_holding(const std::string& device, const MachineSources& sources);

// The processes whose name is `name`, sorted by pid.
std::vector<ProcessInfo> processes_named(const std::string& name, const MachineSources& sources);

}  // namespace platform
