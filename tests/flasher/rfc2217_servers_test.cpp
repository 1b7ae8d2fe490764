// The installer program flashing virtual boards through serial servers nobody here wrote:
// ser2net with a telnet(rfc2217) accepter, and the RFC 2217 server that pyserial ships as an
// example, each in front of a varnix-sim board on a pseudo-terminal. Each server listens
// on a free port of 127.0.0.1; a test whose server program is missing is skipped.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "package_builder.hpp"
#include "tests/support/written_bootloader.hpp"
#include "text_files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path INSTALLER = fs::path(QV_BINARY_DIR) / "flasher" / "quorvinflasher";
const fs::path SIM = fs::path(QV_BINARY_DIR) / "sim" / "varnix-sim";
const fs::path EXAMPLE_PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";
const fs::path SER2NET = "/usr/sbin/ser2net";
const fs::path PYTHON = "/usr/bin/python3";
const fs::path PYSERIAL_SERVER = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";

using flasher::testing::slurp;

bool wait_for(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A child process with its standard output and error in a file; killed when dropped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(10);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status, or -1 when it did not end within `seconds`.
    int wait(double seconds = 60) {
        wait_for([&] { return !running(); }, seconds);
        return ended_ ? status_ : -1;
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
    bool ended_ = false;
    int status_ = -1;
};

// A port of 127.0.0.1 that nothing listens on just now.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Why the server cannot be started here, or nothing when it can.
std::optional<std::string> missing_ser2net() {
    if (::access(SER2NET.c_str(), X_OK) != 0) return "ser2net is not installed (Debian package ser2net)";
    return std::nullopt;
}

std::optional<std::string> missing_pyserial_server() {
    if (::access(PYTHON.c_str(), X_OK) != 0) return "no " + PYTHON.string();
    if (shell(PYTHON.string() + " -c 'import serial.rfc2217; print(\"ok\")'") != "ok\n")
        return "pyserial is not installed (Debian package python3-serial)";
    if (!fs::exists(PYSERIAL_SERVER)) return PYSERIAL_SERVER.string() + " is missing (Debian package python3-serial)";
    return std::nullopt;
}

// pyserial's example server, run unchanged but for two things around it: it binds to
// 127.0.0.1 instead of every address and says which free port it took, and a pseudo-
// terminal's missing modem lines read as absent instead of failing (as on an adapter
// without them), since the example sets DTR and RTS on every connection.
const char* PYSERIAL_WRAPPER = R"(
import errno, fcntl, runpy, socket, sys, types
import serial.serialposix as posix
def lenient_ioctl(fd, request, arg=0, *rest):
    try:
        return fcntl.ioctl(fd, request, arg, *rest)
    except OSError as e:
        if e.errno not in (errno.ENOTTY, errno.EINVAL):
            raise
        return arg if isinstance(arg, (bytes, bytearray)) else 0
posix.fcntl = types.SimpleNamespace(**{k: getattr(fcntl, k) for k in dir(fcntl) if not k.startswith('__')})
posix.fcntl.ioctl = lenient_ioctl
real_bind = socket.socket.bind
def loopback_bind(self, address):
    real_bind(self, ('127.0.0.1', address[1]))
    print('LISTENING', self.getsockname()[1], flush=True)
socket.socket.bind = loopback_bind
script = sys.argv[1]
sys.argv = [script, '-p', '0', sys.argv[2]]
runpy.run_path(script, run_name='__main__')
)";

struct Flashed {
    int status = -1;
    std::string output;
    std::string flash;
};

