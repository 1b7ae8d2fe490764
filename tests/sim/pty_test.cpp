// varnix-sim end to end: it prints its pseudo-terminal and answers a sync there.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads from `fd` until `done` says so or `ms` pass (a real, bounded wait: this is a process).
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

struct Child {
    pid_t pid = -1;
    int out = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (out >= 0) ::close(out);
    }
};

}  // namespace

TEST(VarnixSim, ServesTheBoardOnAPseudoTerminal) {
    std::string exe = std::string(QV_BINARY_DIR) + "/sim/varnix-sim";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> args{exe, "--chip", "esp32"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    ASSERT_EQ(posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    child.out = pipe_fds[0];

    Bytes first = read_until(child.out, 10000, [](const Bytes& b) {
        return std::find(b.begin(), b.end(), '\n') != b.end();
    });
    std::string line(first.begin(), std::find(first.begin(), first.end(), '\n'));
    ASSERT_EQ(line.rfind("PORT /dev/pts/", 0), 0u) << line;
    std::string device = line.substr(5);

    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    // The ROM greets with its boot text first.
    const std::string waiting = "waiting for download\r\n";
    Bytes boot = read_until(fd, 10000, [&](const Bytes& b) {
        return std::string(b.begin(), b.end()).find(waiting) != std::string::npos;
    });
    std::string boot_text(boot.begin(), boot.end());
    ASSERT_NE(boot_text.find(waiting), std::string::npos) << boot_text;
    EXPECT_EQ(boot_text.size(), boot_text.find(waiting) + waiting.size());

    Bytes sync{0xC0, 0x00, 0x08, 0x24, 0x00, 0, 0, 0, 0, 0x07, 0x07, 0x12, 0x20};
    sync.insert(sync.end(), 32, 0x55);
    sync.push_back(0xC0);
    ASSERT_EQ(::write(fd, sync.data(), sync.size()), static_cast<ssize_t>(sync.size()));
    Bytes answer{0xC0, 0x01, 0x08, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0};
    Bytes got = read_until(fd, 10000, [&](const Bytes& b) { return b.size() >= 8 * answer.size(); });
    ASSERT_EQ(got.size(), 8 * answer.size());
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(Bytes(got.begin() + i * answer.size(), got.begin() + (i + 1) * answer.size()), answer);
    ::close(fd);
}
