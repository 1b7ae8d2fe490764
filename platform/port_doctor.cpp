#include "platform/port_doctor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/output.hpp"
#include "platform/port_doctor_network.hpp"

namespace platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view BOOTLOADER_BANNER = "waiting for download";

std::string mode_text(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISBLK(mode) ? "b" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

// The device a name finally points to (/dev/serial/by-id/... is a link).
std::string resolved(const std::string& device) {
    std::error_code ec;
    fs::path path = fs::weakly_canonical(device, ec);
    return ec ? device : path.string();
}

const UsbSerialAdapter* adapter_of(const std::string& device, const std::vector<UsbSerialAdapter>& adapters) {
    const std::string tty = fs::path(resolved(device)).filename().string();
    for (const UsbSerialAdapter& adapter : adapters)
        if (std::find(adapter.ttys.begin(), adapter.ttys.end(), tty) != adapter.ttys.end()) return &adapter;
    return nullptr;
}

// What the device's status and the user's groups say about access to it.
struct Access {
    bool known = false;  // the device could be examined
    std::string user;
    std::string group;   // the device's group by name (or number)
    std::string mode;
    bool group_rw = false;     // its group may read and write it
    bool owned = false;        // the user owns it and may read and write it
    bool others_rw = false;    // everybody may read and write it
    bool in_session = false;   // this process runs with the device's group
    bool in_database = false;  // the group database makes the user a member
};

Access access_of(const std::string& device, const MachineSources& sources) {
    Access access;
    const ProcessIdentity& who = sources.who();
    std::optional<FileStatus> status = who.stat(device);
    if (!status) return access;
    access.known = true;
    access.user = who.user_name();
    access.mode = mode_text(status->mode);
    access.group = std::to_string(status->group);
    for (const GroupEntry& entry : read_group_database(sources.group_file)) {
        if (entry.gid != status->group) continue;
        access.group = entry.name;
        access.in_database = std::find(entry.members.begin(), entry.members.end(), access.user) != entry.members.end();
        break;
    }
    if (who.primary_group() == status->group) access.in_database = true;
    std::vector<gid_t> groups = who.groups();
    access.in_session = std::find(groups.begin(), groups.end(), status->group) != groups.end();
    access.group_rw = (status->mode & 060) == 060;
    access.owned = status->owner == who.uid() && (status->mode & 0600) == 0600;
    access.others_rw = (status->mode & 06) == 06;
    return access;
}

std::string udev_rule(const std::string& device, const UsbSerialAdapter* adapter) {
    std::string match = adapter ? fmt::format(R"(ATTRS{{idVendor}}=="{}", ATTRS{{idProduct}}=="{}")", adapter->vid,
                                              adapter->pid)
                                : fmt::format(R"(KERNEL=="{}")", fs::path(resolved(device)).filename().string());
    return fmt::format(R"(echo 'SUBSYSTEM=="tty", {}, TAG+="uaccess"' | sudo tee /etc/udev/rules.d/70-varnix-serial.rules)",
                       match);
}

void permission_lines(const std::string& device, const MachineSources& sources,
                      const std::vector<UsbSerialAdapter>& adapters, std::vector<std::string>& lines) {
    Access access = access_of(device, sources);
    if (!access.known) {
        lines.push_back(fmt::format(" * Permission denied on {}, and its owner and mode cannot be read.", device));
    } else if (!access.group_rw) {
        lines.push_back(fmt::format(" * Permission denied: {} ({}, group {}) gives its group no read and write access.",
                                    device, access.mode, access.group));
    } else if (access.in_session) {
        lines.push_back(fmt::format(" * Permission denied on {} ({}, group {}) although this session is in {}: "
                                    "something else (a sandbox, a security module) refuses it.",
                                    device, access.mode, access.group, access.group));
    } else if (access.in_database) {
        lines.push_back(fmt::format(" * Permission denied: {} belongs to group {} ({}). You are in {} but this login "
                                    "session is not yet: log out and in again (or run `newgrp {}` in this terminal).",
                                    device, access.group, access.mode, access.group, access.group));
    } else {
        lines.push_back(fmt::format(" * Permission denied: {} belongs to group {} ({}) and you ({}) are not a member.",
                                    device, access.group, access.mode, access.user));
        lines.push_back(fmt::format("   Fix: sudo usermod -aG {} {}, then log out and in again.", access.group,
                                    access.user));
    }
    lines.push_back(fmt::format("   Or give the logged-in user access through udev: {}, then sudo udevadm control "
                                "--reload-rules && sudo udevadm trigger, and plug the board in again.",
                                udev_rule(device, adapter_of(device, adapters))));
}

std::string stop_advice(const ProcessInfo& process) {
    if (process.name == "ModemManager") {
        return "sudo systemctl stop ModemManager (for good: sudo systemctl disable --now ModemManager)";
    }
    if (process.name == "brltty") return "sudo systemctl stop brltty (or remove it: sudo apt remove brltty)";
    return fmt::format("close that program (a serial monitor left open?) or end it: kill {}", process.pid);
}

// The holders of the device, one finding each; `also` words the line for a port that opened.
void holder_lines(const std::string& device, const DeviceHolders& holders, bool opened, std::vector<std::string>& lines) {
    for (const ProcessInfo& process : holders.processes) {
        lines.push_back(fmt::format(" * {} (pid {}) has {} open{}.", process.name, process.pid, device,
                                    opened ? " as well and may take the chip's answers" : ""));
        lines.push_back("   Fix: " + stop_advice(process) + ".");
    }
    if (holders.incomplete) {
        lines.push_back(fmt::format("   Not every process could be inspected (other users' processes): "
                                    "`sudo fuser -v {}` shows them all.",
                                    device));
    }
}

bool brltty_claims(const UsbSerialAdapter& adapter, const std::vector<ProcessInfo>& brltty) {
    return !brltty.empty() && (adapter.driver.empty() || adapter.driver == "usbfs");
}

// The adapters present, and for each one without a serial device, why and the fix.
void adapter_lines(const MachineSources& sources, std::vector<std::string>& lines) {
    std::vector<UsbSerialAdapter> adapters = usb_serial_adapters(sources);
    std::vector<ProcessInfo> brltty = processes_named("brltty", sources);
    std::vector<std::string> present;
    for (const UsbSerialAdapter& adapter : adapters) {
        if (!adapter.ttys.empty()) {
            for (const std::string& tty : adapter.ttys)
                present.push_back(fmt::format(" * Found USB serial adapter {} (driver {}) on /dev/{}: use /dev/{} as the port.",
                                              adapter.label(), adapter.driver.empty() ? "none" : adapter.driver,
                                              tty, tty));
            continue;
        }
        if (brltty_claims(adapter, brltty)) {
            lines.push_back(fmt::format(" * USB serial adapter {} has no serial device: brltty (pid {}) claims it.",
                                        adapter.label(), brltty.front().pid));
            lines.push_back(fmt::format("   Fix: remove brltty (sudo apt remove brltty), or disable its udev rule for "
                                        "{} in /usr/lib/udev/rules.d/85-brltty.rules; then plug the adapter in again.",
                                        adapter.ids()));
        } else if (adapter.driver.empty()) {
            lines.push_back(fmt::format(" * USB serial adapter {} has no serial device: no driver is bound to it.",
                                        adapter.label()));
            if (!adapter.usual_driver.empty())
                lines.push_back(fmt::format("   Fix: sudo modprobe {}, then plug the adapter in again.", adapter.usual_driver));
        } else {
            lines.push_back(fmt::format(" * USB serial adapter {} has no serial device: {} holds it{}.", adapter.label(),
                                        adapter.driver == "usbfs" ? "a program (through usbfs)" : "the driver " + adapter.driver,
                                        adapter.driver == "usbfs" ? "" : ", which is not a serial driver"));
            if (!adapter.usual_driver.empty())
                lines.push_back(fmt::format("   Fix: unplug it, close programs that use USB devices directly, and plug it "
                                            "in again; its driver is {}.", adapter.usual_driver));
        }
    }
    lines.insert(lines.end(), present.begin(), present.end());
    if (adapters.empty()) {
        lines.push_back(" * No USB serial adapter is connected: check that the cable carries data (many cables carry "
                        "power only) and that the board is plugged in.");
    }
}

bool is_text_byte(uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t' || b == 0x1B; }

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
    if (received.empty()) return ReplyKind::nothing;
    std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
    if (text.find(BOOTLOADER_BANNER) != std::string_view::npos) return ReplyKind::deaf_bootloader;
    size_t printable = static_cast<size_t>(std::count_if(received.begin(), received.end(), is_text_byte));
    return printable * 100 >= received.size() * 85 ? ReplyKind::application_text : ReplyKind::other_baud_rate;
}

std::vector<std::string> printable_excerpt(std::span<const uint8_t> received, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    bool cut = false;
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
        if (line.size() + piece.size() > width) {
            cut = true;
            continue;
        }
        line += piece;
    }
    if (lines.size() < 2) finish();
    return lines;
}

