/*
 * Explains in plain lines why a serial port cannot be opened, does not answer or is missing, and
 * what to do about it. The public diagnose_ functions each take one kind of failure and return
 * text, built by helpers that append to a list the caller owns; run_port_diagnosis instead writes
 * its findings out as it goes. It hands a named port, or each adapter's port in turn, to
 * diagnose_port, which checks the device, probes it and passes a failure on to those same
 * functions. Facts about users, processes and adapters come through the MachineSources argument,
 * and nothing is remembered between calls.
 */
#include "platform/port_doctor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/output.hpp"
#include "platform/port_check.hpp"
#include "platform/port_doctor_network.hpp"

namespace platform {
namespace fs = std::filesystem;
namespace {

// Matched exactly, capitals included, anywhere in what the board sent. classify_reply takes its
// presence as the sign that the chip reached its bootloader, whatever else arrived with it.
constexpr std::string_view BOOTLOADER_BANNER = "waiting for download";

// Writes a mode much as ls does: a character device with mode 0660 gives "crw-rw----". Set-id and
// sticky bits are not shown, and a type without a letter here gets "-", as a regular file does.
std::string mode_text(mode_t mode) {
    std::string text = S_ISCHR(mode)    ? "c"
                       : S_ISDIR(mode)  ? "d"
                       : S_ISBLK(mode)  ? "b"
                       : S_ISFIFO(mode) ? "p"
                       : S_ISSOCK(mode) ? "s"
                                        : "-";
    const char* letters = "rwxrwxrwx";
    // 0400 is the owner's read bit. Shifting it right by 0 to 8 walks through the nine permission
    // bits in the order of `letters`: bit 4 tests 0020, the group's write bit, and takes the
    // second "w".
    for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

// The device a name finally points to (/dev/serial/by-id/... is a link).
std::string resolved(const std::string& device) {
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist, so the name of an
    // unplugged device still resolves. On an error the name is kept as given.
    fs::path path = fs::weakly_canonical(device, ec);
    return ec ? device : path.string();
}

// Matches by the last part of the resolved name: a by-id link to /dev/ttyUSB0 is looked up as
// "ttyUSB0". The result points into `adapters`, so it is valid only while that list lives
// unchanged; null means that no adapter has the device.
const UsbSerialAdapter* adapter_of(const std::string& device, const std::vector<UsbSerialAdapter>& adapters) {
    const std::string tty = fs::path(resolved(device)).filename().string();
    for (const UsbSerialAdapter& adapter : adapters)
        if (std::find(adapter.ttys.begin(), adapter.ttys.end(), tty) != adapter.ttys.end()) return &adapter;
    return nullptr;
}

// The groups that exist to give their members the serial ports: Debian's and Ubuntu's
// dialout, uucp where Arch and others have it, plugdev where some USB devices are given to
// it. Membership of any other group a device may have (disk, root, shadow, tty, kmem...)
// grants far more than one port, so it is never advised.
constexpr std::array<std::string_view, 3> SERIAL_GROUPS{"dialout", "uucp", "plugdev"};

// Compares names exactly. A group that the database has no name for arrives here as a number and
// so does not count.
bool is_serial_group(const std::string& group) {
    return std::find(SERIAL_GROUPS.begin(), SERIAL_GROUPS.end(), group) != SERIAL_GROUPS.end();
}

// What the device's status and the user's groups say about access to it.
struct Access {
    // While this is false the other fields keep their defaults, with empty names and every flag
    // false, so it has to be looked at before the rest is used.
    bool known = false;  // the device could be examined
    std::string user;
    std::string owner;   // the device's owner by name (or number)
    std::string group;   // the device's group by name (or number)
    std::string mode;
    bool root = false;         // this process runs as root, which may open any device
    bool owner_rw = false;     // its owner may read and write it
    bool group_rw = false;     // its group may read and write it
    bool owned = false;        // the user owns it and may read and write it
    bool others_rw = false;    // everybody may read and write it
    bool in_session = false;   // this process runs with the device's group
    bool in_database = false;  // the group database makes the user a member

    // The mode's bits alone let this user read and write the device.
    bool allowed() const { return root || owned || others_rw || (group_rw && in_session); }
};

// Keeps apart what the running process has (in_session) and what the group database grants
// (in_database). A user just added to dialout has the second but not the first until the next
// login, and permission_lines words its advice by that difference.
Access access_of(const std::string& device, const MachineSources& sources) {
    Access access;
    const ProcessIdentity& who = sources.who();
    std::optional<FileStatus> status = who.stat(device);
    if (!status) return access;
    access.known = true;
    access.user = who.user_name();
    access.owner = who.user_name_of(status->owner);
    access.mode = mode_text(status->mode);
    // The number stands in until a database entry with this gid supplies the name, so a group
    // without an entry is reported as, say, "987".
    access.group = std::to_string(status->group);
    for (const GroupEntry& entry : read_group_database(sources.group_file)) {
        if (entry.gid != status->group) continue;
        access.group = entry.name;
        access.in_database = std::find(entry.members.begin(), entry.members.end(), access.user) != entry.members.end();
        break;
    }
    // A primary group comes from the user's own account entry and is often not repeated in the
    // group's member list, so the list alone would miss it.
    if (who.primary_group() == status->group) access.in_database = true;
    std::vector<gid_t> groups = who.groups();
    access.in_session = std::find(groups.begin(), groups.end(), status->group) != groups.end();
    access.root = who.uid() == 0;
    // Both bits must be set, here and for the group and the others, since talking to a board takes
    // reading and writing. Mode 0640 therefore gives the owner access but not the group: its 040
    // is not 060.
    access.owner_rw = (status->mode & 0600) == 0600;
    access.group_rw = (status->mode & 060) == 060;
    access.owned = status->owner == who.uid() && access.owner_rw;
    access.others_rw = (status->mode & 06) == 06;
    return access;
}

// What kind of node a port name is, for the advice that can reach it.
enum class NodeKind {
    usb_adapter,     // the serial device of a USB adapter: a udev rule can match its ids
    pseudo_terminal, // /dev/pts/N: it belongs to whoever opened its other end
    outside_dev,     // a node outside /dev: no udev rule names it
    other_device,    // another device under /dev (a built-in UART, a disk...)
};

// The order matters: an adapter's device and /dev/pts both lie under /dev, so the narrower kinds
// are settled before the broad test. rfind with position 0 asks whether the path begins with the
// text.
NodeKind node_kind(const std::string& device, const UsbSerialAdapter* adapter) {
    if (adapter) return NodeKind::usb_adapter;
    const std::string path = resolved(device);
    if (path.rfind("/dev/pts/", 0) == 0 || path == "/dev/ptmx") return NodeKind::pseudo_terminal;
    if (path.rfind("/dev/", 0) != 0) return NodeKind::outside_dev;
    return NodeKind::other_device;
}

// A command to paste into a shell. The doubled braces are fmt's way of writing single ones, so the
// rule reads ATTRS{idVendor}. The file is written by `sudo tee` because a plain redirection would
// run with the user's own rights. Its number matters: udev reads rules files in name order, and
// the tag has to be set before systemd's 73- file, which acts on it.
std::string udev_rule(const UsbSerialAdapter& adapter) {
    return fmt::format(R"(echo 'SUBSYSTEM=="tty", ATTRS{{idVendor}}=="{}", ATTRS{{idProduct}}=="{}", TAG+="uaccess"' | )"
                       "sudo tee /etc/udev/rules.d/70-varnix-serial.rules",
                       adapter.vid, adapter.pid);
}

// Who may use the device, for a line that says so: "only root", "only root, its owner bob
// and group disk".
std::string who_may_use(const Access& access) {
    // Root comes first in every case, so an owner called root is not listed again: owner root with
    // a group that may read and write gives "only root and group disk". Callers come here only
    // once access for everybody is ruled out, which this wording could not express.
    std::vector<std::string> who{"root"};
    if (access.owner_rw && access.owner != "root") who.push_back("its owner " + access.owner);
    if (access.group_rw) who.push_back("group " + access.group);
    std::string text = "only " + who[0];
    for (size_t i = 1; i < who.size(); ++i) text += (i + 1 == who.size() ? " and " : ", ") + who[i];
    return text;
}

// Why this user may not open the device and what gives access to it, likeliest fix first.
// Membership is only advised for a group that exists for serial ports; a udev rule only for a
// USB adapter, which it can match by its ids.
void permission_lines(const std::string& device, const MachineSources& sources,
                      const std::vector<UsbSerialAdapter>& adapters, std::vector<std::string>& lines) {
    Access access = access_of(device, sources);
    const UsbSerialAdapter* adapter = adapter_of(device, adapters);
    const NodeKind kind = node_kind(device, adapter);
    // Decides how the advice by kind of node is given further down: once it is set, the udev rule
    // is offered as an alternative ("Or" in place of "Fix:") and the hints for the other kinds are
    // left out.
    bool fix_given = false;
    // The order of these cases decides the advice. Access that the mode already allows is tested
    // before the groups, or a member whose session has the group would be told to log in again.
    // Membership that the session lacks comes next, since adding that user to the group once more
    // would change nothing.
    if (!access.known) {
        lines.push_back(fmt::format(" * Permission denied on {}, and its owner and mode cannot be read.", device));
    } else if (access.allowed()) {
        lines.push_back(fmt::format(" * Permission denied on {} ({}, owner {}, group {}) although its mode lets you use "
                                    "it: something else (a sandbox, a security module) refuses it.",
                                    device, access.mode, access.owner, access.group));
        fix_given = true;  // no group or rule would change that
    } else if (access.group_rw && is_serial_group(access.group) && access.in_database) {
        lines.push_back(fmt::format(" * Permission denied: {} belongs to group {} ({}). You are in {} but this login "
                                    "session is not yet: log out and in again (or run `newgrp {}` in this terminal).",
                                    device, access.group, access.mode, access.group, access.group));
        fix_given = true;
    } else if (access.group_rw && is_serial_group(access.group)) {
        lines.push_back(fmt::format(" * Permission denied: {} belongs to group {} ({}) and you ({}) are not a member.",
                                    device, access.group, access.mode, access.user));
        // The -a is essential: -G alone would replace the user's other supplementary groups
        // instead of adding one. Running sessions keep their old groups, hence the new login.
        lines.push_back(fmt::format("   Fix: sudo usermod -aG {} {}, then log out and in again.", access.group,
                                    access.user));
        fix_given = true;
    } else {
        lines.push_back(fmt::format(" * Permission denied: {} ({}, owner {}, group {}) lets {} use it.", device,
                                    access.mode, access.owner, access.group, who_may_use(access)));
        // The line above has just said that this group may use the port, which could read as an
        // invitation to join it, so the reason against that follows at once.
        if (access.group_rw) {
            lines.push_back(fmt::format("   No group is advised: {} is not a group for serial ports, and its members "
                                        "may do far more than use this port.",
                                        access.group));
        }
    }
    switch (kind) {
        case NodeKind::usb_adapter:
            // `adapter` is not null here, because node_kind returns usb_adapter only when it was
            // given one.
            lines.push_back(fmt::format("{} give the logged-in user access through udev: {}, then sudo udevadm control "
                                        "--reload-rules && sudo udevadm trigger, and plug the board in again.",
                                        fix_given ? "   Or" : "   Fix:", udev_rule(*adapter)));
            break;
        case NodeKind::pseudo_terminal:
            // The owner's name in this advice is filled in only when the device could be examined,
            // hence the test of `known`.
            if (!fix_given && access.known)
                lines.push_back(fmt::format("   {} is a pseudo-terminal: it belongs to {}, whose program opened it; run "
                                            "this program as {}, or have that program give you the terminal.",
                                            device, access.owner, access.owner));
            break;
        case NodeKind::outside_dev:
            if (!fix_given && access.known)
                lines.push_back(fmt::format("   {} is not a device under /dev, so no udev rule can match it: its owner "
                                            "({}) can give you access (chmod, setfacl).",
                                            device, access.owner));
            break;
        case NodeKind::other_device:
            if (!fix_given && access.known)
                lines.push_back(fmt::format("   {} is no USB serial adapter that a udev rule could match by its ids: "
                                            "check that this is the board's port (unplug the board and see which "
                                            "port goes away).",
                                            device));
            break;
    }
}

// How to stop a process that is in the way: through its service where it runs as one.
std::string stop_advice(const ProcessInfo& process) {
    // A service manager may start a killed service again, so a process that runs as a service is
    // stopped through systemctl and the pid is used only for the others.
    if (!process.service.empty()) {
        std::string unit = process.service;
        return fmt::format("sudo systemctl stop {} (for good: sudo systemctl disable --now {})", unit, unit);
    }
    return fmt::format("close that program (a serial monitor left open?) or end it: kill {}", process.pid);
}

// The holders of the device, one finding each; `opened` words the line for a port that
// opened (the holder reads along and may take the chip's answers).
void holder_lines(const std::string& device, const DeviceHolders& holders, bool opened, std::vector<std::string>& lines) {
    for (const ProcessInfo& process : holders.processes) {
        lines.push_back(fmt::format(" * {} (pid {}) has {} open{}.", process.name, process.pid, device,
                                    opened ? " as well and may take the chip's answers: the likeliest cause" : ""));
        lines.push_back("   Fix: " + stop_advice(process) + ".");
    }
    // Added even when no holder was found: an empty list is then no proof that the port is free.
    if (holders.incomplete) {
        lines.push_back(fmt::format("   Not every process could be inspected (other users' processes): "
                                    "`sudo fuser -v {}` shows them all.",
                                    device));
    }
}

// A running brltty is not enough, since an adapter bound to a serial driver is not in its hands.
// An adapter with no driver, or with usbfs, is one that a program may be driving directly. The
// caller asks only about adapters without a serial device.
bool brltty_claims(const UsbSerialAdapter& adapter, const std::vector<ProcessInfo>& brltty) {
    return !brltty.empty() && (adapter.driver.empty() || adapter.driver == "usbfs");
}

// The adapters present, and for each one without a serial device, why and the fix.
void adapter_lines(const MachineSources& sources, std::vector<std::string>& lines) {
    std::vector<UsbSerialAdapter> adapters = usb_serial_adapters(sources);
    std::vector<ProcessInfo> brltty = processes_named("brltty", sources);
    // Lines for working adapters are held back and appended last, so that the problems are listed
    // first and the ports to use stand together at the end.
    std::vector<std::string> present;
    for (const UsbSerialAdapter& adapter : adapters) {
        if (!adapter.ttys.empty()) {
            for (const std::string& tty : adapter.ttys)
                present.push_back(fmt::format(" * Found USB serial adapter {} (driver {}) on /dev/{}: use /dev/{} as the port.",
                                              adapter.label(), adapter.driver.empty() ? "none" : adapter.driver,
                                              tty, tty));
            continue;
        }
        // Tested before the other cases because the states it looks for, no driver and usbfs,
        // would also fit them, and neither modprobe nor replugging gets brltty out of the way.
        // When it is true the list of brltty processes is not empty, so front() may be used.
        if (brltty_claims(adapter, brltty)) {
            lines.push_back(fmt::format(" * USB serial adapter {} has no serial device: brltty (pid {}) claims it.",
                                        adapter.label(), brltty.front().pid));
            // The rules file is the brltty package's own: an override of the same name in
            // /etc/udev/rules.d replaces it and survives the package's updates.
            lines.push_back(fmt::format("   Fix: remove brltty (sudo apt remove brltty), or override its udev rule: sudo cp "
                                        "/usr/lib/udev/rules.d/85-brltty.rules /etc/udev/rules.d/ and delete the line "
                                        "for {} from the copy in /etc/udev/rules.d; then plug the adapter in again.",
                                        adapter.ids()));
        } else if (adapter.driver.empty()) {
            lines.push_back(fmt::format(" * USB serial adapter {} has no serial device: no driver is bound to it.",
                                        adapter.label()));
            // The usual driver may be unknown; the finding then stands without a fix.
            if (!adapter.usual_driver.empty())
                lines.push_back(fmt::format("   Fix: sudo modprobe {}, then plug the adapter in again.", adapter.usual_driver));
        } else {
            // Reached when some driver is bound and there is still no serial device. usbfs means
            // that a program talks to the adapter directly; any other name is a driver that made
            // no tty for it.
            lines.push_back(fmt::format(" * USB serial adapter {} has no serial device: {} holds it{}.", adapter.label(),
                                        adapter.driver == "usbfs" ? "a program (through usbfs)" : "the driver " + adapter.driver,
                                        adapter.driver == "usbfs" ? "" : ", which is not a serial driver"));
            if (!adapter.usual_driver.empty())
                lines.push_back(fmt::format("   Fix: unplug it, close programs that use USB devices directly, and plug it "
                                            "in again; its driver is {}.", adapter.usual_driver));
        }
    }
    lines.insert(lines.end(), present.begin(), present.end());
    // Asks about the adapters and not about `present`: one without a serial device has been
    // reported above, and a remark that nothing is connected would contradict it. So at least one
    // line is appended in every case.
    if (adapters.empty()) {
        lines.push_back(" * No USB serial adapter is connected: check that the cable carries data (many cables carry "
                        "power only) and that the board is plugged in.");
    }
}

// For a path that is no serial port: what it is and what to give instead (the adapters found
// follow).
void not_a_port_lines(const std::string& why, std::vector<std::string>& lines) {
    lines.push_back(fmt::format(" * {}: no board can be reached through it.", why));
    lines.push_back("   Fix: give the board's serial port instead, such as /dev/ttyUSB0 or /dev/ttyACM0 (the USB serial "
                    "adapters found are named below).");
}

// ESC (0x1B) counts as text because coloured log output starts its colour codes with it. Bytes
// from 0x80 up do not, so UTF-8 text beyond ASCII lowers the share that classify_reply measures.
bool is_text_byte(uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t' || b == 0x1B; }

// The short form for the result line in diagnose_port. diagnose_no_answer explains the same four
// kinds at length, and both rest on classify_reply, so they agree about the same bytes.
std::string reply_summary(std::span<const uint8_t> received) {
    switch (classify_reply(received)) {
        case ReplyKind::nothing: return "nothing came back";
        case ReplyKind::application_text: return fmt::format("{} bytes of text came back", received.size());
        case ReplyKind::other_baud_rate: return fmt::format("{} bytes that are no text came back", received.size());
        case ReplyKind::deaf_bootloader: return "the bootloader's banner came back, but no answers";
    }
    return "";
}

void say_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) write_line(line);
}

}  // namespace

ReplyKind classify_reply(std::span<const uint8_t> received) {
    // An empty reply has to leave here: in the comparison at the end 0 >= 0 would make it
    // application text.
    if (received.empty()) return ReplyKind::nothing;
    std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
    // The banner is looked for before the text is measured, because it is text itself and would
    // otherwise pass as application output.
    if (text.find(BOOTLOADER_BANNER) != std::string_view::npos) return ReplyKind::deaf_bootloader;
    size_t printable = static_cast<size_t>(std::count_if(received.begin(), received.end(), is_text_byte));
    // From 85 percent of text upwards the reply counts as application output, which leaves room
    // for some garbled bytes. Multiplying both sides avoids fractions: of 20 bytes, 17 give 1700
    // against 1700 and are text, while 16 give 1600 and point to another baud rate.
    return printable * 100 >= received.size() * 85 ? ReplyKind::application_text : ReplyKind::other_baud_rate;
}

// Gives at most two non-empty lines of what came back. Bytes outside printable ASCII become
// escapes such as \x1b, so control codes do not reach the user's terminal. Carriage returns are
// dropped, and blank lines do not count towards the two.
std::vector<std::string> printable_excerpt(std::span<const uint8_t> received, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    bool cut = false;
    // Ends the current line and drops it if it is empty. `cut` has to be cleared along with it, or
    // the loop would skip the whole next line too.
    auto finish = [&] {
        if (!line.empty()) lines.push_back(line + (cut ? "..." : ""));
        line.clear();
        cut = false;
    };
    for (uint8_t b : received) {
        if (lines.size() == 2) break;
        if (b == '\n') {
            finish();
            continue;
        }
        if (b == '\r') continue;
        if (cut) continue;
        std::string piece = (b >= 0x20 && b < 0x7F) ? std::string(1, static_cast<char>(b)) : fmt::format("\\x{:02x}", b);
        // An escape takes four characters and goes in whole or not at all: with a width of 10 and
        // 8 characters taken, byte 0x01 would make 12, so the line is cut there. The rest is then
        // ignored up to the next '\n', and the dots come on top of the width.
        if (line.size() + piece.size() > width) {
            cut = true;
            continue;
        }
        line += piece;
    }
    // What follows the last '\n' is an unfinished line, kept only while there is room for it.
    if (lines.size() < 2) finish();
    return lines;
}

bool is_local_device(const std::string& port) { return !port.empty() && port.find("://") == std::string::npos; }

// `error` is an errno value, from a real attempt or chosen by the caller to pick a branch, as
// diagnose_port_facts does. The path's kind is settled before the error is looked at, because a
// directory or a disk can fail with EACCES too, and advice on permissions would not turn it into a
// port.
std::vector<std::string> diagnose_open_failure(const std::string& device, int error, const MachineSources& sources) {
    std::vector<std::string> lines{"Diagnosis:"};
    std::optional<std::string> why = not_a_serial_port(device);
    // A device whose kind was left undecided is called no terminal only now, when its own refusal
    // of the terminal settings has answered the question.
    if (!why && error == ENOTTY && is_local_device(device)) why = not_a_terminal(device);
    if (why) {
        not_a_port_lines(*why, lines);
        adapter_lines(sources, lines);
    } else if (error == EACCES || error == EPERM) {
        // The temporary list of adapters lives until this call returns, so the pointer that
        // permission_lines takes into it stays valid.
        permission_lines(device, sources, usb_serial_adapters(sources), lines);
    } else if (error == EBUSY) {
        DeviceHolders holders = processes_holding(device, sources);
        // EBUSY says that something holds the port even when the search found nobody, so the
        // advice falls back on fuser run as root, which can see other users' processes.
        if (holders.processes.empty()) {
            lines.push_back(fmt::format(" * Another program holds {} (in exclusive mode).", device));
            lines.push_back(fmt::format("   Fix: close it; `sudo fuser -v {}` names it.", device));
            if (holders.incomplete) {
                lines.push_back("   Not every process could be inspected (other users' processes).");
            }
        } else {
            holder_lines(device, holders, false, lines);
        }
    } else {
        if (error == ENOENT) {
            lines.push_back(fmt::format(" * {} does not exist.", device));
        } else {
            lines.push_back(fmt::format(" * The system refused to open {}: {}.", device, std::strerror(error)));
        }
        // A board that was plugged in again may have come back under another name, so both cases
        // end with the adapters that are there now.
        adapter_lines(sources, lines);
    }
    return lines;
}

// Looks for a cause when there is no failed open to go by: existence, kind, access and holders, in
// that order. The first finding ends the search, and the errno value passed on selects the
// matching branch of diagnose_open_failure. An empty result means that none of these checks found
// a cause.
std::vector<std::string> diagnose_port_facts(const std::string& port, const MachineSources& sources) {
    if (!is_local_device(port)) return {};
    if (!sources.who().stat(port)) return diagnose_open_failure(port, ENOENT, sources);
    // The error value makes no difference here, as diagnose_open_failure finds the same reason
    // from the path before it considers the error.
    if (not_a_serial_port(port)) return diagnose_open_failure(port, ENOTTY, sources);
    // Errors other than these two are passed over, so the port is still checked for holders.
    if (int error = sources.who().access_error(port); error == EACCES || error == EPERM)
        return diagnose_open_failure(port, error, sources);
    if (!processes_holding(port, sources).processes.empty()) return diagnose_open_failure(port, EBUSY, sources);
    return {};
}

std::vector<std::string> diagnose_link_failure(const std::string& port, const MachineSources& sources) {
    if (!is_local_device(port)) return {};
    DeviceHolders holders = processes_holding(port, sources);
    // Without a holder there is nothing to say, even if some processes could not be inspected, so
    // the caller never gets the heading alone.
    if (holders.processes.empty()) return {};
    std::vector<std::string> lines{"Diagnosis:"};
    holder_lines(port, holders, true, lines);
    return lines;
}

std::vector<std::string> diagnose_no_port(const MachineSources& sources) {
    std::vector<std::string> lines{"Diagnosis:"};
    adapter_lines(sources, lines);
    return lines;
}

std::vector<std::string> diagnose_no_answer(const std::string& port, std::span<const uint8_t> received,
                                            const MachineSources& sources) {
    std::vector<std::string> lines{"Diagnosis:"};
    // Holders come first because a second reader that takes the chip's answers can be behind
    // several of the replies explained below.
    if (is_local_device(port)) holder_lines(port, processes_holding(port, sources), true, lines);
    const char* run_fix =
        "   Fix: hold BOOT while pressing and releasing RESET, release BOOT, and try again; if that works, the board "
        "lacks the auto-reset circuit (or the adapter does not carry DTR and RTS).";
    switch (classify_reply(received)) {
        case ReplyKind::nothing:
            lines.push_back(" * Nothing at all came back from the board: the wiring, the wrong port, or the board is "
                            "not powered.");
            lines.push_back("   Fix: check that the cable carries data and the board is powered, and that this is the "
                            "board's port (unplug it and see which port goes away).");
            break;
        case ReplyKind::application_text:
            lines.push_back(" * The board sent text but no bootloader answers: it is running its application and did "
                            "not enter the bootloader.");
            lines.push_back(run_fix);
            break;
        case ReplyKind::other_baud_rate:
            lines.push_back(" * The board sent bytes that are no text at this baud rate: it is running its application "
                            "(text at another baud rate) and did not enter the bootloader.");
            lines.push_back(run_fix);
            break;
        case ReplyKind::deaf_bootloader:
            lines.push_back(" * The bootloader is \"waiting for download\" but did not answer the sync requests: a baud "
                            "rate or adapter problem.");
            lines.push_back("   Fix: try another USB cable, port or adapter (one that garbles or delays bytes fails "
                            "here); a board whose crystal is not the usual one answers at another rate.");
            break;
    }
    // An empty reply, or one of line ends alone, gives no excerpt, and then the label is left out
    // as well. The padding is as wide as the label, so a second line starts right under the first.
    std::vector<std::string> excerpt = printable_excerpt(received);
    for (size_t i = 0; i < excerpt.size(); ++i)
        lines.push_back((i == 0 ? "   First bytes received: " : "                         ") + excerpt[i]);
    return lines;
}

namespace {

// The checks for one port; true when a chip answered in its bootloader.
bool diagnose_port(const std::string& port, const ProbeFn& probe, const MachineSources& sources,
                   const std::vector<UsbSerialAdapter>& adapters, std::string& answered_on) {
    write_line(fmt::format("Port {}:", port));
    // Declared out here because the warning after a successful probe needs it. For a port that is
    // not local it stays empty, and the warning is not given.
    DeviceHolders holders;
    if (is_local_device(port)) {
        if (auto why = not_a_serial_port(port)) {
            // Nothing is opened or asked of it: no board can be behind it.
            if (std::optional<FileStatus> status = sources.who().stat(port))
                write_line(fmt::format(" - device: {} owner {}", mode_text(status->mode),
                                       sources.who().user_name_of(status->owner)));
            write_line(fmt::format(" - serial port: no, {}", why->substr(why->find(" but ") + 5)));
            write_line(fmt::format("Verdict: {}.", *why));
            std::vector<std::string> lines{"Diagnosis:"};
            not_a_port_lines(*why, lines);
            lines.push_back("   Without a port the diagnosis tries every USB serial adapter it finds.");
            adapter_lines(sources, lines);
            say_lines(lines);
            return false;
        }
        const UsbSerialAdapter* adapter = adapter_of(port, adapters);
        write_line(adapter ? fmt::format(" - adapter: {}, driver {}", adapter->label(),
                                         adapter->driver.empty() ? "none" : adapter->driver)
                           : " - adapter: no USB serial adapter has this device");
        Access access = access_of(port, sources);
        if (!access.known) {
            write_line(" - device: does not exist or cannot be examined");
        } else {
            write_line(fmt::format(" - device: {} owner {} group {}", access.mode, access.owner, access.group));
            std::string verdict;
            // The first match wins, and each step relies on those before it: the session's groups
            // matter only once the group may read and write. With mode 0600, owner root and group
            // dialout, even a member of dialout is told "only root may use it".
            if (access.root) verdict = "you are root and may use it";
            else if (access.owned || access.others_rw) verdict = "you may use it";
            else if (!access.group_rw) verdict = who_may_use(access) + " may use it";
            else if (access.in_session) verdict = fmt::format("you are in {} in this session", access.group);
            else if (access.in_database)
                verdict = fmt::format("you are in {} but this login session is not yet", access.group);
            else verdict = fmt::format("you ({}) are not in {}", access.user, access.group);
            write_line(" - access: " + verdict);
        }
        // Looked up before the probe opens the port, and kept for the warning further down.
        holders = processes_holding(port, sources);
        std::string names;
        for (const ProcessInfo& process : holders.processes)
            names += fmt::format("{}{} (pid {})", names.empty() ? "" : ", ", process.name, process.pid);
        write_line(fmt::format(" - held open by: {}{}", names.empty() ? "no other program" : names,
                               holders.incomplete ? " (not every process could be inspected)" : ""));
    }
    BootloaderProbe result = probe(port);
    if (!result.opened) {
        write_line(" - opens: no: " + result.failure);
        write_line(fmt::format("Verdict: {} cannot be opened.", port));
        // With an open_error of 0 there is no errno to explain, and the failure text printed above
        // has to do.
        if (is_local_device(port) && result.open_error != 0)
            say_lines(diagnose_open_failure(port, result.open_error, sources));
        if (result.server_failure) say_lines(diagnose_serial_server(*result.server_failure));
        return false;
    }
    write_line(" - opens: yes");
    if (result.answered) {
        write_line(fmt::format(" - bootloader: {} answered", result.chip.empty() ? "a chip" : result.chip));
        write_line(fmt::format("Verdict: a chip answered in its bootloader on {}{}.", port,
                               result.chip.empty() ? "" : " (" + result.chip + ")"));
        answered_on = port;
        // A program that reads the port without locking it lets the chip answer now and then
        // takes its answers in the middle of the flash.
        if (!holders.processes.empty()) {
            write_line("Warning: another program has the port open; the flash may fail while it reads along.");
            std::vector<std::string> lines;
            holder_lines(port, holders, true, lines);
            say_lines(lines);
        }
        return true;
    }
    write_line(" - bootloader: no answer; " + reply_summary(result.received));
    write_line(fmt::format("Verdict: no chip answered in its bootloader on {}.", port));
    // diagnose_no_answer searches for holders again instead of taking `holders`, so it reports
    // those present after the probe.
    say_lines(diagnose_no_answer(port, result.received, sources));
    return false;
}

}  // namespace

// With a port given, only that one is tried and the adapters serve to describe it. Without one,
// every serial device of every adapter is tried in turn. True means that at least one chip
// answered in its bootloader.
bool run_port_diagnosis(const std::optional<std::string>& port, const ProbeFn& probe, const MachineSources& sources) {
    std::vector<UsbSerialAdapter> adapters = usb_serial_adapters(sources);
    std::string answered_on;
    if (port) return diagnose_port(*port, probe, sources, adapters, answered_on);

    std::vector<std::string> ports;
    for (const UsbSerialAdapter& adapter : adapters)
        for (const std::string& tty : adapter.ttys) ports.push_back("/dev/" + tty);
    std::vector<std::string> lines;
    // Written before the probes because an adapter without a serial device adds no name to `ports`
    // and would otherwise go unmentioned.
    adapter_lines(sources, lines);
    say_lines(lines);
    bool any = false;
    // The call stands to the left of || so that it runs for every port; the other way round, the
    // first answer would end the checks.
    for (const std::string& name : ports) any = diagnose_port(name, probe, sources, adapters, answered_on) || any;
    // A single port needs no summary, since diagnose_port has just written its verdict.
    if (ports.empty()) write_line("Verdict: no serial port to try.");
    else if (ports.size() > 1) write_line(any ? "Verdict: a chip answered in its bootloader on " + answered_on + "."
                                              : "Verdict: no chip answered in its bootloader on any port.");
    return any;
}

}  // namespace platform
