// The installer program flashing a virtual board served on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// varnix-sim in the background; its first line names the pseudo-terminal.
class VirtualBoardOnPty {
public:
    explicit VirtualBoardOnPty(const fs::path& flash, int seconds = 60) {
        std::string command = "exec timeout " + std::to_string(seconds) + " " +
                              (fs::path(QV_BINARY_DIR) / "sim" / "varnix-sim").string() +
                              " --chip esp32 --flash " + flash.string();
        pipe_ = ::popen(command.c_str(), "r");
        char line[256] = {};
        if (pipe_ && std::fgets(line, sizeof line, pipe_)) {
            std::string text(line);
            if (text.rfind("PORT ", 0) == 0) port_ = text.substr(5, text.find_last_not_of("\r\n") - 4);
        }
    }
    ~VirtualBoardOnPty() {
        if (pipe_) ::pclose(pipe_);  // the board ends by itself once its log has been read
    }
    const std::string& port() const { return port_; }

private:
    FILE* pipe_ = nullptr;
    std::string port_;
};

TEST(InstallerOnPty, FlashesAndShowsTheLogAtEveryUploadRate) {
    const fs::path installer = fs::path(QV_BINARY_DIR) / "flasher" / "quorvinflasher";
    const fs::path package = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";
    for (const char* extra : {"", "--upload-baud-rate 115200", "--upload-baud-rate 921600 --no-erase"}) {
        SCOPED_TRACE(extra);
        fs::path flash = fs::temp_directory_path() / ("qv-pty-flash-" + std::to_string(::getpid()) + ".bin");
        fs::remove(flash);
        {
            VirtualBoardOnPty board(flash);
            ASSERT_FALSE(board.port().empty());
            CommandResult run = run_command("timeout 60 " + installer.string() + " -p " + board.port() + " " +
                                            extra + " " + package.string());
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_NE(run.output.find("Done! Flashing is complete!"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("] varnix firmware ready"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("Serial port closed!"), std::string::npos) << run.output;
        }
        EXPECT_TRUE(fs::exists(flash));
        fs::remove(flash);
    }
}

void write_image(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_image(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A whole 4 MB image written back by the installer through the pseudo-terminal, at the
// upload rate `extra` names.
void restore_through_pty(const std::string& image_data, const std::string& extra) {
    const fs::path installer = fs::path(QV_BINARY_DIR) / "flasher" / "quorvinflasher";
    const fs::path dir = fs::temp_directory_path() / ("qv-pty-restore-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path image = dir / "image.bin", flash = dir / "flash.bin";
    write_image(image, image_data);
    fs::remove(flash);
    {
        VirtualBoardOnPty board(flash, 600);
        ASSERT_FALSE(board.port().empty());
        CommandResult run = run_command("timeout 600 " + installer.string() + " -p " + board.port() + " " + extra +
                                        " --restore " + image.string());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("Hash of data verified."), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Done! Flashing is complete!"), std::string::npos) << run.output;
    }
    EXPECT_TRUE(read_image(flash) == image_data) << "the restore is not byte-exact";
    fs::remove_all(dir);
}

// A mostly empty image compresses to almost nothing: the stub inflates it long after the
// host's last block, and the host is silent meanwhile without having reset anything. On a
// loaded machine the board answers late (its CPU model shares the cores): it may only be
// slower, never wrong. One test a rate, so that they can run side by side.
class SparseRestoreOnPty : public ::testing::TestWithParam<const char*> {};

TEST_P(SparseRestoreOnPty, RestoresAMostlyEmptyWholeFlash) {
    std::mt19937 random(32);
    std::string sparse(4u << 20, '\xff');
    for (size_t i = 0x1000; i < 0x9000; ++i) sparse[i] = static_cast<char>(random());
    restore_through_pty(sparse, GetParam());
}

INSTANTIATE_TEST_SUITE_P(InstallerOnPty, SparseRestoreOnPty,
                         ::testing::Values("", "--upload-baud-rate 115200", "--upload-baud-rate 921600"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string extra = info.param;
                             return extra.empty() ? std::string("DefaultRate") : "At" + extra.substr(extra.rfind(' ') + 1);
                         });

// Data that does not compress: every block is a full one for the stub.
TEST(InstallerOnPty, RestoresARandomWholeFlash) {
    std::mt19937 random(33);
    std::string noise(4u << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    restore_through_pty(noise, "");
}

// A serial monitor left open: it opens the port without a lock and reads whatever comes,
// as long as the port is there (a read that finds the bytes taken by another reader, or
// nothing yet, is no end).
[[noreturn]] void read_along(const std::string& port) {
    ::prctl(PR_SET_NAME, "serial-monitor");
    int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) ::_exit(127);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) ::_exit(1);
        uint8_t buffer[4096];
        if (::read(fd, buffer, sizeof buffer) < 0 && errno != EAGAIN && errno != EINTR) ::_exit(0);
        if (p.revents & POLLHUP) ::_exit(0);
    }
}

// varnix-sim and a program that reads its port (no lock), both ended by the test.
class BoardWithReader {
public:
    explicit BoardWithReader(const fs::path& flash) : flash_(flash) {
        int out[2];
        if (::pipe(out) != 0) return;
        board_ = ::fork();
        if (board_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            const std::string sim = (fs::path(QV_BINARY_DIR) / "sim" / "varnix-sim").string();
            ::execl(sim.c_str(), sim.c_str(), "--chip", "esp32", "--flash", flash.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* lines = ::fdopen(out[0], "r");
        char line[256] = {};
        if (lines && std::fgets(line, sizeof line, lines)) {
            std::string text(line);
            if (text.rfind("PORT ", 0) == 0) port_ = text.substr(5, text.find_last_not_of("\r\n") - 4);
        }
        if (lines) std::fclose(lines);
        if (port_.empty()) return;
        reader_ = ::fork();
        if (reader_ == 0) read_along(port_);
        // The reader has the port open once its descriptor shows.
        for (int i = 0; i < 500 && !reader_has_port(); ++i) ::usleep(10000);
    }
    ~BoardWithReader() {
        for (pid_t pid : {reader_, board_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove(flash_);
    }
    const std::string& port() const { return port_; }
    pid_t reader() const { return reader_; }
    // The reader has not ended on its own.
    bool reader_alive() const { return ::waitpid(reader_, nullptr, WNOHANG) == 0; }

private:
    bool reader_has_port() const {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(reader_) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec) == port_) return true;
        return false;
    }
    fs::path flash_;
    pid_t board_ = -1;
    pid_t reader_ = -1;
    std::string port_;
};

std::string named(const BoardWithReader& board) {
    return "serial-monitor (pid " + std::to_string(board.reader()) + ") has " + board.port() +
           " open as well and may take the chip's answers";
}

// A serial monitor that reads the port without locking it: the connection doctor names it,
// and warns of it although a chip answered.
TEST(InstallerOnPty, AProgramReadingThePortIsNamedByTheDoctor) {
    const fs::path installer = fs::path(QV_BINARY_DIR) / "flasher" / "quorvinflasher";
    BoardWithReader board(fs::temp_directory_path() / ("qv-pty-reader-" + std::to_string(::getpid()) + "-1.bin"));
    ASSERT_FALSE(board.port().empty());
    CommandResult diagnose = run_command("timeout 60 " + installer.string() + " --diagnose -p " + board.port());
    EXPECT_NE(diagnose.output.find(" - held open by: serial-monitor (pid " + std::to_string(board.reader()) + ")"),
              std::string::npos)
        << diagnose.output;
    if (diagnose.status == 0) {
        EXPECT_NE(diagnose.output.find("Warning: another program has the port open"), std::string::npos)
            << diagnose.output;
    }
    EXPECT_NE(diagnose.output.find(named(board)), std::string::npos) << diagnose.output;
}

// The same monitor takes the chip's answers while the installer flashes: the run fails, and
// its failure names the monitor as the likeliest cause.
TEST(InstallerOnPty, AFlashThatAProgramReadingThePortBreaksNamesIt) {
    const fs::path installer = fs::path(QV_BINARY_DIR) / "flasher" / "quorvinflasher";
    const fs::path package = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";
    BoardWithReader board(fs::temp_directory_path() / ("qv-pty-reader-" + std::to_string(::getpid()) + "-2.bin"));
    ASSERT_FALSE(board.port().empty());
    CommandResult run = run_command("timeout 120 " + installer.string() + " -p " + board.port() + " " + package.string());
    EXPECT_TRUE(board.reader_alive());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(named(board) + ": the likeliest cause."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("kill " + std::to_string(board.reader())), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Done! Flashing is complete!"), std::string::npos) << run.output;
}

}  // namespace
