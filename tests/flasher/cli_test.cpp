// The command line: options, help, usage errors and exit statuses, in process and through
// the built quorvinflasher program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "flasher/cli.hpp"
#include "flasher/diagnosis.hpp"
#include "flasher/errors.hpp"
#include "flasher/run.hpp"
#include "package_builder.hpp"
#include "tests/support/hidden_text.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"

// Pins down what a user meets on the command line, at two levels. The in-process tests call the
// parser or command_line_main and look at the returned options, the thrown CommandLineExit or the
// output diverted to a StringSink. The others start the built program: run_program goes through a
// shell and collects status, output and errors once it has ended, while the interrupt tests spawn
// it directly so that they hold its pid and can read its output as it runs. Replacements such as
// the port enumerator and the machine sources are process-wide, so a test that sets them must also
// put them back.
extern char** environ;

namespace {

using namespace qvtest;

const std::string PROGRAM = std::string(QV_BINARY_DIR) + "/flasher/quorvinflasher";

// A status of -1 stands for a program that did not end by a normal exit, so it can never be
// mistaken for a real exit status, which is 0 to 255.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs the program with `args`, standard output and error captured in files.
Ran run_program(const std::vector<std::string>& args) {
    TempDir dir;
    // Quoting each word matters here: virtual board ports contain ? and &, which the shell would
    // otherwise treat as a pattern and as the end of a background command.
    std::string cmd = shell_quote(PROGRAM);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    // Standard input comes from /dev/null, so a program that tries to read it gets end of file
    // instead of waiting on the terminal of whoever runs the tests.
    cmd += " >" + shell_quote((dir.path / "out").string()) + " 2>" + shell_quote((dir.path / "err").string()) + " </dev/null";
    int raw = std::system(cmd.c_str());
    // The value from std::system is a wait status, not the exit status: on Linux an exit with 2
    // arrives as 512, and WEXITSTATUS turns it back into 2.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir.path / "out"), slurp(dir.path / "err")};
}

// Compared character for character, either as the start of the text or as the whole text before an
// error line. A new option, a changed order or a new version number has to be entered here too.
const std::string USAGE =
    "usage: quorvinflasher 1.3.0 [-h] [-p PORT] [--upload-baud-rate UPLOAD_BAUD_RATE] [--no-erase] [--show-logs] [--backup FILE] "
    "[--trust-key KEY] package\n"
    "       quorvinflasher 1.3.0 [-p PORT] [--upload-baud-rate UPLOAD_BAUD_RATE] --restore FILE\n"
    "       quorvinflasher 1.3.0 (-p PORT -p PORT ... | --all-ports | --watch [--watch-glob PATTERN]) [--report FILE] "
    "[--upload-baud-rate UPLOAD_BAUD_RATE] [--no-erase] [--trust-key KEY] package\n"
    "       quorvinflasher 1.3.0 --diagnose [PORT]\n"
    "       quorvinflasher 1.3.0\n";

TEST(ParseArgs, ReadsEveryOptionAndAbbreviation) {
    auto o = flasher::parse_args({"qv", "p.zip"});
    EXPECT_FALSE(o.port);
    EXPECT_EQ(o.upload_baud_rate, 460800);
    EXPECT_FALSE(o.no_erase);
    EXPECT_FALSE(o.show_logs);
    EXPECT_EQ(std::get<std::string>(o.package), "p.zip");

    // A unique beginning of an option name is enough, so --upl sets the baud rate. An empty value
    // after -p is kept as an empty string, which differs from the unset port checked above.
    o = flasher::parse_args({"qv", "--upl", "921600", "--no-e", "--show", "-p", "", "https://varnix.io/x.zip"});
    EXPECT_EQ(o.port, "");
    EXPECT_EQ(o.upload_baud_rate, 921600);
    EXPECT_TRUE(o.no_erase);
    EXPECT_TRUE(o.show_logs);
    EXPECT_EQ(std::get<std::string>(o.package), "https://varnix.io/x.zip");

    o = flasher::parse_args({"qv", "--port=/dev/ttyUSB3", "--upload-baud-rate=115200", "p.zip"});
    EXPECT_EQ(o.port, "/dev/ttyUSB3");
    EXPECT_EQ(o.upload_baud_rate, 115200);
}

TEST(ParseArgs, BackupAndRestoreTakeAFileAndRestoreReplacesThePackage) {
    auto o = flasher::parse_args({"qv", "--backup", "board.bin", "p.zip"});
    EXPECT_EQ(o.backup, "board.bin");
    EXPECT_FALSE(o.restore);
    EXPECT_EQ(std::get<std::string>(o.package), "p.zip");

    // With --restore no package is wanted and the field stays an empty string. --backup may be
    // combined with it, so the board's content can be saved before it is overwritten.
    o = flasher::parse_args({"qv", "--rest", "board.bin", "--back=before.bin"});
    EXPECT_EQ(o.restore, "board.bin");
    EXPECT_EQ(o.backup, "before.bin");
    EXPECT_EQ(std::get<std::string>(o.package), "");

    o = flasher::parse_args({"qv", "p.zip"});
    EXPECT_FALSE(o.backup);
    EXPECT_FALSE(o.restore);

    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"qv", "--restore", "board.bin", "p.zip"}, "argument package: not allowed with argument --restore"},
        {{"qv", "--backup", "board.bin"}, "the following arguments are required: package"},
    };
    // The parser reports refusal by throwing, so reaching the line after the call means that the
    // arguments were accepted, which is the failure here.
    for (const auto& [argv, message] : refused) {
        try {
            flasher::parse_args(argv);
            ADD_FAILURE() << argv[1];
        } catch (const flasher::CommandLineExit& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_EQ(std::string(e.what()), USAGE + "quorvinflasher 1.3.0: error: " + message + "\n");
        }
    }
}

