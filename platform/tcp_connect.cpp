#include "platform/tcp_connect.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Connects within `limit`; returns the descriptor or -1 with errno set.
int connect_with_limit(const addrinfo* ai, double limit) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(limit * 1000));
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

}  // namespace

HostPort parse_host_port(const std::string& url, std::string_view scheme) {
    const std::string prefix = std::string(scheme) + "://";
    if (url.rfind(prefix, 0) != 0) throw SerialError("expected a " + prefix + " URL, got " + url);
    std::string rest = url.substr(prefix.size());
    auto slash = rest.find_first_of("/?");
    if (slash != std::string::npos) rest.resize(slash);
    HostPort hp;
    size_t colon;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) throw SerialError("malformed " + std::string(scheme) + " URL " + url);
        hp.host = rest.substr(1, close - 1);
        colon = rest.find(':', close);
    } else {
        colon = rest.rfind(':');
        hp.host = rest.substr(0, colon);
    }
    if (colon == std::string::npos || colon + 1 >= rest.size()) {
        throw SerialError(std::string(scheme) + " URL needs a port number (" + prefix + "HOST:PORT): " + url);
    }
    hp.port = rest.substr(colon + 1);
    for (char c : hp.port) {
        if (c < '0' || c > '9') throw SerialError("invalid port number in " + std::string(scheme) + " URL " + url);
    }
    return hp;
}

std::string url_query(const std::string& url) {
    auto at = url.find('?');
    return at == std::string::npos ? std::string() : url.substr(at + 1);
}

int connect_tcp(const std::string& url, const HostPort& where, double limit) {
    using Kind = NetworkPortError::Kind;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found);
    if (rc != 0) {
        throw NetworkPortError("Could not open port " + url + ": " + ::gai_strerror(rc),
                               rc == EAI_SYSTEM ? Kind::unreachable : Kind::unresolved, url,
                               where.host, where.port);
    }
    int fd = -1;
    int error = ECONNREFUSED;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = connect_with_limit(ai, limit);
        if (fd < 0) error = errno;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        throw NetworkPortError("Could not open port " + url + ": " + std::strerror(error),
                               error == ECONNREFUSED ? Kind::refused : Kind::unreachable, url, where.host, where.port);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace platform