bool is_local_device(const std::string& port) { return !port.empty() && port.find("://") == std::string::npos; }

std::vector<std::string> diagnose_open_failure(const std::string& device, int error, const MachineSources& sources) {
    std::vector<std::string> lines{"Diagnosis:"};
    if (error == EACCES || error == EPERM) {
        permission_lines(device, sources, usb_serial_adapters(sources), lines);
    } else if (error == EBUSY) {
        DeviceHolders holders = processes_holding(device, sources);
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
        adapter_lines(sources, lines);
    }
    return lines;
}

std::vector<std::string> diagnose_port_facts(const std::string& port, const MachineSources& sources) {
    if (!is_local_device(port)) return {};
    if (!sources.who().stat(port)) return diagnose_open_failure(port, ENOENT, sources);
    if (int error = sources.who().access_error(port); error == EACCES || error == EPERM)
        return diagnose_open_failure(port, error, sources);
    if (!processes_holding(port, sources).processes.empty()) return diagnose_open_failure(port, EBUSY, sources);
    return {};
}

std::vector<std::string> diagnose_no_port(const MachineSources& sources) {
    std::vector<std::string> lines{"Diagnosis:"};
    adapter_lines(sources, lines);
    return lines;
}

std::vector<std::string> diagnose_no_answer(const std::string& port, std::span<const uint8_t> received,
                                            const MachineSources& sources) {
    std::vector<std::string> lines{"Diagnosis:"};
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
    if (is_local_device(port)) {
        const UsbSerialAdapter* adapter = adapter_of(port, adapters);
        write_line(adapter ? fmt::format(" - adapter: {}, driver {}", adapter->label(),
                                         adapter->driver.empty() ? "none" : adapter->driver)
                           : " - adapter: no USB serial adapter has this device");
        Access access = access_of(port, sources);
        if (!access.known) {
            write_line(" - device: does not exist or cannot be examined");
        } else {
            write_line(fmt::format(" - device: {} group {}", access.mode, access.group));
            std::string verdict = access.owned || access.others_rw ? "you may use it"
                                  : !access.group_rw              ? "its group may not use it"
                                  : access.in_session             ? fmt::format("you are in {} in this session", access.group)
                                  : access.in_database ? fmt::format("you are in {} but this login session is not yet",
                                                                     access.group)
                                                       : fmt::format("you ({}) are not in {}", access.user, access.group);
            write_line(" - access: " + verdict);
        }
        DeviceHolders holders = processes_holding(port, sources);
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
        return true;
    }
    write_line(" - bootloader: no answer; " + reply_summary(result.received));
    write_line(fmt::format("Verdict: no chip answered in its bootloader on {}.", port));
    say_lines(diagnose_no_answer(port, result.received, sources));
    return false;
}

}  // namespace

bool run_port_diagnosis(const std::optional<std::string>& port, const ProbeFn& probe, const MachineSources& sources) {
    std::vector<UsbSerialAdapter> adapters = usb_serial_adapters(sources);
    std::string answered_on;
    if (port) return diagnose_port(*port, probe, sources, adapters, answered_on);

    std::vector<std::string> ports;
    for (const UsbSerialAdapter& adapter : adapters)
        for (const std::string& tty : adapter.ttys) ports.push_back("/dev/" + tty);
    std::vector<std::string> lines;
    adapter_lines(sources, lines);
    say_lines(lines);
    bool any = false;
    for (const std::string& name : ports) any = diagnose_port(name, probe, sources, adapters, answered_on) || any;
    if (ports.empty()) write_line("Verdict: no serial port to try.");
    else if (ports.size() > 1) write_line(any ? "Verdict: a chip answered in its bootloader on " + answered_on + "."
                                              : "Verdict: no chip answered in its bootloader on any port.");
    return any;
}

}  // namespace platform