TEST(ParseArgs, HelpAndUsageErrorsEndTheProgram) {
    // An empty message leaves the error line unchecked: the status and the leading usage text are
    // still compared. The unknown option and the second package rely on this as well as the help
    // cases.
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string message;  // the error line after the usage line; empty for help
    };
    // Help wins over an unknown option that follows it, hence status 0 for -h --bogus. Rates are
    // read as decimal only, so 0x10 is no integer, while -1 is taken as the option's value and
    // then refused for its range.
    const std::vector<Case> cases = {
        {{"qv", "--help"}, 0, ""},
        {{"qv", "-h", "--bogus"}, 0, ""},
        {{"qv", "--he"}, 0, ""},
        {{"qv", "--show-logs"}, 2, "the following arguments are required: package"},
        {{"qv", "--upload-baud-rate", "abc", "p.zip"}, 2, "argument --upload-baud-rate: invalid int value: 'abc'"},
        {{"qv", "--upload-baud-rate", "0x10", "p.zip"}, 2, "argument --upload-baud-rate: invalid int value: '0x10'"},
        {{"qv", "--upload-baud-rate", "-1", "p.zip"}, 2,
         "argument --upload-baud-rate: invalid baud rate: '-1' (a rate is a positive number of bits a second)"},
        {{"qv", "--upload-baud-rate=0", "p.zip"}, 2,
         "argument --upload-baud-rate: invalid baud rate: '0' (a rate is a positive number of bits a second)"},
        {{"qv", "--bogus", "p.zip"}, 2, ""},
        {{"qv", "a.zip", "b.zip"}, 2, ""},
        // Flags take no value: none may turn a flag off or on.
        {{"qv", "--no-erase=0", "p.zip"}, 2, "argument --no-erase: ignored explicit argument '0'"},
        {{"qv", "--no-erase=false", "p.zip"}, 2, "argument --no-erase: ignored explicit argument 'false'"},
        {{"qv", "--no-e=1", "p.zip"}, 2, "argument --no-erase: ignored explicit argument '1'"},
        {{"qv", "--show-logs=0", "p.zip"}, 2, "argument --show-logs: ignored explicit argument '0'"},
        {{"qv", "p.zip", "--show-logs="}, 2, "argument --show-logs: ignored explicit argument ''"},
    };
    for (const auto& c : cases) {
        try {
            flasher::parse_args(c.argv);
            ADD_FAILURE() << c.argv[1];
        } catch (const flasher::CommandLineExit& e) {
            EXPECT_EQ(e.status, c.status) << c.argv[1];
            std::string text = e.what();
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix: the result is 0 when the text begins with the usage and npos
            // otherwise.
            EXPECT_EQ(text.rfind(USAGE, 0), 0u) << text;
            if (!c.message.empty()) {
                EXPECT_EQ(text, USAGE + "quorvinflasher 1.3.0: error: " + c.message + "\n");
            }
        }
    }
}

