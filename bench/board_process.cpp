/*
 * Runs a simulated serial port in a forked child and lets the parent use it through the ordinary
 * port interface. A socket pair joins the two: a port method in the parent becomes a request, the
 * child's loop receives it, carries it out on the real port and sends back a status with the
 * result or the error text. Requests and answers strictly alternate, and both ends share the same
 * raw encodings. Start comes first, and finish collects the child once the port is closed or
 * released.
 */
#include "bench/board_process.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "sim/sim_port.hpp"

namespace bench {
namespace {

// The value travels as the tag byte of a request. Each operation needs a sender in RemotePort and
// a case in answer() that agree on the argument and result types.
enum Op : uint8_t {
    NAME, READ, IN_WAITING, WRITE, TIMEOUT, SET_TIMEOUT, BAUDRATE, SET_BAUDRATE, RESET_INPUT, RESET_OUTPUT,
    SET_DTR, SET_RTS, DTR, RTS, CLOSE, IS_OPEN
};
// The tag byte of an answer. With OK the body is the result; with the other two it is the error
// text.
enum Status : uint8_t { OK, SERIAL_ERROR, OTHER_ERROR };

// A stream socket may take only part of the data, so this goes on from where the last write
// stopped.
void write_all(int fd, const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) throw platform::SerialError("board process: line to the board lost");
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Collects exactly `size` bytes however they are split: a 4-byte length may come as 1 byte and
// then 3. False means the line ended or failed, even partway through; a size of 0 succeeds without
// reading.
bool read_all(int fd, void* data, size_t size) {
    auto p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One message: a tag byte, a length, that many bytes.
void send(int fd, uint8_t tag, const void* data = nullptr, size_t size = 0) {
    uint32_t length = static_cast<uint32_t>(size);
    write_all(fd, &tag, 1);
    write_all(fd, &length, 4);
    if (size) write_all(fd, data, size);
}

// On false, `tag` and `body` may be partly filled and must not be used.
bool receive(int fd, uint8_t& tag, std::string& body) {
    uint32_t length = 0;
    if (!read_all(fd, &tag, 1) || !read_all(fd, &length, 4)) return false;
    body.resize(length);
    return read_all(fd, body.data(), length);
}

// Copies the value's raw bytes in host order, which suffices because both ends are the same
// program on one machine.
template <typename T>
std::string pod(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Bytes the body lacks stay zero, so an empty body gives 0, and surplus bytes are ignored. A width
// mismatch with pod() therefore raises no error.
template <typename T>
T from(const std::string& body) {
    T value{};
    std::memcpy(&value, body.data(), std::min(sizeof value, body.size()));
    return value;
}

// The installer's side: every call goes to the board process and waits for its answer.
class RemotePort : public platform::SerialPort {
public:
    explicit RemotePort(int fd) : fd_(fd) {}
    ~RemotePort() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string name() const override { return call(NAME); }
    platform::Bytes read(size_t size) override {
        std::string got = call(READ, pod<uint64_t>(size));
        return platform::Bytes(got.begin(), got.end());
    }
    size_t in_waiting() override { return from<uint64_t>(call(IN_WAITING)); }
    void write(std::span<const uint8_t> data) override {
        call(WRITE, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    // An empty body means no timeout. A timeout of 0.0 still takes eight bytes, so the two stay
    // distinct.
    std::optional<double> timeout() const override {
        std::string got = call(TIMEOUT);
        if (got.empty()) return std::nullopt;
        return from<double>(got);
    }
    void set_timeout(std::optional<double> s) override { call(SET_TIMEOUT, s ? pod(*s) : std::string()); }
    unsigned baudrate() const override { return from<uint32_t>(call(BAUDRATE)); }
    void set_baudrate(unsigned baud) override { call(SET_BAUDRATE, pod<uint32_t>(baud)); }
    void reset_input_buffer() override { call(RESET_INPUT); }
    void reset_output_buffer() override { call(RESET_OUTPUT); }
    void set_dtr(bool s) override { call(SET_DTR, pod<uint8_t>(s)); }
    void set_rts(bool s) override { call(SET_RTS, pod<uint8_t>(s)); }
    bool dtr() const override { return from<uint8_t>(call(DTR)); }
    bool rts() const override { return from<uint8_t>(call(RTS)); }
    void close() override {
        // A second close sends nothing, since the board process stops serving after the first. If
        // the call throws, closed_ stays false.
        if (!closed_) call(CLOSE);
        closed_ = true;
    }
    bool is_open() const override { return !closed_ && from<uint8_t>(call(IS_OPEN)); }

private:
    std::string call(uint8_t op, const std::string& args = {}) const {
        // Held from request to answer: answers don't say which request they belong to, so two
        // threads interleaving here could take each other's results.
        std::lock_guard lock(mutex_);
        send(fd_, op, args.data(), args.size());
        uint8_t status = 0;
        std::string body;
        if (!receive(fd_, status, body)) throw platform::SerialError("board process: line to the board lost");
        if (status == SERIAL_ERROR) throw platform::SerialError(body);
        if (status != OK) throw std::runtime_error(body);
        return body;
    }

    int fd_;
    bool closed_ = false;
    mutable std::mutex mutex_;
};

// Carries out one request on the real port and encodes its result; calls without a result give an
// empty body. Exceptions pass through to serve(), which turns them into answers.
std::string answer(platform::SerialPort& port, uint8_t op, const std::string& args) {
    switch (op) {
        case NAME: return port.name();
        case READ: {
            platform::Bytes got = port.read(from<uint64_t>(args));
            return std::string(got.begin(), got.end());
        }
        case IN_WAITING: return pod<uint64_t>(port.in_waiting());
        case WRITE:
            port.write(std::span(reinterpret_cast<const uint8_t*>(args.data()), args.size()));
            return {};
        case TIMEOUT: {
            auto t = port.timeout();
            return t ? pod(*t) : std::string();
        }
        case SET_TIMEOUT:
            port.set_timeout(args.empty() ? std::nullopt : std::optional<double>(from<double>(args)));
            return {};
        case BAUDRATE: return pod<uint32_t>(port.baudrate());
        case SET_BAUDRATE: port.set_baudrate(from<uint32_t>(args)); return {};
        case RESET_INPUT: port.reset_input_buffer(); return {};
        case RESET_OUTPUT: port.reset_output_buffer(); return {};
        case SET_DTR: port.set_dtr(from<uint8_t>(args)); return {};
        case SET_RTS: port.set_rts(from<uint8_t>(args)); return {};
        case DTR: return pod<uint8_t>(port.dtr());
        case RTS: return pod<uint8_t>(port.rts());
        case CLOSE: port.close(); return {};
        case IS_OPEN: return pod<uint8_t>(port.is_open());
        default: throw std::runtime_error("board process: unknown call");
    }
}

// The board's side: serves calls until the port is closed or the line goes.
int serve(int fd, const std::string& url, unsigned baud) {
    std::shared_ptr<platform::SerialPort> port;
    try {
        port = sim::open_sim_port(url, baud);
    } catch (const std::exception& e) {
        // No answer is sent here; the exit status of 1 is what makes finish_board_process() return
        // -1.
        std::fprintf(stderr, "board process: %s\n", e.what());
        return 1;
    }
    uint8_t op = 0;
    std::string args;
    while (receive(fd, op, args)) {
        try {
            std::string body = answer(*port, op, args);
            send(fd, OK, body.data(), body.size());
        } catch (const platform::SerialError& e) {
            // Keeps the error's kind across the line: call() throws SerialError again with this
            // text, and runtime_error for the other status. Neither ends the loop.
            send(fd, SERIAL_ERROR, e.what(), std::strlen(e.what()));
        } catch (const std::exception& e) {
            send(fd, OTHER_ERROR, e.what(), std::strlen(e.what()));
        }
        // Checked after the answer has gone out, so the caller's close() isn't left waiting. It
        // ends the loop even when closing failed.
        if (op == CLOSE) break;
    }
    if (port->is_open()) port->close();  // writes the flash file back
    return 0;
}

}  // namespace

BoardProcess start_board_process(const std::string& url, unsigned baud) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    // Output still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child drops its copy of the parent's end; while it held one, it would never see the line
    // close.
    if (pid == 0) {
        ::close(fds[0]);
        int status = serve(fds[1], url, baud);
        ::close(fds[1]);
        // _exit() skips stdio flushing along with the exit handlers and static destructors
        // inherited from the parent, so output is flushed by hand.
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(fds[1]);
    return {pid, std::make_shared<RemotePort>(fds[0])};
}

long finish_board_process(BoardProcess& board) {
    // This drops one reference only. If another owner still holds the port, the line stays open
    // and the wait below blocks unless close() was called before.
    board.port.reset();  // closes the line: the board process ends
    int status = 0;
    rusage usage{};
    if (::wait4(board.pid, &status, 0, &usage) != board.pid) return -1;
    board.pid = -1;
    // Being killed by a signal counts as failure, as does a nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

}  // namespace bench
