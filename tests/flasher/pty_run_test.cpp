// The installer program flashing a virtual board served on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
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
    explicit VirtualBoardOnPty(const fs::path& flash) {
        std::string command = "exec timeout 60 " + (fs::path(QV_BINARY_DIR) / "sim" / "varnix-sim").string() +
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

}  // namespace