TEST(Program, ExitStatusesAndStreams) {
    Ran help = run_program({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Select the USB/COM port for uploading.", "Baud rate to upload with (not for logging)",
                             "Do not erase flash before flashing", "Only show logs",
                             "The package (zip file or URL) which contains files to flash.", "--upload-baud-rate",
                             "--no-erase", "--show-logs", "-p PORT, --port PORT"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(help.out.rfind(USAGE, 0), 0u);

    // The first element spells out its type because the loop's list type cannot be deduced from
    // bare braces; the later elements then convert to the same vector type.
    for (const auto& args : {std::vector<std::string>{"--show-logs"}, {"--upload-baud-rate", "abc", "p.zip"},
                             {"--no-erase=0", "pkg.zip"}}) {
        Ran bad = run_program(args);
        EXPECT_EQ(bad.status, 2) << args[0];
        // Usage errors leave standard output empty and go to the error stream, whereas requested
        // help above goes to standard output.
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err.rfind(USAGE, 0), 0u) << bad.err;
    }

    TempDir dir;
    // /dev/null is no serial port, yet the complaint is about the file: the package is opened
    // before the port. This failure is reported on standard output, so the exact text is compared
    // there.
    Ran missing = run_program({"-p", "/dev/null", (dir.path / "nope.zip").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "Using '/dev/null' as serial port.\nStarting firmware upgrade...\nError opening binary '" +
                               (dir.path / "nope.zip").string() + "': [Errno 2] No such file or directory\n");

    // The text starts with the signature of a zip entry but has no archive behind it, so a check
    // of the first bytes alone would let it through.
    write_file(dir.path / "corrupt.zip", "PK\x03\x04 definitely not a whole archive");
    Ran corrupt = run_program({"-p", "/dev/null", (dir.path / "corrupt.zip").string()});
    EXPECT_NE(corrupt.status, 0);
    // Status 2 is kept for usage errors; a bad package must be distinguishable from a mistyped
    // command.
    EXPECT_NE(corrupt.status, 2);
    EXPECT_NE(corrupt.err.find("not a zip file"), std::string::npos) << corrupt.err;
}

// A new user's round trip: back up a board holding known data while the example package goes
// on, then restore the backup, through the built program on a virtual board.
TEST(Program, BackupThenRestoreGivesBackTheFlashByteForByte) {
    TempDir dir;
    // 1 << 20 is 1048576 bytes, the same as flash_size=1MB below and the size the restore is
    // expected to print. The three have to change together.
    std::string known(1u << 20, '\0');
    // Keeps bits 13 to 20 of the product, which scatters the values over the image: bytes 0, 1 and
    // 2 become 0x00, 0xBB and 0x77. Data that is shifted, swapped or left erased would therefore
    // show up in the comparison.
    for (size_t i = 0; i < known.size(); ++i) known[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(dir.path / "flash.bin", known);
    // Each run is a new process with a new virtual board; the file named by flash= is what carries
    // the flash content from one run to the next.
    const std::string board = "sim://esp32?flash_size=1MB&flash=" + (dir.path / "flash.bin").string();
    const std::string backup = (dir.path / "backup.bin").string();
    const std::string package = std::string(QV_SOURCE_DIR) + "/examples/varnix-demo-1.0.0.zip";

    Ran flashed = run_program({"-p", board, "--backup", backup, package});
    EXPECT_EQ(flashed.status, 0) << flashed.out << flashed.err;
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both megabyte
    // strings.
    EXPECT_TRUE(slurp(backup) == known) << "the backup differs from the flash";
    EXPECT_NE(flashed.out.find("Backup saved to '" + backup + "'"), std::string::npos) << flashed.out;
    EXPECT_NE(flashed.out.find("Done! Flashing is complete!"), std::string::npos) << flashed.out;
    // Proves that flashing really changed the content. Without this the restore below could do
    // nothing and still pass.
    EXPECT_FALSE(slurp(dir.path / "flash.bin") == known);

    Ran restored = run_program({"-p", board, "--restore", backup});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find("Restoring a flash image of 1048576 bytes\n"), std::string::npos) << restored.out;
    EXPECT_TRUE(slurp(dir.path / "flash.bin") == known) << "the restored flash differs";

    // A second backup under the same name is refused before the chip is touched.
    Ran again = run_program({"-p", board, "--backup", backup, package});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("already exists"), std::string::npos) << again.out;
    // No connection attempt may show in the output, which is how the test knows the refusal came
    // before any contact with the board.
    EXPECT_EQ(again.out.find("Connecting"), std::string::npos) << again.out;
    EXPECT_TRUE(slurp(dir.path / "flash.bin") == known);
}

// The port does not exist, so the order of steps can be read from the output: the file list and
// version details from the manifest are already printed when the open fails, and only the error
// stream names the port.
TEST(Program, ReadsThePackageBeforeOpeningThePort) {
    TempDir dir;
    auto zip = build_package(dir, "release.zip",
                             {{"release.json", R"({"version": "1.0", "version_date": "today", "git_commit": "f00",
                                                  "files": [{"filename": "firmware.bin", "offset": "0x10000"}]})"},
                              {"firmware.bin", image(0xE9, 2, 0x20)}},
                             ZipTool::InfoZipDeflated);
    Ran ran = run_program({"--port", "/dev/qv-no-such-tty", zip.string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "Using '/dev/qv-no-such-tty' as serial port.\nStarting firmware upgrade...\n"
                       "File 1: firmware.bin, Offset: 0x10000\nVarnix Version: 1.0\nVersion Date: today\n"
                       "Git Commit: f00\n");
    EXPECT_NE(ran.err.find("/dev/qv-no-such-tty"), std::string::npos) << ran.err;
}

// A path that is no serial port, given to --diagnose or to -p for a flash, is named for what
// it is, with the advice to give the board's port; the flash reads its package first, as
// with any port, and ends with status 1.
TEST(Program, APathThatIsNoSerialPortIsNamedForWhatItIs) {
    TempDir dir;
    auto zip = build_package(dir, "release.zip",
                             {{"release.json", R"({"version": "1.0", "version_date": "today", "git_commit": "f00",
                                                  "files": [{"filename": "firmware.bin", "offset": "0x10000"}]})"},
                              {"firmware.bin", image(0xE9, 2, 0x20)}},
                             ZipTool::InfoZipDeflated);
    const std::string file = (dir.path / "regular.txt").string(), fifo = (dir.path / "fifo").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program looks at it.
    std::ofstream(file) << "text\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // On Linux /dev/null belongs to the character driver that /proc/devices lists as mem, which is
    // where the word in the last case comes from.
    const struct {
        std::string path, what;
    } cases[] = {
        {file, "a regular file"},
        {dir.path.string(), "a directory"},
        {fifo, "a named pipe"},
        {"/dev/null", "a device of another kind (mem)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The same sentence is expected in the verdict, in the diagnosis and in the flash error,
        // so it is put together once.
        const std::string why = c.path + " is not a serial port but " + c.what;
        // --diagnose writes its findings to standard output as its result, while the failed flash
        // below reports the same cause on the error stream.
        Ran diagnosed = run_program({"--diagnose", c.path});
        EXPECT_EQ(diagnosed.status, 1);
        EXPECT_NE(diagnosed.out.find("Verdict: " + why + ".\nDiagnosis:\n * " + why +
                                     ": no board can be reached through it.\n   Fix: give the board's serial port "
                                     "instead, such as /dev/ttyUSB0"),
                  std::string::npos)
            << diagnosed.out;
        EXPECT_NE(diagnosed.out.find("Without a port the diagnosis tries every USB serial adapter it finds."),
                  std::string::npos)
            << diagnosed.out;
        // The system's own wording for a terminal call on something that is no terminal must not
        // reach the user in place of the explanation.
        EXPECT_EQ(diagnosed.out.find("Inappropriate ioctl"), std::string::npos) << diagnosed.out;

        Ran flashed = run_program({"-p", c.path, zip.string()});
        EXPECT_EQ(flashed.status, 1);
        EXPECT_NE(flashed.err.find("error: " + why + "\nDiagnosis:\n * " + why), std::string::npos) << flashed.err;
        EXPECT_NE(flashed.err.find("   quorvinflasher --diagnose (without a port) tries every USB serial adapter"),
                  std::string::npos)
            << flashed.err;
        EXPECT_EQ(flashed.err.find("Inappropriate ioctl"), std::string::npos) << flashed.err;
    }
}

TEST(Program, InterruptEndsWithStatusOneAndNoMessage) {
    int master, slave;
    char name[256];
    // The program opens the slave side itself by name, so this process closes its copy. The master
    // stays open to the end because the terminal goes away with it.
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    // Carries the program's standard output. The write end is closed here after the spawn: as long
    // as this process held it, the last read loop would never see end of file.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The argv pointers refer into these strings, so args must stay unchanged until the spawn has
    // been made.
    std::vector<std::string> args = {PROGRAM, "-p", name, "--show-logs", "unused.zip"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns the error number itself, so 0 is success. With no shell in between, pid
    // is the program and the interrupt reaches it directly.
    ASSERT_EQ(::posix_spawn(&pid, PROGRAM.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Wait (bounded) until the monitor is running, then interrupt it.
    std::string seen;
    char buffer[256];
    // At most 600 waits of 100 ms, about a minute of silence, so a program that never gets there
    // fails the test instead of hanging it. The text may arrive in pieces, hence the search in
    // everything collected so far.
    for (int i = 0; i < 600 && seen.find("Showing logs:\n") == std::string::npos; ++i) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(seen.find("Showing logs:\n"), std::string::npos) << seen;
    ::kill(pid, SIGINT);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // What the program wrote before it ended stays in the pipe and can still be read after the
    // wait. This order suits only short output: a full pipe would block the program while it is
    // being waited for.
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    ::close(master);
    // A program killed by the signal's default action would fail here; it has to handle SIGINT and
    // exit by itself.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    // Comparing the whole output shows that the interrupt added nothing, not even a line break.
    EXPECT_EQ(seen, "Using '" + std::string(name) + "' as serial port.\nShowing logs:\n");
}

// Ctrl+C during a backup ends the program at once and leaves no unfinished backup file.
TEST(Program, InterruptDuringABackupLeavesNoPartFile) {
    TempDir dir;
    const std::string package = (std::filesystem::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip").string();
    const std::string backup = (dir.path / "board.bin").string();
    const std::string port = "sim://esp32?stub_cpu=0&flash=" + (dir.path / "flash.bin").string();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {PROGRAM, "-p", port, "--backup", backup, package};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, PROGRAM.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Wait (bounded) until the flash is being read, then interrupt.
    std::string seen;
    char buffer[4096];
    // The same bounded wait as for the log monitor, with twice as many rounds, about two minutes
    // of silence at most.
    for (int i = 0; i < 1200 && seen.find("Reading at 0x") == std::string::npos; ++i) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
        }
    }
    // Only noted for now: a failed ASSERT leaves the test at once, which would leave the program
    // running. The check follows after it has been interrupted and waited for.
    const bool reading = seen.find("Reading at 0x") != std::string::npos;
    // Looks for the unfinished file while the backup is under way. Without this, its absence at
    // the end would prove nothing.
    bool part_seen = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        part_seen = part_seen || entry.path().filename().string().starts_with("board.bin.part-");
    }
    ::kill(pid, SIGINT);
    // The read end stays open until the program has ended, since writing to a pipe without a
    // reader would raise SIGPIPE and spoil the exit status.
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ::close(out[0]);
    ASSERT_TRUE(reading) << seen;
    EXPECT_TRUE(part_seen);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    // The shorter prefix covers both the part file and a finished board.bin, since an interrupted
    // backup may leave neither.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("board.bin")) << entry.path();
    }
}

// Replaces the list of serial ports for the lifetime of the object. The function keeps its own
// copy of the list, as the constructor's parameter is gone by the time it is called; the
// destructor sets an empty function in its place.
struct Ports {
    explicit Ports(std::vector<platform::PortInfo> ports) {
        platform::set_port_enumerator([ports] { return ports; });
    }
    ~Ports() { platform::set_port_enumerator({}); }
};

TEST(CommandLineMain, PortChoiceFailuresEndWithStatusOne) {
    struct Case {
        std::vector<platform::PortInfo> ports;
        std::string output;
    };
    const std::vector<Case> cases = {
        // The message, then what the machine shows: here no USB serial adapter at all.
        {{{"/dev/ttyS0", "ttyS0", "n/a"}},
         "No serial port found!\nDiagnosis:\n * No USB serial adapter is connected: check that the cable carries data "
         "(many cables carry power only) and that the board is plugged in.\n"},
        {{{"/dev/ttyUSB0", "A", "USB VID:PID=1A86:7523"}, {"/dev/ttyUSB1", "B", "USB VID:PID=10C4:EA60"}},
         "Found more than one serial port:\n * /dev/ttyUSB0 (A)\n * /dev/ttyUSB1 (B)\n"
         "Please choose one with the --port argument.\n"},
    };
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path empty =
        std::filesystem::temp_directory_path() / ("qv-cli-machine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    platform::MachineSources machine;
    // An empty directory stands in for the system's own sources, so adapters plugged into the test
    // machine cannot change the expected diagnosis.
    machine.sysfs_root = machine.proc_root = machine.group_file = empty.string();
    flasher::set_machine_sources(machine);
    // The checks in this loop are EXPECTs, which carry on after a failure, so the reset of the
    // machine sources and the removal of the directory below are still reached.
    for (const auto& c : cases) {
        Ports ports(c.ports);
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput guard(sink);
        EXPECT_EQ(flasher::command_line_main({"quorvinflasher", "package.zip"}), 1);
        EXPECT_EQ(sink->text(), c.output);
    }
    flasher::set_machine_sources(std::nullopt);
    std::filesystem::remove_all(empty);
}

// No port is set and one USB adapter is listed, so that adapter is chosen by itself. The package
// comes from a stream instead of a path.
TEST(RunSettings, FillsDefaultsAndReadsAnInMemoryPackage) {
    Ports ports({{"/dev/qv-no-such-tty", "CP2102", "USB VID:PID=10C4:EA60"}});
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard(sink);
    flasher::FlasherSettings settings;
    settings.package = std::make_shared<std::istringstream>(
        zip_in_memory({{"release.json", R"({"files": [{"filename": "firmware.bin", "offset": "0"}]})"},
                       {"firmware.bin", image(0xE9, 0, 0)}}));
    // The package is read in full before the (missing) port is opened.
    EXPECT_THROW(flasher::run_quorvinflasher_settings(settings), platform::SerialError);
    // The offset "0" is printed with at least four digits, as 0x0000, and version fields absent
    // from the manifest come out as empty text rather than as an error.
    EXPECT_EQ(sink->text(), "Auto-detected serial port: /dev/qv-no-such-tty\nStarting firmware upgrade...\n"
                            "File 1: firmware.bin, Offset: 0x0000\nVarnix Version: \nVersion Date: \nGit Commit: \n");
}

}  // namespace

namespace {

// What the command line writes on its error stream: never a control or direction character
// of the outside text it quotes, not even the 8-bit CSI 0x9B in a parser's message.
TEST(CommandLineErrors, OutsideTextIsWrittenOut) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv-cli-errors-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Each manifest is wrong in its own way: a stray byte after a number, a list as offset, a
    // number as file name. The failure thus comes from different checks, with the awkward bytes
    // close to the fault.
    const std::vector<std::string> manifests = {
        std::string("{\"version\": 1\x9b\x5b\x32\x4a}"),
        std::string("{\"files\": [{\"filename\": \"\xe2\x80\xae") + "nib.toob\", \"offset\": [1]}]}",
        std::string("{\"files\": [{\"filename\": 1\xe2\x80\xa8}]}"),
    };
    for (const std::string& manifest : manifests) {
        // Traced in hex so that a failing test does not itself send the raw bytes to the terminal.
        SCOPED_TRACE(qvtest::hex_of(manifest));
        const std::string package = (dir / "p.zip").string();
        qvtest::write_file(package, qvtest::zip_in_memory({{"release.json", manifest}, {"firmware.bin", qvtest::image(0xE9, 0, 0)}}));
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput guard(sink);
        ::testing::internal::CaptureStderr();
        const int status = flasher::command_line_main({"quorvinflasher", "-p", "/dev/qv-no-such-tty", package});
        // Ends the capture that was started before the call, and comes ahead of the checks so that
        // their own messages are not swallowed.
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        // An empty text has no hidden characters either, so the next check means something only if
        // an error was written.
        EXPECT_FALSE(errors.empty());
        EXPECT_EQ(qvtest::first_hidden(errors), "") << errors;
        EXPECT_EQ(qvtest::first_hidden(sink->text()), "") << sink->text();
    }
    std::filesystem::remove_all(dir);
}

TEST(ParseDiagnoseArgs, AnEmptyPortNameIsAUsageError) {
    // Both spellings give an empty name, which is not the same as leaving the port out: a bare
    // --diagnose is a valid request without a port.
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"qv", "--diagnose", ""},
                                                 std::vector<std::string>{"qv", "--diagnose="}}) {
        try {
            flasher::parse_diagnose_args(argv);
            ADD_FAILURE() << "accepted";
        } catch (const flasher::CommandLineExit& e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_TRUE(std::string(e.what()).ends_with("error: argument --diagnose: the port name is empty\n"))
                << e.what();
        }
    }
}

}  // namespace
