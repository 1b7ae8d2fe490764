// varnix-sim end to end: it prints its pseudo-terminal, answers there, and ends when the
// host lets go of the line after the board's application has booted.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this. Passing it to posix_spawn gives the child the
// environment of the test.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int WAIT_MS = 10000;  // a real, bounded wait: this is another process

// Collects bytes in rounds of at most 20 ms until done(got) holds. The limit counts rounds, so
// 10000 allows 500 of them. It returns what has arrived even when done never held, so callers must
// check the result themselves; it may also hold more than done asked for, as one read takes up to
// 512 bytes.
template <typename Done>
Bytes read_until(int fd, int ms, Done done) {
    Bytes got;
    for (int waited = 0; waited < ms && !done(got); waited += 20) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            uint8_t buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
    }
    return got;
}

bool contains(const Bytes& b, const std::string& text) {
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

Bytes frame(Bytes payload) {
    Bytes out{0xC0};
    out.insert(out.end(), payload.begin(), payload.end());  // test payloads need no escapes
    out.push_back(0xC0);
    return out;
}

// The length field 0x24 is 36: the four bytes 07 07 12 20 and 32 times 0x55.
Bytes sync_request() {
    Bytes r{0x00, 0x08, 0x24, 0x00, 0, 0, 0, 0, 0x07, 0x07, 0x12, 0x20};
    r.insert(r.end(), 32, 0x55);
    return r;
}

// varnix-sim as a child process with its standard output on a pipe.
class Sim {
public:
    // Failures here are EXPECTs because gtest's fatal assertions return from the function, which a
    // constructor does not allow.
    explicit Sim(std::vector<std::string> extra) {
        std::string exe = std::string(QV_BINARY_DIR) + "/sim/varnix-sim";
        std::vector<std::string> args{exe};
        args.insert(args.end(), extra.begin(), extra.end());
        // The child writes its standard output to fds[1]; the parent keeps fds[0] and closes its
        // own copy of fds[1] after the spawn.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change until posix_spawn
        // has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Sim() {
        if (tty_ >= 0) ::close(tty_);
        // The test matters: kill with pid -1 would signal every process the user may signal.
        // wait_exit sets pid_ to -1 once it has reaped the child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Reads the "PORT <device>" line and opens the device raw; returns the first line.
    std::string open_port() {
        Bytes first = read_until(out_, WAIT_MS, [](const Bytes& b) { return contains(b, "\n"); });
        std::string line(first.begin(), std::find(first.begin(), first.end(), '\n'));
        // rfind with position 0 is a prefix test. On any other line tty_ stays -1, and the caller
        // sees the odd line.
        if (line.rfind("PORT /dev/pts/", 0) != 0) return line;
        // substr(5) skips "PORT ". O_NOCTTY keeps the device from becoming the test's controlling
        // terminal.
        tty_ = ::open(line.substr(5).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        tcgetattr(tty_, &tio);
        // Without raw mode the terminal layer would echo bytes, translate line ends and hold input
        // back until a newline, which breaks binary frames.
        cfmakeraw(&tio);
        tcsetattr(tty_, TCSANOW, &tio);
        return line;
    }
    int tty() const { return tty_; }
    void close_tty() {
        ::close(tty_);
        // Keeps the destructor from closing the same descriptor number again.
        tty_ = -1;
    }
    // Waits (bounded) for the process to end by itself; returns its exit status or -1.
    int wait_exit(int ms) {
        for (int waited = 0; waited < ms; waited += 20) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // An end by signal gives -1, the same as running out of time.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // With no descriptors, poll is just a 20 ms sleep.
            poll(nullptr, 0, 20);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int tty_ = -1;
};

}  // namespace

// A paced board takes the host's bytes at its own rate: the pseudo-terminal's host has none.
TEST(VarnixSim, ServesTheBoardOnAPseudoTerminal) {
    for (std::vector<std::string> options : {std::vector<std::string>{}, std::vector<std::string>{"-o", "pace=1"}}) {
        SCOPED_TRACE(options.empty() ? "unpaced" : "paced");
        std::vector<std::string> args{"--chip", "esp32"};
        args.insert(args.end(), options.begin(), options.end());
        Sim sim(args);
        std::string line = sim.open_port();
        ASSERT_EQ(line.rfind("PORT /dev/pts/", 0), 0u) << line;
        ASSERT_GE(sim.tty(), 0);

        // The ROM greets with its boot text first.
        const std::string waiting = "waiting for download\r\n";
        // Taking the boot text off the line first lets the later read begin with the first answer
        // byte.
        Bytes boot = read_until(sim.tty(), WAIT_MS, [&](const Bytes& b) { return contains(b, waiting); });
        ASSERT_TRUE(contains(boot, waiting)) << std::string(boot.begin(), boot.end());

        Bytes sync = frame(sync_request());
        ASSERT_EQ(::write(sim.tty(), sync.data(), sync.size()), static_cast<ssize_t>(sync.size()));
        Bytes answer = frame({0x01, 0x08, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
        // Each answer is 12 payload bytes and two delimiters, so 8 * 14 = 112 bytes are awaited.
        // The check below wants exactly that many, so stray bytes fail it.
        Bytes got = read_until(sim.tty(), WAIT_MS, [&](const Bytes& b) { return b.size() >= 8 * answer.size(); });
        ASSERT_EQ(got.size(), 8 * answer.size());
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(Bytes(got.begin() + i * answer.size(), got.begin() + (i + 1) * answer.size()), answer);
    }
}

TEST(VarnixSim, EndsWhenTheHostLetsGoAfterTheAppBooted) {
    auto dir = std::filesystem::temp_directory_path() / ("varnix-sim-pty-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string flash = (dir / "flash.bin").string();
    std::string log = (dir / "log.txt").string();
    std::ofstream(log) << "app says hello\n";

    Sim sim({"--chip", "esp32", "--flash-size", "1MB", "--flash", flash, "--boot-log", log});
    ASSERT_EQ(sim.open_port().rfind("PORT ", 0), 0u);
    Bytes out = frame(sync_request());
    // Opcode 0x02 with 16 bytes of body: the words 0, 0, 0x400 and 0, so a flash write of no data.
    Bytes begin = frame({0x00, 0x02, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0});
    Bytes end = frame({0x00, 0x04, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});  // reboot into the app
    out.insert(out.end(), begin.begin(), begin.end());
    out.insert(out.end(), end.begin(), end.end());
    ASSERT_EQ(::write(sim.tty(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    Bytes got = read_until(sim.tty(), WAIT_MS, [](const Bytes& b) { return contains(b, "app says hello\r\n"); });
    EXPECT_TRUE(contains(got, "app says hello\r\n"));
    // This must come before the wait, as letting go of the line is what makes the process end.
    sim.close_tty();
    EXPECT_EQ(sim.wait_exit(WAIT_MS), 0);
    // The flash file has its full size although no data was written.
    EXPECT_EQ(std::filesystem::file_size(flash), 1u << 20);
    std::filesystem::remove_all(dir);
}
