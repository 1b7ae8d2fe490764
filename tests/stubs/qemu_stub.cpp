/*
 * Runs a stub inside a QEMU process and exchanges framed requests and responses with it over a
 * pseudo-terminal. The constructor starts QEMU paused, learns the terminal's path from its output,
 * opens it and only then lets the machine run. After that command writes a request and read_frame
 * collects bytes through the decoder into a queue of frames. Waits are bounded by deadlines, and
 * failures surface as exceptions.
 */
#include "qemu_stub.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace stubtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is readable or the deadline passes.
bool wait_readable(int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, remaining_ms(deadline)) > 0;
}

}  // namespace

QemuStub::QemuStub(std::vector<std::string> argv) {
    // -S holds the machine until "cont" arrives on the monitor, so the stub cannot send before the
    // terminal is open and raw.
    for (const char* extra : {"-S", "-display", "none", "-monitor", "stdio", "-serial", "pty"}) argv.push_back(extra);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Error output shares the pipe, so QEMU's own complaint ends up in the exception text.
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this end open, read would not report end of file after QEMU exits.
    close(out[1]);
    to_qemu_ = in[1];
    from_qemu_ = out[0];

    std::string text = read_output_until("(label serial0)", 10000);
    size_t at = text.find("/dev/pts/");
    if (at == std::string::npos) throw std::runtime_error("no pseudo-terminal in QEMU's output: " + text);
    // The path ends at the first space or newline: "/dev/pts/3 (label serial0)" gives /dev/pts/3.
    std::string path = text.substr(at, text.find_first_of(" \n", at) - at);
    pty_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (pty_ < 0) throw std::runtime_error("cannot open " + path);
    termios t{};
    tcgetattr(pty_, &t);
    // Raw mode stops echo and newline translation, which would alter binary frames.
    cfmakeraw(&t);
    tcsetattr(pty_, TCSANOW, &t);
    const char cont[] = "cont\n";
    if (::write(to_qemu_, cont, sizeof cont - 1) != static_cast<ssize_t>(sizeof cont - 1))
        throw std::runtime_error("cannot resume QEMU");
}

QemuStub::~QemuStub() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaps the killed child so that it does not stay behind as a zombie.
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {to_qemu_, from_qemu_, pty_})
        if (fd >= 0) close(fd);
}

std::string QemuStub::read_output_until(const std::string& marker, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    while (text.find(marker) == std::string::npos) {
        if (!wait_readable(from_qemu_, deadline)) throw std::runtime_error("QEMU did not start: " + text);
        char buf[256];
        ssize_t n = read(from_qemu_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("QEMU ended: " + text);
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// The terminal is non-blocking, so a write may take part of the data or none; the ten seconds
// cover the whole call.
void QemuStub::write(const Bytes& bytes) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (done < bytes.size()) {
        ssize_t n = ::write(pty_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        pollfd p{pty_, POLLOUT, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) throw std::runtime_error("write to the stub timed out");
    }
}

Bytes QemuStub::read_frame(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (frames_.empty()) {
        if (!wait_readable(pty_, deadline)) throw std::runtime_error("no frame from the stub in time");
        uint8_t buf[4096];
        ssize_t n = read(pty_, buf, sizeof buf);
        if (n > 0) {
            // One read can complete several frames; the extra ones wait in the queue for later
            // calls.
            for (auto& f : decoder_.feed(buf, static_cast<size_t>(n))) frames_.push_back(f);
        }
    }
    Bytes f = frames_.front();
    frames_.erase(frames_.begin());
    return f;
}

// Takes the oldest queued frame as the answer, so earlier frames must have been read before a
// command is sent.
Response QemuStub::command(uint8_t op, const Bytes& body, uint32_t chk, int timeout_ms) {
    write(slip_encode(request(op, body, chk)));
    auto r = parse_response(read_frame(timeout_ms));
    if (!r || r->op != op) throw std::runtime_error("unexpected answer to a command");
    return *r;
}

}  // namespace stubtest