class ThroughServers : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("qv-rfc2217-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A virtual board on a pseudo-terminal; returns the pseudo-terminal's device. Its idle
    // rule (the host's silence taken as a reset) is set long: a loaded machine must not
    // take a slow host for a reset mid-flash.
    std::string plug_board(const fs::path& flash) {
        const fs::path link = dir / "board";
        fs::remove(link);
        board = std::make_unique<Child>(std::vector<std::string>{SIM.string(), "--chip", "esp32", "--flash",
                                                                 flash.string(), "--link", link.string(), "-o",
                                                                 "stub_cpu=0", "--stub-idle-reset-ms", "60000"},
                                         dir / "board.out");
        EXPECT_TRUE(wait_for([&] { return fs::is_symlink(link); }, 30)) << slurp(dir / "board.out");
        return fs::is_symlink(link) ? fs::read_symlink(link).string() : "";
    }

    // ser2net serving `device` with an accepter of `kind` ("telnet(rfc2217),tcp", or "tcp" for
    // raw TCP), on a free port (another program may take it first: then again on another).
    int start_ser2net(const std::string& device, const std::string& kind = "telnet(rfc2217),tcp") {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int port = free_loopback_port();
            std::ofstream(dir / "ser2net.yaml") << "connection: &board\n"
                                                   "  accepter: " << kind << ",127.0.0.1," << port << "\n"
                                                   "  connector: serialdev," << device << ",115200n81,local\n"
                                                   "  options:\n"
                                                   "    kickolduser: true\n";
            server = std::make_unique<Child>(std::vector<std::string>{SER2NET.string(), "-n", "-u", "-c",
                                                                      (dir / "ser2net.yaml").string(), "-P",
                                                                      (dir / "ser2net.pid").string()},
                                             dir / "server.out");
            if (wait_for([&] { return accepts_connections(port) || !server->running(); }, 10) && server->running())
                return port;
            server.reset();
        }
        ADD_FAILURE() << "ser2net did not start: " << slurp(dir / "server.out");
        return 0;
    }

    int start_pyserial_server(const std::string& device) {
        // A file of its own: the last server's says which port that one took.
        const fs::path output = dir / ("server" + std::to_string(++servers_started) + ".out");
        server = std::make_unique<Child>(std::vector<std::string>{PYTHON.string(), "-c", PYSERIAL_WRAPPER,
                                                                  PYSERIAL_SERVER.string(), device},
                                         output);
        int port = 0;
        wait_for(
            [&] {
                std::string out = slurp(output);
                auto at = out.find("LISTENING ");
                if (at != std::string::npos && out.find('\n', at) != std::string::npos) port = std::stoi(out.substr(at + 10));
                return port != 0 || !server->running();
            },
            20);
        EXPECT_NE(port, 0) << "the pyserial server did not start: " << slurp(output);
        return port;
    }

    // Flashes `package` onto a fresh board through the server `start` puts in front of it;
    // returns the installer's output and the board's flash afterwards.
    Flashed flash_through(const std::function<int(const std::string&)>& start, const std::string& query,
                          const fs::path& package, int baud) {
        Flashed result;
        const fs::path flash = dir / "flash.bin";
        fs::remove(flash);
        const std::string device = plug_board(flash);
        const int port = start(device);
        if (port == 0) return result;
        // A run with --report ends after the flashing (no log monitor): the board keeps its
        // stub until it is stopped, and then saves its flash.
        Child run({INSTALLER.string(), "-p", "rfc2217://127.0.0.1:" + std::to_string(port) + query, "--upload-baud-rate",
                   std::to_string(baud), "--report", (dir / "report.jsonl").string(), package.string()},
                  dir / "run.out");
        result.status = run.wait(180);
        result.output = slurp(dir / "run.out");
        server.reset();
        board->signal(SIGTERM);
        EXPECT_EQ(board->wait(30), 0) << slurp(dir / "board.out");
        result.flash = slurp(flash);
        return result;
    }

    fs::path dir;
    std::unique_ptr<Child> board;
    std::unique_ptr<Child> server;
    int servers_started = 0;
};

struct Package {
    fs::path path;
    std::vector<std::pair<uint32_t, std::string>> images;  // offset, content
};

std::string example_member(const std::string& name) {
    return shell("unzip -p " + qvtest::shell_quote(EXAMPLE_PACKAGE.string()) + " " + name);
}

// The example package, and one whose firmware is 1 MB of bytes that do not compress.
std::vector<Package> packages(const qvtest::TempDir& tmp) {
    std::vector<Package> out;
    const std::string bootloader = example_member("bootloader.bin");
    const std::string partitions = example_member("partitions.bin");
    std::string firmware = example_member("firmware.bin");
    out.push_back({EXAMPLE_PACKAGE, {{0x1000, bootloader}, {0x8000, partitions}, {0x10000, firmware}}});

    std::mt19937 random(2217);
    firmware.resize(1 << 20);
    for (size_t i = 24; i < firmware.size(); ++i) firmware[i] = static_cast<char>(random());
    const std::string manifest = R"({"version": "9.9.9", "files": [
        {"filename": "bootloader.bin", "offset": "0x1000"}, {"filename": "partitions.bin", "offset": "0x8000"},
        {"filename": "firmware.bin", "offset": "0x10000"}]})";
    fs::path big = qvtest::build_package(tmp, "one-mb.zip",
                                         {{"release.json", manifest}, {"bootloader.bin", bootloader},
                                          {"partitions.bin", partitions}, {"firmware.bin", firmware}},
                                         qvtest::ZipTool::LibzipInMemory);
    out.push_back({big, {{0x1000, bootloader}, {0x8000, partitions}, {0x10000, firmware}}});
    return out;
}

