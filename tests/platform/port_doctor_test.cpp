// The connection doctor's facts and lines, from fixture sysfs and /proc trees, a fixture
// group file and identity, and one real process that holds a pseudo-terminal open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine_facts.hpp"
#include "platform/output.hpp"
#include "platform/port_check.hpp"
#include "platform/port_doctor.hpp"
#include "platform/serial.hpp"
#include "platform/serial_open_error.hpp"

namespace {

namespace fs = std::filesystem;
using platform::MachineSources;

// Tests how the connection doctor turns facts about a machine into advice. MachineTree builds a
// throwaway /sys, /proc and group file, FixedIdentity supplies the user, groups and device status,
// and both reach the diagnosis functions through a MachineSources value. The functions return
// lines, which joined makes into one text to search, while run_port_diagnosis prints and is
// captured by a sink. A few tests leave MachineSources at its defaults and look at real processes
// and pseudo-terminals instead.
std::string fmt_case(const std::string& device, gid_t group, mode_t mode) {
    char text[64];
    // The mode is printed in octal with four digits, so 0620 appears in the trace as it is written
    // in the case table.
    std::snprintf(text, sizeof text, " group %u mode %04o", static_cast<unsigned>(group), static_cast<unsigned>(mode));
    return device + text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    // Each line gets its newline, the last one too, so a test can search for a line plus "\n" and
    // know that the line ends there.
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A scratch tree that stands for the machine's /sys, /proc and /etc/group.
class MachineTree {
public:
    MachineTree() {
        // The process id keeps test programs running side by side apart, and the counter keeps
        // trees within one program apart.
        root_ = fs::temp_directory_path() / ("qv-doctor-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::create_directories(root_ / "sys" / "bus" / "usb" / "devices");
        fs::create_directories(root_ / "proc");
        // This default has dialout without members. Tests that need other groups write the file
        // again, which replaces it.
        write("etc/group", "root:x:0:\ndialout:x:20:\n");
    }
    ~MachineTree() {
        // With an error code remove_all reports failure without throwing, and an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void write(const std::string& relative, const std::string& text) {
        fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the doctor reads it. Existing content is truncated.
        std::ofstream(path) << text;
    }

    // A USB device NAME with its ids and product, and one interface with `driver` (none
    // when empty) and, when `tty` is given, its serial device under `tty_dir` (empty: in the
    // interface itself, as USB serial drivers have it; "tty": as the ACM driver has it).
    void usb_device(const std::string& name, const std::string& vid, const std::string& pid, const std::string& product,
                    const std::string& driver, const std::string& tty, const std::string& tty_dir = "") {
        std::string dev = "sys/bus/usb/devices/" + name;
        write(dev + "/idVendor", vid + "\n");
        write(dev + "/idProduct", pid + "\n");
        write(dev + "/product", product + "\n");
        // An interface is a directory beside its device, named after it with ":1.0" added: 1-1 has
        // 1-1:1.0.
        fs::path interface = root_ / (dev + ":1.0");
        fs::create_directories(interface);
        // The link points at a driver directory that is not created, so the driver's name has to
        // come from the link text, whose last part it is. Without the link the adapter counts as
        // unbound.
        if (!driver.empty()) fs::create_symlink("../../../../bus/usb/drivers/" + driver, interface / "driver");
        // For ttyUSB0 the directory is 1-1:1.0/ttyUSB0, for ttyACM0 it is 1-3:1.0/tty/ttyACM0; the
        // doctor has to find both.
        if (!tty.empty()) fs::create_directories(tty_dir.empty() ? interface / tty : interface / tty_dir / tty);
    }

    // A process with its name and the files its descriptors point at.
    void process(int pid, const std::string& name, const std::vector<std::string>& open_files) {
        std::string dir = "proc/" + std::to_string(pid);
        write(dir + "/comm", name + "\n");
        fs::create_directories(root_ / dir / "fd");
        int fd = 0;
        // Descriptors are numbered from 0 in list order and are links, as in the real /proc. A
        // link's target need not exist, so a test may name devices the machine lacks.
        for (const auto& file : open_files) fs::create_symlink(file, root_ / dir / "fd" / std::to_string(fd++));
    }

    // A process whose descriptors cannot be listed (another user's).
    void hidden_process(int pid, const std::string& name) {
        std::string dir = "proc/" + std::to_string(pid);
        write(dir + "/comm", name + "\n");
        write(dir + "/fd", "");  // not a directory: cannot be listed, like one without permission
    }

    // The identity is left at its default; tests whose outcome depends on the user or on the
    // device's mode put a FixedIdentity in its place.
    MachineSources sources() const {
        MachineSources s;
        s.sysfs_root = (root_ / "sys").string();
        s.proc_root = (root_ / "proc").string();
        s.group_file = (root_ / "etc" / "group").string();
        return s;
    }

private:
    // Shared by all trees of the program and counted up by each constructor, so two trees do not
    // meet in one directory.
    static inline int next_ = 0;
    fs::path root_;
};

// An adapter is listed for its ids even if it has no driver and no serial device, as 1-2 shows,
// because that is the very case the advice is for. A USB device of another kind is left out
// although a driver is bound to it.
TEST(UsbSerialAdapters, ReadFromSysfs) {
    MachineTree tree;
    tree.usb_device("1-1", "10c4", "ea60", "CP2102N USB to UART Bridge Controller", "cp210x", "ttyUSB0");
    tree.usb_device("1-2", "1a86", "7523", "USB Serial", "", "");
    tree.usb_device("1-3", "303a", "1001", "USB JTAG/serial debug unit", "cdc_acm", "ttyACM0", "tty");
    tree.usb_device("1-4", "046d", "c52b", "USB Receiver", "usbhid", "");  // a mouse receiver: not listed
    auto adapters = platform::usb_serial_adapters(tree.sources());
    // A wrong count stops the test, since the lines below index into the list.
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].label(), "CP210x 10c4:ea60 CP2102N USB to UART Bridge Controller");
    EXPECT_EQ(adapters[0].driver, "cp210x");
    EXPECT_EQ(adapters[0].ttys, std::vector<std::string>{"ttyUSB0"});
    EXPECT_EQ(adapters[1].label(), "CH340 1a86:7523 USB Serial");
    EXPECT_EQ(adapters[1].driver, "");
    EXPECT_TRUE(adapters[1].ttys.empty());
    EXPECT_EQ(adapters[2].ttys, std::vector<std::string>{"ttyACM0"});
}

// The packaged udev rule gives the logged-in user every adapter the doctor knows by name.
TEST(UsbSerialAdapters, TheUdevRuleCoversEveryKnownAdapter) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/packaging/70-quorvinflasher.rules");
    std::string rules((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(rules.empty());
    for (const std::string& ids : platform::known_adapter_ids()) {
        // Ids have the form "10c4:ea60": four digits of vendor, a colon, then the product from
        // position 5.
        const std::string vid = ids.substr(0, 4), pid = ids.substr(5);
        const std::string exact = "ATTRS{idVendor}==\"" + vid + "\", ATTRS{idProduct}==\"" + pid + "\", TAG+=\"uaccess\"";
        const std::string any_product = "ATTRS{idVendor}==\"" + vid + "\", TAG+=\"uaccess\"";
        // A rule for the whole vendor covers its products too, so either form will do. An adapter
        // added to the doctor's list without a rule fails here by its ids.
        EXPECT_TRUE(rules.find(exact) != std::string::npos || rules.find(any_product) != std::string::npos) << ids;
    }
}

// A port that does not exist, or no port at all: the adapters there are, and why one has no
// serial device.
TEST(Diagnosis, MissingPortNamesTheAdaptersPresent) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the setup lambdas capture nothing.
        void (*setup)(MachineTree&);
        std::vector<std::string> expected;    // lines that must appear, in this order
        std::vector<std::string> unexpected;  // texts that must not
    };
    const std::vector<Case> cases = {
        {"a CP2102N with its tty",
         [](MachineTree& t) {
             t.usb_device("1-1", "10c4", "ea60", "CP2102N USB to UART Bridge Controller", "cp210x", "ttyUSB0");
         },
         {" * /dev/ttyUSB3 does not exist.",
          " * Found USB serial adapter CP210x 10c4:ea60 CP2102N USB to UART Bridge Controller (driver cp210x) on "
          "/dev/ttyUSB0: use /dev/ttyUSB0 as the port."},
         {"brltty", "No USB serial adapter"}},
        {"a CH340 claimed by no driver while brltty runs",
         [](MachineTree& t) {
             t.usb_device("3-2", "1a86", "7523", "USB Serial", "", "");
             t.process(733, "brltty", {"/dev/tty1"});
         },
         {" * /dev/ttyUSB3 does not exist.",
          " * USB serial adapter CH340 1a86:7523 USB Serial has no serial device: brltty (pid 733) claims it.",
          "   Fix: remove brltty (sudo apt remove brltty), or override its udev rule: sudo cp "
          "/usr/lib/udev/rules.d/85-brltty.rules /etc/udev/rules.d/ and delete the line for 1a86:7523 from the copy "
          "in /etc/udev/rules.d; then plug the adapter in again."},
         {"Found USB serial adapter"}},
        {"a CH340 claimed by no driver, no brltty",
         [](MachineTree& t) { t.usb_device("3-2", "1a86", "7523", "USB Serial", "", ""); },
         {" * USB serial adapter CH340 1a86:7523 USB Serial has no serial device: no driver is bound to it.",
          "   Fix: sudo modprobe ch341, then plug the adapter in again."},
         {"brltty"}},
        {"no adapters",
         [](MachineTree&) {},
         {" * /dev/ttyUSB3 does not exist.",
          " * No USB serial adapter is connected: check that the cable carries data (many cables carry power only) "
          "and that the board is plugged in."},
         {"Found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineTree tree;
        c.setup(tree);
        std::string text = joined(platform::diagnose_open_failure("/dev/ttyUSB3", ENOENT, tree.sources()));
        // Searching backwards from position 0 can match at the very start only, so this tests for
        // a prefix.
        EXPECT_EQ(text.rfind("Diagnosis:\n", 0), 0u) << text;
        size_t at = 0;
        for (const auto& line : c.expected) {
            size_t found = text.find(line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << text;
            // The next search starts where this line was found, which enforces the order. After a
            // miss the position stays, so one absent line does not make the later ones fail as
            // well.
            if (found != std::string::npos) at = found;
        }
        for (const auto& word : c.unexpected) EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
        // No port for the automatic choice: the same adapter lines, without the missing name.
        std::string none = joined(platform::diagnose_no_port(tree.sources()));
        EXPECT_EQ(none.find("does not exist"), std::string::npos);
        // The last expected line is the adapter's finding or its fix and does not mention the
        // missing port, so it must appear unchanged when no port was named.
        EXPECT_NE(none.find(c.expected.back()), std::string::npos) << none;
    }
}

// The device's status and the process's groups, as a test sets them.
class FixedIdentity : public platform::ProcessIdentity {
public:
    // An empty status stands for a path that does not exist; the same status is given whatever
    // path is asked for.
    std::optional<platform::FileStatus> status = platform::FileStatus{0, 20, S_IFCHR | 0660};
    std::vector<gid_t> session_groups{1000};
    // An errno value, where 0 means that access is granted. It is set apart from status, so a test
    // can refuse access without changing the mode.
    int access = 0;
    uid_t user = 1000;
    std::optional<platform::FileStatus> stat(const std::string&) const override { return status; }
    int access_error(const std::string&) const override { return access; }
    uid_t uid() const override { return user; }
    std::string user_name() const override { return user_name_of(user); }
    std::string user_name_of(uid_t id) const override {
        return id == 0 ? "root" : id == 1000 ? "alice" : id == 1001 ? "bob" : std::to_string(id);
    }
    std::vector<gid_t> groups() const override { return session_groups; }
    std::optional<gid_t> primary_group() const override { return 1000; }
    pid_t pid() const override { return 1; }
};

// Membership in the group file takes effect at the next login, so the file and the session's
// groups can disagree. Both cases have a session without group 20; what differs is whether the
// file lists alice. If it does, another usermod would change nothing, so the advice is to log in
// again.
TEST(Diagnosis, PermissionDeniedTellsMembershipFromTheSession) {
    struct Case {
        const char* name;
        const char* group_file;
        std::vector<gid_t> session;
        std::vector<std::string> expected;
        std::vector<std::string> unexpected;
    };
    const std::vector<Case> cases = {
        {"in the group's entry, not yet in this session",
         "root:x:0:\ndialout:x:20:bob,alice\n",
         {1000},
         {" * Permission denied: /dev/ttyUSB0 belongs to group dialout (crw-rw----). You are in dialout but this login "
          "session is not yet: log out and in again (or run `newgrp dialout` in this terminal)."},
         {"usermod"}},
        {"not a member",
         "root:x:0:\ndialout:x:20:bob\n",
         {1000},
         {" * Permission denied: /dev/ttyUSB0 belongs to group dialout (crw-rw----) and you (alice) are not a member.",
          "   Fix: sudo usermod -aG dialout alice, then log out and in again."},
         {"log out and in again (or"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineTree tree;
        tree.write("etc/group", c.group_file);
        tree.usb_device("1-1", "10c4", "ea60", "CP2102N USB to UART Bridge Controller", "cp210x", "ttyUSB0");
        auto identity = std::make_shared<FixedIdentity>();
        identity->session_groups = c.session;
        MachineSources sources = tree.sources();
        sources.identity = identity;
        std::string text = joined(platform::diagnose_open_failure("/dev/ttyUSB0", EACCES, sources));
        // The newline is part of the search, so the advice must end where the expected line does.
        for (const auto& line : c.expected) EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
        for (const auto& word : c.unexpected) EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
        // The udev alternative, for this adapter's ids.
        EXPECT_NE(text.find(R"(ATTRS{idVendor}=="10c4", ATTRS{idProduct}=="ea60", TAG+="uaccess")"), std::string::npos)
            << text;
    }
}

// Whatever the device node, the advice never makes the user a member of a group that grants
// more than serial ports, and a udev rule is only offered where it can match (a USB adapter,
// by its ids).
TEST(Diagnosis, PermissionAdviceForEveryKindOfDeviceNode) {
    struct Case {
        const char* device;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::vector<std::string> expected;
        std::vector<std::string> unexpected;
    };
    const std::string rule = R"(ATTRS{idVendor}=="10c4", ATTRS{idProduct}=="ea60", TAG+="uaccess")";
    // The table goes from groups meant for serial ports (20, 46) through groups that grant more
    // (root, disk, shadow) to modes where the group is no help, and then to nodes that are not USB
    // adapters. With mode 0620 the group may write but not read, which is not enough to use a
    // port, so group tty is not offered as a way in. With 0666 the mode allows everything, so the
    // refusal must come from elsewhere.
    const std::vector<Case> cases = {
        {"/dev/ttyUSB0", 0, 20, 0660,
         {" * Permission denied: /dev/ttyUSB0 belongs to group dialout (crw-rw----) and you (alice) are not a member.",
          "   Fix: sudo usermod -aG dialout alice, then log out and in again.", "   Or give the logged-in user access "
          "through udev: echo 'SUBSYSTEM==\"tty\", " + rule},
         {}},
        {"/dev/ttyUSB0", 0, 46, 0660, {"   Fix: sudo usermod -aG plugdev alice, then log out and in again."}, {}},
        {"/dev/ttyUSB0", 0, 0, 0660,
         {" * Permission denied: /dev/ttyUSB0 (crw-rw----, owner root, group root) lets only root and group root use it.",
          "   No group is advised: root is not a group for serial ports, and its members may do far more than use this "
          "port.",
          "   Fix: give the logged-in user access through udev: echo 'SUBSYSTEM==\"tty\", " + rule},
         {"usermod"}},
        {"/dev/ttyUSB0", 0, 6, 0660, {"lets only root and group disk use it.", "No group is advised: disk", rule},
         {"usermod"}},
        {"/dev/ttyUSB0", 0, 42, 0660, {"lets only root and group shadow use it.", "No group is advised: shadow", rule},
         {"usermod"}},
        {"/dev/ttyUSB0", 0, 5, 0620, {"(crw--w----, owner root, group tty) lets only root use it.", rule},
         {"usermod", "No group is advised"}},
        {"/dev/ttyUSB0", 0, 0, 0600,
         {" * Permission denied: /dev/ttyUSB0 (crw-------, owner root, group root) lets only root use it.",
          "   Fix: give the logged-in user access through udev"},
         {"usermod"}},
        {"/dev/ttyUSB0", 0, 20, 0666,
         {"although its mode lets you use it: something else (a sandbox, a security module) refuses it.",
          "   Or give the logged-in user access through udev"},
         {"usermod"}},
        {"/dev/ttyS0", 0, 20, 0660, {"   Fix: sudo usermod -aG dialout alice, then log out and in again."}, {"udev"}},
        {"/dev/sda", 0, 6, 0660,
         {"/dev/sda (crw-rw----, owner root, group disk) lets only root and group disk use it.",
          "No group is advised: disk",
          "   /dev/sda is no USB serial adapter that a udev rule could match by its ids"},
         {"usermod", "udevadm"}},
        {"/dev/pts/7", 1001, 5, 0620,
         {"/dev/pts/7 (crw--w----, owner bob, group tty) lets only root and its owner bob use it.",
          "   /dev/pts/7 is a pseudo-terminal: it belongs to bob, whose program opened it"},
         {"usermod", "udevadm"}},
        {"/tmp/node_disk", 0, 6, 0660,
         {"No group is advised: disk", "   /tmp/node_disk is not a device under /dev, so no udev rule can match it: "
          "its owner (root) can give you access (chmod, setfacl)."},
         {"usermod", "udevadm"}},
    };
    // The groups whose members gain access to serial ports and little else; a usermod line that
    // names any other group fails the loop below.
    const std::vector<std::string> serial_groups{"dialout", "plugdev", "uucp"};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt_case(c.device, c.group, c.mode));
        MachineTree tree;
        tree.write("etc/group", "root:x:0:\ntty:x:5:\ndisk:x:6:\ndialout:x:20:\nshadow:x:42:\nplugdev:x:46:\n");
        tree.usb_device("1-1", "10c4", "ea60", "CP2102N USB to UART Bridge Controller", "cp210x", "ttyUSB0");
        auto identity = std::make_shared<FixedIdentity>();
        // Each node is given as a character device, even /dev/sda, which is why its mode is
        // expected to begin with "c".
        identity->status = platform::FileStatus{c.owner, c.group, static_cast<mode_t>(S_IFCHR | c.mode)};
        MachineSources sources = tree.sources();
        sources.identity = identity;
        std::string text = joined(platform::diagnose_open_failure(c.device, EACCES, sources));
        // Unlike the previous test, this one searches without a newline, because several expected
        // texts are only part of a line.
        for (const auto& line : c.expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const auto& word : c.unexpected) EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
        // Never a rule that cannot match, never a group other than the serial ports' own.
        EXPECT_EQ(text.find("KERNEL=="), std::string::npos) << text;
        // Goes through each usermod command in the text, not just the first; starting one past the
        // last match keeps the search moving.
        for (size_t at = text.find("usermod -aG "); at != std::string::npos; at = text.find("usermod -aG ", at + 1)) {
            // The command up to the group is 12 characters long, and the group runs to the next
            // space: "usermod -aG dialout alice" gives "dialout".
            std::string group = text.substr(at + 12, text.find(' ', at + 12) - at - 12);
            EXPECT_NE(std::find(serial_groups.begin(), serial_groups.end(), group), serial_groups.end()) << text;
        }
    }
}

// The full check of one port says what the device's mode means for this user.
TEST(Diagnosis, AccessVerdictOfTheDevice) {
    struct Case {
        uid_t user;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* verdict;
    };
    // The verdict depends on who asks: root passes regardless of the mode, an owner is judged by
    // the owner's bits, and others by the group. In the fourth case mode 0620 gives alice read and
    // write as owner, so the group does not matter.
    const Case cases[] = {
        {0, 0, 0, 0600, " - access: you are root and may use it\n"},
        {1000, 0, 0, 0600, " - access: only root may use it\n"},
        {1000, 1001, 5, 0620, " - access: only root and its owner bob may use it\n"},
        {1000, 1000, 5, 0620, " - access: you may use it\n"},
        {1000, 0, 20, 0660, " - access: you (alice) are not in dialout\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        MachineTree tree;
        auto identity = std::make_shared<FixedIdentity>();
        identity->user = c.user;
        identity->status = platform::FileStatus{c.owner, c.group, static_cast<mode_t>(S_IFCHR | c.mode)};
        MachineSources sources = tree.sources();
        sources.identity = identity;
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput capture(sink);
        platform::BootloaderProbe probe;
        // The chip counts as having answered, so the access line is shown to be printed for a port
        // that works too.
        probe.opened = probe.answered = true;
        platform::run_port_diagnosis(std::string("/dev/ttyUSB0"), [&](const std::string&) { return probe; }, sources);
        EXPECT_NE(sink->text().find(c.verdict), std::string::npos) << sink->text();
    }
}

// A program that has the port open without a lock lets the chip answer and then takes its
// answers: it is named whenever the link breaks, and --diagnose warns of it although a chip
// answered.
TEST(Diagnosis, AProgramReadingAlongIsNamedWhenTheLinkBreaks) {
    MachineTree tree;
    tree.process(4242, "minicom", {"/dev/ttyACM0"});
    auto identity = std::make_shared<FixedIdentity>();
    MachineSources sources = tree.sources();
    sources.identity = identity;
    // The whole text is compared below, so an extra line fails as well: one holder gives one
    // finding and one fix.
    std::string text = joined(platform::diagnose_link_failure("/dev/ttyACM0", sources));
    EXPECT_EQ(text,
              "Diagnosis:\n"
              " * minicom (pid 4242) has /dev/ttyACM0 open as well and may take the chip's answers: the likeliest "
              "cause.\n"
              "   Fix: close that program (a serial monitor left open?) or end it: kill 4242.\n");
    // Without another holder there is nothing to blame, and a simulated port is no device a
    // process could hold; both give no lines, not even the heading.
    EXPECT_TRUE(platform::diagnose_link_failure("/dev/ttyACM1", sources).empty());
    EXPECT_TRUE(platform::diagnose_link_failure("sim://esp32", sources).empty());

    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    platform::BootloaderProbe probe;
    probe.opened = probe.answered = true;
    probe.chip = "ESP32";
    // The warning does not change the result: the chip answered, so the check returns true.
    EXPECT_TRUE(platform::run_port_diagnosis(std::string("/dev/ttyACM0"), [&](const std::string&) { return probe; },
                                             sources));
    EXPECT_NE(sink->text().find("Verdict: a chip answered in its bootloader on /dev/ttyACM0 (ESP32).\n"
                                "Warning: another program has the port open; the flash may fail while it reads "
                                "along.\n"
                                " * minicom (pid 4242) has /dev/ttyACM0 open as well and may take the chip's answers"),
              std::string::npos)
        << sink->text();
}

// A process that runs as a system service is stopped through it; any other is ended.
TEST(Diagnosis, HoldersAreStoppedThroughTheirService) {
    // The service is taken from the process's cgroup path. Process 733 has no cgroup file and is
    // to be killed by its number. Process 812 sits directly under system.slice, so its service is
    // stopped, since a service manager could start a killed one again. Process 901 has a .service
    // in its path, but that belongs to the user's session, so it is ended by number too.
    MachineTree tree;
    tree.process(733, "brltty", {"/dev/ttyUSB0"});
    tree.process(812, "ModemManager", {"/dev/ttyUSB0"});
    tree.write("proc/812/cgroup", "0::/system.slice/ModemManager.service\n");
    tree.process(901, "screen", {"/dev/ttyUSB0"});
    tree.write("proc/901/cgroup", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/vte-spawn-1.scope\n");
    std::string text = joined(platform::diagnose_open_failure("/dev/ttyUSB0", EBUSY, tree.sources()));
    EXPECT_NE(text.find(" * brltty (pid 733) has /dev/ttyUSB0 open.\n"
                        "   Fix: close that program (a serial monitor left open?) or end it: kill 733.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("   Fix: sudo systemctl stop ModemManager.service (for good: sudo systemctl disable --now "
                        "ModemManager.service).\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("end it: kill 901.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("systemctl stop brltty"), std::string::npos) << text;
}

// Before a run opens a port, what can be seen without opening it.
TEST(Diagnosis, PortFactsWithoutOpeningIt) {
    struct Case {
        const char* name;
        bool exists;
        int access;
        bool held;
        const char* expected;  // null: nothing to say
    };
    // The cases follow the order of the questions: whether the port exists, whether the user may
    // use it, and whether someone else holds it. The last one passes all three and must give no
    // text at all.
    const Case cases[] = {
        {"missing", false, 0, false, " * /dev/ttyACM0 does not exist."},
        {"not allowed", true, EACCES, false, "and you (alice) are not a member."},
        {"held", true, 0, true, " * ModemManager (pid 812) has /dev/ttyACM0 open."},
        {"fine", true, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineTree tree;
        if (c.held) tree.process(812, "ModemManager", {"/dev/ttyACM0"});
        auto identity = std::make_shared<FixedIdentity>();
        // The tree has no device nodes; existence is decided by the identity's status, and
        // emptying it makes the port missing.
        if (!c.exists) identity->status.reset();
        identity->access = c.access;
        MachineSources sources = tree.sources();
        sources.identity = identity;
        std::string text = joined(platform::diagnose_port_facts("/dev/ttyACM0", sources));
        if (!c.expected) EXPECT_EQ(text, "");
        else EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    // A simulated port has no node to look at, so nothing is said about it, even with the
    // machine's own sources.
    EXPECT_TRUE(platform::diagnose_port_facts("sim://esp32", MachineSources{}).empty());
}

TEST(Diagnosis, BusyPortNamesItsHoldersAndWhatCouldNotBeSeen) {
    MachineTree tree;
    // The port is the second descriptor, so the search has to go beyond the first one.
    tree.process(812, "ModemManager", {"/dev/null", "/dev/ttyACM0"});
    tree.write("proc/812/cgroup", "0::/system.slice/ModemManager.service\n");
    tree.process(901, "bash", {"/dev/pts/3"});
    tree.hidden_process(950, "cron");
    auto holders = platform::processes_holding("/dev/ttyACM0", tree.sources());
    // bash holds another terminal and cron cannot be looked into, so one holder remains. The
    // ASSERT protects the index below.
    ASSERT_EQ(holders.processes.size(), 1u);
    EXPECT_EQ(holders.processes[0].pid, 812);
    // One unreadable process is enough to mark the list incomplete, which puts the closing remark
    // into the advice: a holder may exist that is not named.
    EXPECT_TRUE(holders.incomplete);
    std::string text = joined(platform::diagnose_open_failure("/dev/ttyACM0", EBUSY, tree.sources()));
    EXPECT_NE(text.find(" * ModemManager (pid 812) has /dev/ttyACM0 open.\n"
                        "   Fix: sudo systemctl stop ModemManager.service (for good: sudo systemctl disable --now "
                        "ModemManager.service).\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Not every process could be inspected"), std::string::npos) << text;
}

// A real process that holds a pseudo-terminal open is named with its pid.
TEST(Diagnosis, NamesARealProcessThatHoldsTheDevice) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    // The child reports through this pipe once it has the device open. Without it the parent might
    // look at /proc too early and find no holder.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "qv-holder", 0, 0, 0);
        ::close(master);  // the other end stays with the parent, as with a board emulator
        // O_NOCTTY keeps the pseudo-terminal from becoming the child's controlling terminal.
        int fd = ::open(name, O_RDWR | O_NOCTTY);
        // The byte says whether the open worked, so a failure shows in the parent as a failed
        // check of the byte and not as a missing holder.
        char byte = fd >= 0 ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    // Default sources read the real /proc, so the text has to be made while the child is alive.
    // The check waits until the child is gone, so a mismatch leaves no process behind.
    std::string text = joined(platform::diagnose_open_failure(name, EBUSY, MachineSources{}));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(master);
    EXPECT_NE(text.find(" * qv-holder (pid " + std::to_string(child) + ") has " + name + " open."), std::string::npos)
        << text;
}

// The process behind a pseudo-terminal's other end (a board emulator) is the board, not a
// program in the way.
TEST(Diagnosis, ThePseudoTerminalsOtherEndIsNoHolder) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The slave is still open here, unlike in the test before, so the child inherits both ends.
    // Holding the master is what marks it as the board's side.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // holds both ends, as varnix-sim does
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(slave);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto holders = platform::processes_holding(name, MachineSources{});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(master);
    // Other holders may be listed; what counts is that the child is not among them, although it
    // has the device open.
    for (const auto& process : holders.processes) EXPECT_NE(process.pid, child) << process.name;
}

TEST(Diagnosis, WhatCameBackIsClassified) {
    auto bytes = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    struct Case {
        std::vector<uint8_t> received;
        platform::ReplyKind kind;
        const char* cause;
    };
    // The cases cover silence, readable text from an application, bytes that form no readable
    // text, and the boot ROM's own message. The last means that the chip is in download mode and
    // can be heard but does not react, which points to the link and not to the board's state.
    const std::vector<Case> cases = {
        {{}, platform::ReplyKind::nothing, "Nothing at all came back"},
        {bytes("I (312) app: varnix firmware ready\r\nI (313) wifi: connecting\r\n"),
         platform::ReplyKind::application_text, "it is running its application"},
        {{0x80, 0xf8, 0x00, 0x78, 0xfe, 0x86, 0x06, 0x98, 0x1e, 0xe0, 0x66, 0x00},
         platform::ReplyKind::other_baud_rate, "text at another baud rate"},
        {bytes("rst:0x1 (POWERON),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n"),
         platform::ReplyKind::deaf_bootloader, "a baud rate or adapter problem"},
    };
    MachineTree tree;
    for (const Case& c : cases) {
        EXPECT_EQ(platform::classify_reply(c.received), c.kind);
        std::string text = joined(platform::diagnose_no_answer("sim://esp32", c.received, tree.sources()));
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        // Compares two truths: the heading for the first bytes appears exactly when something was
        // received.
        EXPECT_EQ(text.find("First bytes received") != std::string::npos, !c.received.empty()) << text;
    }
}

TEST(Diagnosis, FirstBytesAreShownPrintableInAtMostTwoLines) {
    std::string log = "rst:0x1 (POWERON)\r\n\r\nwaiting for download\r\nthird line\r\n";
    // The blank line between the messages takes up none of the two lines, and the third message is
    // dropped.
    EXPECT_EQ(platform::printable_excerpt(std::vector<uint8_t>(log.begin(), log.end())),
              (std::vector<std::string>{"rst:0x1 (POWERON)", "waiting for download"}));
    std::vector<uint8_t> noise(100, 0xfe);
    // A byte that cannot be printed takes four characters as \xfe, so a limit of 20 leaves room
    // for 20 / 4 = 5 of them, and "..." marks the cut.
    auto lines = platform::printable_excerpt(noise, 20);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "\\xfe\\xfe\\xfe\\xfe\\xfe...");
}

// The full check of one port, with a probe standing in for the chip.
TEST(Diagnosis, PortCheckEndsWithAVerdict) {
    MachineTree tree;
    // Each run has its own sink, so the text returned belongs to that run alone. The redirection
    // ends when the lambda returns.
    auto run = [&](platform::BootloaderProbe probe, bool expected) {
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput capture(sink);
        bool answered = platform::run_port_diagnosis(
            std::string("sim://esp32"), [&](const std::string&) { return probe; }, tree.sources());
        EXPECT_EQ(answered, expected);
        return sink->text();
    };
    platform::BootloaderProbe good;
    good.opened = good.answered = true;
    good.chip = "ESP32";
    std::string text = run(good, true);
    EXPECT_NE(text.find("Verdict: a chip answered in its bootloader on sim://esp32 (ESP32).\n"), std::string::npos) << text;

    platform::BootloaderProbe silent;
    // Opened but not answered, with no bytes received: the verdict is then followed by the same
    // diagnosis that silence gets elsewhere.
    silent.opened = true;
    text = run(silent, false);
    EXPECT_NE(text.find(" - bootloader: no answer; nothing came back\n"
                        "Verdict: no chip answered in its bootloader on sim://esp32.\nDiagnosis:\n"
                        " * Nothing at all came back"),
              std::string::npos)
        << text;
}

// A path that is no serial port (a file, a directory, a pipe, a socket, /dev/null) is named for
// what it is, by the one check that the port check before a run, the port's opening (the
// installer's and the chip tool's -p), the failure's diagnosis and --diagnose share. It is
// never opened: a pipe would block, and a device of another kind may act when opened.
TEST(NotASerialPort, EveryKindOfPathIsNamedForWhatItIs) {
    MachineTree tree;
    const fs::path dir = fs::temp_directory_path() / ("qv-not-a-port-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "regular.txt").string(), pipe = (dir / "fifo").string(),
                      socket = (dir / "sock").string(), folder = (dir / "folder").string();
    std::ofstream(file) << "hello\n";
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    // Binding is what creates the socket's entry in the file system; nobody needs to listen or
    // connect for the path to be classified.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    struct Case {
        std::string path;
        platform::PortPathKind kind;
        std::string message;  // empty: it may be a serial port, or there is nothing by that name
    };
    int master = -1, slave = -1;
    char pty_name[256];
    // Both ends stay open until the end of the test, so the path exists while it is looked at. It
    // is the one entry that may be a serial port.
    ASSERT_EQ(::openpty(&master, &slave, pty_name, nullptr, nullptr), 0);
    using K = platform::PortPathKind;
    // A path below a regular file cannot exist and fails with another error than a plain missing
    // name, yet both must count as missing, so that neither is described as something it is not.
    const Case cases[] = {
        {file, K::regular_file, file + " is not a serial port but a regular file"},
        {folder, K::directory, folder + " is not a serial port but a directory"},
        {pipe, K::named_pipe, pipe + " is not a serial port but a named pipe"},
        {socket, K::socket, socket + " is not a serial port but a socket"},
        {"/dev/null", K::other_device, "/dev/null is not a serial port but a device of another kind (mem)"},
        {"/dev/zero", K::other_device, "/dev/zero is not a serial port but a device of another kind (mem)"},
        {pty_name, K::terminal, ""},
        {(dir / "missing").string(), K::missing, ""},
        {file + "/below-a-file", K::missing, ""},
    };
    // A device's kind is read from sysfs, which a container may lack.
    const bool sysfs = fs::exists("/sys/dev/char/1:3/subsystem");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.kind == K::other_device && !sysfs) continue;
        EXPECT_EQ(platform::classify_port_path(c.path).kind, c.kind);
        const std::optional<std::string> why = platform::not_a_serial_port(c.path);
        if (c.message.empty()) {
            // No message means no objection by this check. The rest of the loop is about refusals,
            // so the case ends here.
            EXPECT_EQ(why, std::nullopt);
            continue;
        }
        EXPECT_EQ(why, c.message);
        EXPECT_EQ(platform::serial_port_problem(c.path), c.message);
        try {
            // The path is refused before it is opened. For the named pipe that matters most,
            // because opening one can wait for a partner that does not come.
            platform::open_serial_port(c.path, 115200);
            ADD_FAILURE() << "opened";
        } catch (const platform::SerialOpenError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.device, c.path);
            // ENOTTY is the error for something that is no terminal; the same value is given to
            // the diagnosis below to continue from this failure.
            EXPECT_EQ(e.error, ENOTTY);
        }
        const std::string after_failure = joined(platform::diagnose_open_failure(c.path, ENOTTY, tree.sources()));
        EXPECT_NE(after_failure.find("Diagnosis:\n * " + c.message + ": no board can be reached through it.\n"
                                     "   Fix: give the board's serial port instead, such as /dev/ttyUSB0"),
                  std::string::npos)
            << after_failure;
        EXPECT_NE(after_failure.find(" * No USB serial adapter is connected"), std::string::npos) << after_failure;
        // The check before a run and the diagnosis after a failed open must give the same words,
        // so the user gets one answer whichever way it was found.
        EXPECT_EQ(joined(platform::diagnose_port_facts(c.path, tree.sources())), after_failure);

        auto sink = std::make_shared<platform::StringSink>();
        // Set by the probe alone, so it tells whether the port check went on to the chip after the
        // path was refused.
        bool probed = false;
        {
            platform::ScopedOutput capture(sink);
            EXPECT_FALSE(platform::run_port_diagnosis(
                c.path, [&](const std::string&) { return probed = true, platform::BootloaderProbe{}; }, tree.sources()));
        }
        EXPECT_FALSE(probed);
        const std::string text = sink->text();
        EXPECT_NE(text.find("Port " + c.path + ":\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Verdict: " + c.message + ".\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Without a port the diagnosis tries every USB serial adapter it finds."), std::string::npos)
            << text;
        // This is the system's own text for ENOTTY. The user is to read what the path is, not the
        // name of a failed call.
        EXPECT_EQ(text.find("Inappropriate ioctl"), std::string::npos) << text;
        EXPECT_EQ(text.find("held open by"), std::string::npos) << text;
    }
    ::close(listener);
    ::close(master);
    ::close(slave);
    // Takes the file, folder, pipe and socket along with the directory; closing the socket does
    // not remove its entry.
    fs::remove_all(dir);
}

}  // namespace
