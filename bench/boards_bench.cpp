// Several boards at once: the installer program flashes the example package onto paced
// virtual boards (pace=1, flash_timing=typical), each served by its own varnix-sim process
// on a pseudo-terminal, first one board alone, then BOARDS boards at once, then one alone
// again. For each run it prints the wall time, the installer's CPU seconds (user + system,
// all its threads) and its peak resident memory (VmHWM, sampled while it runs).
//
//   boards_bench [BOARDS] [--stub-cpu] [--unpaced] [--ser2net]
//     default 8 boards; --stub-cpu runs the uploaded stub on the boards' CPU models (heavy: one
//     core per board); --unpaced serves the boards without pace and flash timing (then the
//     runs are bound by the machine's CPU, and only CPU and memory figures mean anything);
//     --ser2net puts a ser2net of its own (telnet(rfc2217) accepter on 127.0.0.1) in front of
//     each board, and the installer flashes rfc2217://127.0.0.1:PORT?ign_set_control ports
//     (a pseudo-terminal has no modem lines for ser2net to answer about)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A varnix-sim process and the pseudo-terminal it serves, and the ser2net in front of it.
struct Board {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::string port;
    pid_t server = -1;
    std::string url;  // the port the installer is given
};

bool paced = true;
bool through_ser2net = false;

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

// Starts a ser2net serving `board`'s pseudo-terminal with RFC 2217 on a free loopback port.
void serve_with_ser2net(Board& board, const fs::path& dir, int index) {
    const int port = free_loopback_port();
    const fs::path config = dir / fmt::format("ser2net{}.yaml", index);
    std::ofstream(config) << fmt::format(
        "connection: &board{}\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{}\n"
        "  connector: serialdev,{},115200n81,local\n  options:\n    kickolduser: true\n",
        index, port, board.port);
    board.server = ::fork();
    if (board.server == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string pid_file = (dir / fmt::format("ser2net{}.pid", index)).string();
        ::execl(SER2NET, SER2NET, "-n", "-u", "-c", config.c_str(), "-P", pid_file.c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 500 && !accepts_connections(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    board.url = fmt::format("rfc2217://127.0.0.1:{}?ign_set_control", port);
}

Board start_board(const fs::path& flash, bool stub_cpu) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    Board board;
    board.pid = ::fork();
    if (board.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        // A host kept silent by a loaded machine must not pass for the reset after flashing.
        std::vector<std::string> argv = {VARNIX_SIM, "--chip", "esp32", "--flash", flash.string(),
                                         "--stub-idle-reset-ms", "5000"};
        if (paced) argv.insert(argv.end(), {"-o", "pace=1", "-o", "flash_timing=typical"});
        if (!stub_cpu) argv.insert(argv.end(), {"-o", "stub_cpu=0"});
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    board.out = ::fdopen(fds[0], "r");
    char line[256] = {};
    if (!std::fgets(line, sizeof line, board.out) || std::string(line).rfind("PORT ", 0) != 0)
        throw std::runtime_error("varnix-sim did not start");
    board.port = std::string(line + 5);
    board.port.erase(board.port.find_last_not_of("\r\n") + 1);
    return board;
}

void end_board(Board& board) {
    if (board.server > 0) {
        ::kill(board.server, SIGTERM);
        ::waitpid(board.server, nullptr, 0);
    }
    // A flashed board ends by itself once its application's log has gone out.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(board.pid, nullptr, WNOHANG) == board.pid) {
            board.pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (board.pid > 0) {
        ::kill(board.pid, SIGTERM);
        ::waitpid(board.pid, nullptr, 0);
    }
    if (board.out) std::fclose(board.out);
}

long peak_kb(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Run {
    int boards = 0;
    double wall = 0, cpu = 0;
    long peak_kb = 0;
    int ok = 0;
};

Run run_boards(int count, bool stub_cpu, const fs::path& dir) {
    std::vector<Board> boards;
    for (int i = 0; i < count; ++i) {
        fs::path flash = dir / fmt::format("flash{}.bin", i);
        fs::remove(flash);
        boards.push_back(start_board(flash, stub_cpu));
        if (through_ser2net) serve_with_ser2net(boards.back(), dir, i);
    }
    const fs::path report = dir / "report.jsonl";
    fs::remove(report);
    std::vector<std::string> argv = {QV_PROGRAM};
    for (const Board& b : boards) argv.insert(argv.end(), {"-p", b.url.empty() ? b.port : b.url});
    argv.insert(argv.end(), {"--report", report.string(), fs::path(SOURCE_ROOT "/examples/varnix-demo-1.0.0.zip").string()});

    Run run;
    run.boards = count;
    const double start = now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        run.peak_kb = std::max(run.peak_kb, peak_kb(pid));
        pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.wall = now() - start;
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    for (Board& b : boards) end_board(b);
    std::ifstream lines(report);
    for (std::string line; std::getline(lines, line);) run.ok += line.find("\"result\":\"ok\"") != std::string::npos;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "installer ended with status %d\n", status);
    return run;
}

void print(const Run& run, double single_wall, long single_peak_kb) {
    const double ratio = single_wall > 0 ? run.wall / single_wall : 1.0;
    const double per_extra =
        run.boards > 1 ? static_cast<double>(run.peak_kb - single_peak_kb) / 1024.0 / (run.boards - 1) : 0.0;
    std::printf("| %d | %.2f | %.3f | %.2f | %.3f | %.1f | %s | %d/%d |\n", run.boards, run.wall, ratio, run.cpu,
                run.cpu / run.boards, run.peak_kb / 1024.0, run.boards > 1 ? fmt::format("{:.2f}", per_extra).c_str() : "-",
                run.ok, run.boards);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int count = 8;
    bool stub_cpu = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--stub-cpu") stub_cpu = true;
        else if (arg == "--unpaced") paced = false;
        else if (arg == "--ser2net") through_ser2net = true;
        else count = std::max(1, std::stoi(arg));
    }
    fs::path dir = fs::temp_directory_path() / fmt::format("qv-boards-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::printf("| boards | wall s | x slowest single | installer CPU s | CPU s per board | installer peak MB | "
                "MB per added board | passed |\n|---|---|---|---|---|---|---|---|\n");
    Run first = run_boards(1, stub_cpu, dir);
    print(first, first.wall, first.peak_kb);
    Run many = run_boards(count, stub_cpu, dir);
    Run last = run_boards(1, stub_cpu, dir);
    const Run& slowest = last.wall > first.wall ? last : first;
    print(many, slowest.wall, std::min(first.peak_kb, last.peak_kb));
    print(last, slowest.wall, last.peak_kb);
    std::printf("\nslowest single board alone: %.2f s; %d boards at once: %.2f s = %.3f x\n", slowest.wall, count,
                many.wall, many.wall / slowest.wall);
    fs::remove_all(dir);
    return many.ok == count && first.ok == 1 && last.ok == 1 ? 0 : 1;
}
