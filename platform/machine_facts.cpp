/*
 * Gathers facts about serial ports from small text files, directories and links under a sysfs root
 * and a proc root, and from system calls behind a replaceable identity object. The file-local
 * readers turn a file, directory or link that cannot be read into an empty result, so callers see
 * less data. Adapter discovery lists the USB devices once, joins each device to its interfaces by
 * name prefix and looks its ids up in a fixed chip table. The holder search walks the numeric proc
 * directories, compares descriptor links with the device's path and flags processes whose
 * descriptors it could not list.
 */
#include "platform/machine_facts.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace platform {
namespace fs = std::filesystem;
namespace {

// The ids are compared as exact text with ids lowered from sysfs, so a new row needs lower-case
// hexadecimal: "10C4:EA60" would match nothing.
struct KnownAdapter {
    const char* ids;
    const char* chip;
    const char* driver;
};

// Serial adapter chips found on ESP boards and their kernel drivers.
constexpr std::array<KnownAdapter, 13> KNOWN_ADAPTERS{{
    {"10c4:ea60", "CP210x", "cp210x"},
    {"1a86:7523", "CH340", "ch341"},
    {"1a86:5523", "CH341", "ch341"},
    {"1a86:55d4", "CH9102", "cdc_acm"},
    {"1a86:55d3", "CH343", "cdc_acm"},
    {"0403:6001", "FT232R", "ftdi_sio"},
    {"0403:6010", "FT2232", "ftdi_sio"},
    {"0403:6014", "FT232H", "ftdi_sio"},
    {"0403:6015", "FT231X", "ftdi_sio"},
    {"067b:2303", "PL2303", "pl2303"},
    {"303a:1001", "ESP32 USB Serial/JTAG", "cdc_acm"},
    {"303a:0002", "ESP32-S2 USB", "cdc_acm"},
    {"303a:4001", "ESP32-S2 USB", "cdc_acm"},
}};

// The result points into the constant table, so it stays valid for the whole run; null means an
// unlisted chip.
const KnownAdapter* known_adapter(const std::string& ids) {
    for (const KnownAdapter& known : KNOWN_ADAPTERS)
        if (ids == known.ids) return &known;
    return nullptr;
}

// The first line of a small text file, without its line end; empty when unreadable.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool all_digits(const std::string& text) {
    // Empty text is refused explicitly, since std::all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The entries of a directory; none when it cannot be read.
std::vector<fs::directory_entry> entries_of(const fs::path& dir, bool* unreadable = nullptr) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Only a directory that cannot be opened sets the flag. An error partway through the listing
    // ends it and keeps the entries gathered so far.
    if (ec) {
        if (unreadable) *unreadable = true;
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

// The serial devices of one USB interface: "ttyUSB0" directly inside it (USB serial
// drivers) or under its "tty" directory (the ACM driver).
void collect_ttys(const fs::path& interface, std::vector<std::string>& ttys) {
    for (const auto& entry : entries_of(interface)) {
        std::string name = entry.path().filename().string();
        // The length check skips the ACM driver's directory, named just "tty", whose contents are
        // collected below; "ttyUSB0" passes.
        if (name.rfind("tty", 0) == 0 && name.size() > 3) ttys.push_back(name);
    }
    for (const auto& entry : entries_of(interface / "tty")) ttys.push_back(entry.path().filename().string());
}

// The last part of the link's target: a driver link ending in "drivers/ch341" gives "ch341". With
// no driver bound there is no link, and the result is empty.
std::string link_name(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    return ec ? "" : target.filename().string();
}

std::vector<int> process_ids(const MachineSources& sources) {
    std::vector<int> pids;
    for (const auto& entry : entries_of(sources.proc_root)) {
        std::string name = entry.path().filename().string();
        // Skips the entries of proc that are not processes, such as "self" and "meminfo".
        if (all_digits(name)) pids.push_back(std::stoi(name));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The pseudo-terminal number whose controlling side descriptor `fd` of `pid` is, from its
// fdinfo ("tty-index:"); absent for anything else.
std::optional<std::string> pty_index(const MachineSources& sources, int pid, const std::string& fd) {
    std::ifstream in(fs::path(sources.proc_root) / std::to_string(pid) / "fdinfo" / fd);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("tty-index:", 0) != 0) continue;
        // The prefix is ten characters long, so "tty-index:\t3" leaves "\t3" and then "3". If only
        // blanks follow, the search gives npos and the erase empties the string.
        std::string index = line.substr(10);
        index.erase(0, index.find_first_not_of(" \t"));
        return index;
    }
    return std::nullopt;
}

std::string process_name(const MachineSources& sources, int pid) {
    return first_line(fs::path(sources.proc_root) / std::to_string(pid) / "comm");
}

// The system service whose control group holds `pid` ("0::/system.slice/brltty.service");
// empty for processes of a user's session and where cgroups cannot be read.
std::string process_service(const MachineSources& sources, int pid) {
    std::ifstream in(fs::path(sources.proc_root) / std::to_string(pid) / "cgroup");
    std::string line;
    while (std::getline(in, line)) {
        size_t path = line.find(":/system.slice/");
        if (path == std::string::npos) continue;
        // Only the last part of the path counts: "0::/system.slice/brltty.service" gives
        // "brltty.service". The size check refuses a bare ".service", which is eight characters.
        std::string unit = line.substr(line.find_last_of('/') + 1);
        if (unit.size() > 8 && unit.ends_with(".service")) return unit;
    }
    return "";
}

// The name and service are read at this moment; for a process that has ended meanwhile both come
// back empty.
ProcessInfo process_info(const MachineSources& sources, int pid) {
    return {pid, process_name(sources, pid), process_service(sources, pid)};
}

}  // namespace

// ---- Identity

std::optional<FileStatus> ProcessIdentity::stat(const std::string& path) const {
    // The "struct" and "::" tell the system's type and function from this member of the same name;
    // without "::" the call below would not reach the system function. Links are followed, so the
    // status is the target's.
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStatus{st.st_uid, st.st_gid, st.st_mode};
}

uid_t ProcessIdentity::uid() const { return ::getuid(); }

// Goes through the virtual uid() and user_name_of(), so a derived identity that overrides only one
// of them changes this answer too.
std::string ProcessIdentity::user_name() const { return user_name_of(uid()); }

std::string ProcessIdentity::user_name_of(uid_t user) const {
    // The record belongs to the C library and a later lookup may overwrite it, so the name is
    // copied out at once.
    if (const passwd* pw = ::getpwuid(user)) return pw->pw_name;
    return std::to_string(user);
}

std::vector<gid_t> ProcessIdentity::groups() const {
    // The system's list may leave out the effective group, so the real and effective ones are
    // added first and duplicates removed at the end: 1000 and 1000 plus 20 and 1000 give 20, 1000.
    std::vector<gid_t> out{::getgid(), ::getegid()};
    // A size of 0 only asks for the count; the second call fills the list. If either fails, the
    // two groups above remain.
    int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> more(static_cast<size_t>(count));
        count = ::getgroups(count, more.data());
        if (count > 0) out.insert(out.end(), more.begin(), more.begin() + count);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<gid_t> ProcessIdentity::primary_group() const {
    if (const passwd* pw = ::getpwuid(uid())) return pw->pw_gid;
    return std::nullopt;
}

pid_t ProcessIdentity::pid() const { return ::getpid(); }

int ProcessIdentity::access_error(const std::string& path) const {
    // access checks with the real user and group, not the effective ones. errno is read only on
    // failure, as success does not reset it.
    return ::access(path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
}

const ProcessIdentity& MachineSources::who() const {
    // One shared default object serves all sources without an identity. An injected one is owned
    // by the shared pointer, so the reference must not outlive its owners.
    static const ProcessIdentity real;
    return identity ? *identity : real;
}

// ---- Groups

std::vector<GroupEntry> read_group_database(const std::string& path) {
    std::vector<GroupEntry> groups;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream fields_in(line);
        std::string field;
        while (std::getline(fields_in, field, ':')) fields.push_back(field);
        // std::getline gives no last field after a closing separator: "dialout:x:20:" splits into
        // three fields, and this adds the empty member list as the fourth.
        if (line.back() == ':') fields.emplace_back();
        if (fields.size() < 3 || fields[0].empty() || !all_digits(fields[2])) continue;
        GroupEntry entry;
        entry.name = fields[0];
        try {
            entry.gid = static_cast<gid_t>(std::stoul(fields[2]));
        } catch (const std::exception&) {
            // The digits were checked above, so what fails here is a number too large for unsigned
            // long; only that line is dropped.
            continue;
        }
        if (fields.size() > 3) {
            std::stringstream members(fields[3]);
            std::string member;
            while (std::getline(members, member, ','))
                if (!member.empty()) entry.members.push_back(member);
        }
        groups.push_back(std::move(entry));
    }
    return groups;
}

// ---- USB serial adapters

std::string UsbSerialAdapter::label() const {
    std::string text = known_as.empty() ? ids() : known_as + " " + ids();
    // A product name equal to the chip name is left out, so that the label does not say it twice.
    if (!product.empty() && product != known_as) text += " " + product;
    return text;
}

std::vector<std::string> known_adapter_ids() {
    std::vector<std::string> ids;
    for (const KnownAdapter& known : KNOWN_ADAPTERS) ids.emplace_back(known.ids);
    return ids;
}

std::vector<UsbSerialAdapter> usb_serial_adapters(const MachineSources& sources) {
    const fs::path devices = fs::path(sources.sysfs_root) / "bus" / "usb" / "devices";
    std::map<std::string, fs::path> by_name;  // sorted by sysfs name
    for (const auto& entry : entries_of(devices)) by_name[entry.path().filename().string()] = entry.path();

    std::vector<UsbSerialAdapter> adapters;
    for (const auto& [name, path] : by_name) {
        if (name.find(':') != std::string::npos) continue;  // an interface, not a device
        UsbSerialAdapter adapter;
        adapter.vid = lower(first_line(path / "idVendor"));
        adapter.pid = lower(first_line(path / "idProduct"));
        // Entries without both ids cannot be identified or looked up.
        if (adapter.vid.empty() || adapter.pid.empty()) continue;
        adapter.manufacturer = first_line(path / "manufacturer");
        adapter.product = first_line(path / "product");
        if (const KnownAdapter* known = known_adapter(adapter.ids())) {
            adapter.known_as = known->chip;
            adapter.usual_driver = known->driver;
        }
        // The device's interfaces are "NAME:CONFIG.INTERFACE" beside it.
        for (const auto& [interface_name, interface] : by_name) {
            // The colon keeps other devices out: "1-1:" matches "1-1:1.0" but neither "1-10:1.0"
            // nor "1-1.2:1.0".
            if (interface_name.rfind(name + ":", 0) != 0) continue;
            std::vector<std::string> ttys;
            collect_ttys(interface, ttys);
            std::string driver = link_name(interface / "driver");
            // An interface with a serial device sets the driver; one without only fills an empty
            // value. So on a composite device a later interface without a tty cannot replace the
            // serial driver's name.
            if (!ttys.empty() || adapter.driver.empty()) adapter.driver = driver;
            adapter.ttys.insert(adapter.ttys.end(), ttys.begin(), ttys.end());
        }
        // A known chip is kept even without a serial device, so an adapter with no driver bound
        // still shows up; hubs, keyboards and the like drop out here.
        if (adapter.ttys.empty() && adapter.known_as.empty()) continue;
        // Sorted as text, so "ttyUSB10" comes before "ttyUSB2".
        std::sort(adapter.ttys.begin(), adapter.ttys.end());
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

// ---- Processes

DeviceHolders processes_holding(const std::string& device, const MachineSources& sources) {
    // Descriptor links in proc name the opened file itself, so a by-id link must also be searched
    // under its resolved path, such as "/dev/ttyUSB0".
    std::vector<std::string> targets{device};
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(device, ec);
    if (!ec && resolved.string() != device) targets.push_back(resolved.string());

    // A pseudo-terminal's other end (a board emulator behind /dev/pts/N) keeps the device open
    // too; it is the board, not a program in the way.
    std::optional<std::string> pts_number;
    if (resolved.string().rfind("/dev/pts/", 0) == 0) pts_number = resolved.filename().string();

    DeviceHolders holders;
    const int own = static_cast<int>(sources.who().pid());
    for (int pid : process_ids(sources)) {
        if (pid == own) continue;
        bool unreadable = false;
        auto fds = entries_of(fs::path(sources.proc_root) / std::to_string(pid) / "fd", &unreadable);
        if (unreadable) {
            // Reached for processes of other users and also for one that ended after the pids were
            // listed.
            holders.incomplete = true;
            continue;
        }
        bool holds = false;
        bool serves = false;
        for (const auto& fd : fds) {
            fs::path target = fs::read_symlink(fd.path(), ec);
            // The descriptor may have been closed since the listing; the others still count.
            if (ec) continue;
            // For /dev/pts/4, a descriptor on ptmx whose index reads "4" marks the process as the
            // other end. A missing index is an empty optional and never equals the number.
            if (pts_number && (target == "/dev/ptmx" || target == "/dev/pts/ptmx") &&
                pty_index(sources, pid, fd.path().filename().string()) == pts_number)
                serves = true;
            if (std::find(targets.begin(), targets.end(), target.string()) != targets.end()) holds = true;
        }
        // Decided after all descriptors are seen, because the two ends may appear in either order.
        if (holds && !serves) holders.processes.push_back(process_info(sources, pid));
    }
    return holders;
}

// The match is exact, and the Linux kernel cuts comm to 15 characters, so a longer `name` finds
// nothing there.
std::vector<ProcessInfo> processes_named(const std::string& name, const MachineSources& sources) {
    std::vector<ProcessInfo> found;
    for (int pid : process_ids(sources))
        if (process_name(sources, pid) == name) found.push_back(process_info(sources, pid));
    return found;
}

}  // namespace platform