// Every image where it belongs, byte for byte (the bootloader as the installer writes it).
void expect_images(const std::string& flash, const Package& package) {
    ASSERT_EQ(flash.size(), 4u << 20);
    for (const auto& [offset, image] : package.images) {
        const std::string_view written = std::string_view(flash).substr(offset, image.size());
        if (offset == 0x1000) EXPECT_TRUE(test_support::is_written_bootloader(written, image));
        else EXPECT_TRUE(written == image) << "image at 0x" << std::hex << offset;
    }
}

TEST_F(ThroughServers, Ser2netFlashesBothPackagesAtBothRates) {
    if (auto missing = missing_ser2net()) GTEST_SKIP() << *missing;
    qvtest::TempDir tmp;
    for (const Package& package : packages(tmp)) {
        for (int baud : {115200, 921600}) {
            SCOPED_TRACE(package.path.filename().string() + " at " + std::to_string(baud));
            // A pseudo-terminal has no modem lines: ser2net leaves SET-CONTROL unanswered.
            Flashed run = flash_through([&](const std::string& device) { return start_ser2net(device); },
                                        "?ign_set_control", package.path, baud);
            EXPECT_EQ(run.status, 0) << run.output << slurp(dir / "server.out");
            EXPECT_NE(run.output.find("1 board: 1 ok"), std::string::npos) << run.output;
            expect_images(run.flash, package);
        }
    }
}

TEST_F(ThroughServers, PyserialServerFlashesBothPackagesAtBothRates) {
    if (auto missing = missing_pyserial_server()) GTEST_SKIP() << *missing;
    qvtest::TempDir tmp;
    for (const Package& package : packages(tmp)) {
        for (int baud : {115200, 921600}) {
            SCOPED_TRACE(package.path.filename().string() + " at " + std::to_string(baud));
            Flashed run = flash_through([&](const std::string& device) { return start_pyserial_server(device); },
                                        "", package.path, baud);
            EXPECT_EQ(run.status, 0) << run.output << slurp(dir / "server.out");
            expect_images(run.flash, package);
        }
    }
}

// A server that only carries bytes (ser2net's raw "tcp" accepter) never negotiates: the
// installer gives up after the time limit, names the server and says what to change.
TEST_F(ThroughServers, RawTcpServerIsToldApart) {
    if (auto missing = missing_ser2net()) GTEST_SKIP() << *missing;
    const std::string device = plug_board(dir / "flash.bin");
    const int port = start_ser2net(device, "tcp");
    ASSERT_NE(port, 0);
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port) + "?timeout=1";
    Child run({INSTALLER.string(), "-p", url, EXAMPLE_PACKAGE.string()}, dir / "run.out");
    EXPECT_EQ(run.wait(60), 1);
    const std::string out = slurp(dir / "run.out");
    EXPECT_NE(out.find("127.0.0.1:" + std::to_string(port) + " did not take up RFC 2217 within 1 s"), std::string::npos)
        << out;
    EXPECT_NE(out.find("telnet(rfc2217)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Writing"), std::string::npos) << out;
}

}  // namespace

namespace {

// The installer's own words for a port on a server that is not there or not known, and the
// doctor's check of it.
TEST(ServerPorts, RefusedAndUnknownServersAreDiagnosed) {
    const int closed = free_loopback_port();
    struct Case {
        std::string url;
        std::vector<std::string> wanted;
    } cases[] = {
        {"rfc2217://127.0.0.1:" + std::to_string(closed),
         {"Connection refused", "Diagnosis:", "127.0.0.1 refused the connection", "Fix: start the serial server"}},
        {"rfc2217://no-such-host.invalid:2217",
         {"Diagnosis:", "The host name no-such-host.invalid does not resolve", "getent hosts"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string run = shell(INSTALLER.string() + " -p " + c.url + " " + EXAMPLE_PACKAGE.string());
        const std::string check = shell(INSTALLER.string() + " --diagnose " + c.url);
        for (const std::string& wanted : c.wanted) {
            EXPECT_NE(run.find(wanted), std::string::npos) << wanted << "\n" << run;
            EXPECT_NE(check.find(wanted), std::string::npos) << wanted << "\n" << check;
        }
        EXPECT_NE(check.find("cannot be opened"), std::string::npos) << check;
    }
}

}  // namespace
