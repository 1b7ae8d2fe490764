// The installer program flashing several virtual boards, each served by its own varnix-sim
// on a pseudo-terminal behind a link in a temporary directory: a run over given ports, and
// watch mode with boards plugged in one after another.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text_files.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the installer as a real child process against simulator processes and judges it from
// outside: by exit status, captured output, the JSON lines of the report and the flash files. The
// fixture's temporary directory ties the processes together, since the board links, flash files,
// outputs and report lie in it. A test starts boards with plug(), starts the installer as a Child
// and polls files with wait_for() to learn how far it has come. A board has to be ended with
// SIGTERM and waited for before its flash file is read, because the simulator saves it on ending.
const fs::path INSTALLER = fs::path(QV_BINARY_DIR) / "flasher" / "quorvinflasher";
const fs::path SIM = fs::path(QV_BINARY_DIR) / "sim" / "varnix-sim";
const fs::path PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";

using flasher::testing::slurp;
using flasher::testing::lines_of;

// Tests the condition before the time, so it runs at least once even with zero seconds, and once
// more after the last sleep has passed the deadline. The steady clock keeps a change of the system
// time from shortening or stretching the wait.
bool wait_for(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A child process with its standard output (and error) in a file.
class Child {
public:
    // Returns in the parent right after the fork, without knowing whether the program could be
    // started. A failed exec shows up later as exit status 127 from wait().
    Child(const std::vector<std::string>& argv, const fs::path& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // O_TRUNC empties the file first, so text found in it by a polling test comes from
            // this child.
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // With /dev/null as standard input the child reads end of file instead of taking input
            // from the terminal of the test run.
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            // execv wants an array of mutable char pointers ended by a null pointer. The pointers
            // lead into the forked copy of argv, which lives until the program is replaced.
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // Covers tests that leave early through a failed ASSERT. SIGKILL cannot be caught, so the wait
    // after it ends soon and leaves no zombie; a simulator ended this way gets no chance to save
    // its flash.
    ~Child() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status, or -1 when it did not end within `seconds`.
    int wait(double seconds = 60) {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. A
        // child can be reaped only once, so ended_ is asked first; a second waitpid would fail and
        // the loop would run to its deadline.
        bool ok = wait_for([&] { return ended_ || ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ok) return -1;
        // A death by signal is mapped as shells do it: SIGKILL, number 9, becomes 137. When an
        // earlier call has already reaped the child, the local status holds nothing and the stored
        // one is returned.
        if (!ended_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ended_ = true;
        return status_;
    }
    bool running() {
        if (ended_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ended_ = true;
        return false;
    }

private:
    pid_t pid_ = -1;
    // Set once the child is reaped. From then on the system may give the pid to another process,
    // so the destructor must not kill it.
    bool ended_ = false;
    int status_ = -1;
};

class BoardsOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test programs running side by side out of each
        // other's directory. Whatever an earlier run left under the same name is removed first.
        dir = fs::temp_directory_path() /
              ("qv-boards-pty-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Destroying the Child objects kills the simulators still running, so that none of them
        // uses the directory while it is being removed.
        boards.clear();
        fs::remove_all(dir);
    }

    // A board behind the link dir/NAME, with its flash in dir/FLASH.bin; waits for the link.
    Child& plug(const std::string& name, const std::string& mac, const std::string& flash,
                const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {SIM.string(), "--chip", "esp32", "--mac", mac, "--flash",
                                         (dir / (flash + ".bin")).string(), "--link", (dir / name).string(),
                                         "-o", "stub_cpu=0", "--stub-idle-reset-ms", "60000"};
        // Gives each option its own -o, so {"silent=1"} adds the two arguments "-o" and
        // "silent=1".
        for (const auto& o : options) argv.insert(argv.end(), {"-o", o});
        // The count of boards so far goes into the name of the output file: flash1 plugged as the
        // first board logs to flash1-0.sim.
        boards.push_back(std::make_unique<Child>(argv, dir / (flash + "-" + std::to_string(boards.size()) + ".sim")));
        // is_symlink looks at the link itself and not at its target. EXPECT is used because ASSERT
        // returns without a value and this method has to return a Child.
        EXPECT_TRUE(wait_for([&] { return fs::is_symlink(dir / name); }, 20)) << name;
        // The reference stays good when more boards are plugged in, since the vector moves the
        // unique pointers and not the Child objects.
        return *boards.back();
    }

    // Checks a few marks rather than the whole content: the size, the erased bytes below 0x1000
    // and the first byte of two images. The size is asserted first because the indexing below
    // relies on it; a failed ASSERT leaves this helper, not the calling test.
    void expect_flashed(const fs::path& flash_file) {
        std::string flash = slurp(flash_file);
        ASSERT_EQ(flash.size(), 4u * 1024 * 1024) << flash_file;
        EXPECT_EQ(flash.substr(0, 0x1000), std::string(0x1000, '\xff'));
        EXPECT_EQ(static_cast<uint8_t>(flash[0x1000]), 0xE9);  // the bootloader's image header
        EXPECT_EQ(static_cast<uint8_t>(flash[0x10000]), 0xE9);  // the firmware's
    }

    fs::path dir;
    std::vector<std::unique_ptr<Child>> boards;
};

// One silent board must not keep the other two from being flashed, yet it makes the whole run exit
// with 1.
TEST_F(BoardsOnPty, ThreeBoardsOneFaultyAndTheirReport) {
    Child& one = plug("board1", "24:0a:c4:00:00:01", "flash1");
    Child& two = plug("board2", "24:0a:c4:00:00:02", "flash2");
    plug("board3", "24:0a:c4:00:00:03", "flash3", {"silent=1"});
    const fs::path report = dir / "r.jsonl";
    Child run({INSTALLER.string(), "-p", (dir / "board1").string(), "-p", (dir / "board2").string(), "-p",
               (dir / "board3").string(), "--report", report.string(), PACKAGE.string()},
              dir / "out.txt");
    EXPECT_EQ(run.wait(120), 1) << slurp(dir / "out.txt");
    const std::string out = slurp(dir / "out.txt");

    // A board's varnix-sim saves its flash when it ends. (Its idle rule, which boots the
    // application after the host's silence, is set long: a loaded machine must not take a
    // slow host for a reset mid-flash.)
    one.signal(SIGTERM);
    two.signal(SIGTERM);
    EXPECT_EQ(one.wait(30), 0);
    EXPECT_EQ(two.wait(30), 0);
    expect_flashed(dir / "flash1.bin");
    expect_flashed(dir / "flash2.bin");
    // Compared inside EXPECT_TRUE so that a difference does not print two files of 4 MiB.
    EXPECT_TRUE(slurp(dir / "flash1.bin") == slurp(dir / "flash2.bin"));

    auto records = lines_of(slurp(report));
    ASSERT_EQ(records.size(), 3u) << slurp(report);
    std::map<std::string, nlohmann::json> by_port;
    for (const auto& line : records) {
        auto record = nlohmann::json::parse(line);
        // The boards run side by side and may be reported in any order, so records are looked up
        // by the link's name: a port ending in /board1 is filed under "board1".
        by_port[fs::path(record.at("port").get<std::string>()).filename().string()] = record;
    }
    // The MAC was given to the simulator in lower case; the report writes it in upper case.
    EXPECT_EQ(by_port.at("board1").at("mac"), "24:0A:C4:00:00:01");
    EXPECT_EQ(by_port.at("board1").at("result"), "ok");
    EXPECT_EQ(by_port.at("board2").at("mac"), "24:0A:C4:00:00:02");
    EXPECT_EQ(by_port.at("board2").at("result"), "ok");
    EXPECT_EQ(by_port.at("board3").at("result"), "failed");
    EXPECT_NE(out.find("3 boards: 2 ok, 1 failed, 0 stopped."), std::string::npos) << out;

    // Not a terminal: a board's lines carry its prefix only.
    for (const std::string& line : lines_of(out)) {
        if (!line.starts_with("[")) continue;
        int boards_named = 0;
        // Each name found adds one, however often it occurs in the line. A sum of 2 would mean
        // that the output of two boards ran together.
        for (const char* name : {"board1", "board2", "board3"}) boards_named += line.find(name) != std::string::npos;
        EXPECT_EQ(boards_named, 1) << line;
        EXPECT_TRUE(line.starts_with("[board1] ") || line.starts_with("[board2] ") || line.starts_with("[board3] "))
            << line;
    }
}

// A watch that flashed nothing before Ctrl+C has not succeeded.
TEST_F(BoardsOnPty, WatchStoppedBeforeAnyBoardExitsOne) {
    Child watch({INSTALLER.string(), "--watch", "--watch-glob", (dir / "board*").string(), PACKAGE.string()},
                dir / "out.txt");
    // The signal may be sent only once the watch has announced itself. Before the installer
    // handles SIGINT, the signal would kill it and wait() would give 130 instead of 1.
    ASSERT_TRUE(wait_for([&] { return slurp(dir / "out.txt").find("Watching") != std::string::npos; }, 30))
        << slurp(dir / "out.txt");
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(30), 1) << slurp(dir / "out.txt");
    EXPECT_NE(slurp(dir / "out.txt").find("0 boards: 0 ok, 0 failed, 0 stopped."), std::string::npos)
        << slurp(dir / "out.txt");
}

TEST_F(BoardsOnPty, WatchFlashesEveryBoardPluggedInAndEndsOnCtrlC) {
    Child watch({INSTALLER.string(), "--watch", "--watch-glob", (dir / "board*").string(), "--report",
                 (dir / "r.jsonl").string(), PACKAGE.string()},
                dir / "out.txt");
    // A finished board adds one line to the report, so this count tells the test when a board may
    // be unplugged.
    auto reported = [&] { return lines_of(slurp(dir / "r.jsonl")).size(); };
    ASSERT_TRUE(wait_for([&] { return slurp(dir / "out.txt").find("Watching") != std::string::npos; }, 30))
        << slurp(dir / "out.txt");

    // One board, then another, then the first one plugged in again: each flashed once.
    Child& first = plug("board1", "24:0a:c4:00:00:01", "first");
    ASSERT_TRUE(wait_for([&] { return reported() == 1; }, 60)) << slurp(dir / "out.txt");
    first.signal(SIGTERM);  // unplugged: the link goes
    // The first simulator must be gone before board1 is used again; with its link still there,
    // plug() would return before the new board is ready.
    EXPECT_EQ(first.wait(30), 0);
    Child& second = plug("board2", "24:0a:c4:00:00:02", "second");
    ASSERT_TRUE(wait_for([&] { return reported() == 2; }, 60)) << slurp(dir / "out.txt");
    // The same link comes back with another MAC and another flash file, so the result shows that a
    // returning port is flashed as a new board.
    Child& again = plug("board1", "24:0a:c4:00:00:03", "again");
    ASSERT_TRUE(wait_for([&] { return reported() == 3; }, 60)) << slurp(dir / "out.txt");
    // A board that never answers is being tried when the watch ends.
    plug("board3", "24:0a:c4:00:00:04", "silent", {"silent=1"});
    // Without this wait the SIGINT could arrive before the watch has taken up board3, and the
    // summary would count three boards instead of four.
    ASSERT_TRUE(wait_for([&] { return slurp(dir / "out.txt").find("[board3] Connecting") != std::string::npos; }, 30))
        << slurp(dir / "out.txt");

    watch.signal(SIGINT);
    const int status = watch.wait(30);
    // Read after the installer has ended, so that the summary is in the file.
    const std::string out = slurp(dir / "out.txt");
    EXPECT_EQ(status, 1) << out;  // a board was stopped
    EXPECT_NE(out.find("Summary:"), std::string::npos) << out;
    EXPECT_NE(out.find("4 boards: 3 ok, 0 failed, 1 stopped."), std::string::npos) << out;
    // The running count says what the summary says.
    EXPECT_NE(out.find("Watching for boards (Ctrl+C ends): 3 ok, 0 failed, 1 stopped\n"), std::string::npos) << out;
    auto records = lines_of(slurp(dir / "r.jsonl"));
    ASSERT_EQ(records.size(), 4u);
    std::vector<std::string> macs;
    for (const auto& line : records) {
        auto record = nlohmann::json::parse(line);
        if (record.at("result") == "ok") macs.push_back(record.at("mac"));
        else EXPECT_EQ(record.at("result"), "stopped");
    }
    // The order is fixed here, unlike in a run over given ports: each board was plugged in after
    // the report line of the one before.
    EXPECT_EQ(macs, (std::vector<std::string>{"24:0A:C4:00:00:01", "24:0A:C4:00:00:02", "24:0A:C4:00:00:03"}));
    // The first board was ended and waited for above; these two still run and have to save their
    // flash before it is checked.
    for (Child* board : {&second, &again}) {
        board->signal(SIGTERM);
        EXPECT_EQ(board->wait(30), 0);
    }
    for (const char* flash : {"first", "second", "again"}) expect_flashed(dir / (std::string(flash) + ".bin"));
}

}  // namespace
