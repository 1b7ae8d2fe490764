// "socket://HOST:PORT": a raw TCP connection to a serial server. Baud rate and modem-line
// requests are recorded and otherwise ignored.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd_port.hpp"
#include "platform/serial_backends.hpp"

namespace platform {
namespace {

constexpr double CONNECT_TIMEOUT = 10.0;

struct HostPort {
    std::string host;
    std::string port;
};

HostPort parse_socket_url(const std::string& url) {
    const std::string prefix = "socket://";
    if (url.rfind(prefix, 0) != 0) throw SerialError("expected a socket:// URL, got " + url);
    std::string rest = url.substr(prefix.size());
    auto slash = rest.find_first_of("/?");
    if (slash != std::string::npos) rest.resize(slash);
    HostPort hp;
    size_t colon;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) throw SerialError("malformed socket URL " + url);
        hp.host = rest.substr(1, close - 1);
        colon = rest.find(':', close);
    } else {
        colon = rest.rfind(':');
        hp.host = rest.substr(0, colon);
    }
    if (colon == std::string::npos || colon + 1 >= rest.size()) {
        throw SerialError("socket URL needs a port number (socket://HOST:PORT): " + url);
    }
    hp.port = rest.substr(colon + 1);
    for (char c : hp.port) {
        if (c < '0' || c > '9') throw SerialError("invalid port number in socket URL " + url);
    }
    return hp;
}

// Connects within CONNECT_TIMEOUT; returns the descriptor or -1 with errno set.
int connect_with_limit(const addrinfo* ai) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(CONNECT_TIMEOUT * 1000));
        int error = ETIMEDOUT;
        socklen_t len = sizeof error;
        if (rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return fd;
        errno = error;
    }
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

class SocketPort : public detail::FdPort {
public:
    SocketPort(const std::string& url, unsigned baud) : FdPort(url, baud) {
        HostPort hp = parse_socket_url(url);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found);
        if (rc != 0) throw SerialError("Could not open port " + url + ": " + ::gai_strerror(rc));
        int error = ECONNREFUSED;
        for (addrinfo* ai = found; ai && fd_ < 0; ai = ai->ai_next) {
            fd_ = connect_with_limit(ai);
            if (fd_ < 0) error = errno;
        }
        ::freeaddrinfo(found);
        if (fd_ < 0) throw SerialError("Could not open port " + url + ": " + std::strerror(error));
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        dtr_ = rts_ = true;
    }
    ~SocketPort() override { FdPort::close(); }

    void set_baudrate(unsigned baud) override { baud_ = baud; }
    void reset_input_buffer() override {
        uint8_t sink[4096];
        for (;;) {
            ssize_t n = ::recv(fd(), sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) return;  // nothing more now; a closed peer shows on the next read
        }
    }
    void reset_output_buffer() override { fd(); }
    void set_dtr(bool state) override { dtr_ = state; }
    void set_rts(bool state) override { rts_ = state; }

protected:
    long write_some(const uint8_t* data, size_t size) override {
        return ::send(fd(), data, size, MSG_NOSIGNAL);
    }
};

}  // namespace

void check_socket_url(const std::string& url) { parse_socket_url(url); }

SerialPortPtr open_socket_port(const std::string& url, unsigned baud) {
    return std::make_shared<SocketPort>(url, baud);
}

}  // namespace platform
