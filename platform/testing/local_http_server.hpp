// A small HTTP/1.1 server on 127.0.0.1 for tests: a table of paths and canned responses,
// served from a thread until the server object is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

// A listening TCP socket on 127.0.0.1 at a port the system picks; `port` receives it.
inline int open_loopback_listener(int backlog, int& port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, backlog);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return listener;
}

class LocalHttpServer {
public:
    struct Response {
        int status = 200;
        std::string reason = "OK";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Send the headers and this much of the body, then go silent until the server stops.
        std::optional<size_t> stall_after;
        // Send `body` again and again, announcing no length, until the client goes away.
        bool endless = false;
        // Send the body one byte at a time, this many seconds apart.
        double trickle = 0;
    };

    LocalHttpServer() {
        listener_ = open_loopback_listener(16, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    void route(const std::string& path, Response response) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(response);
    }
    void route(const std::string& path, const std::string& body) { route(path, Response{200, "OK", body, {}, {}}); }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        while (wait_readable(listener_)) {
            int conn = ::accept(listener_, nullptr, nullptr);
            if (conn >= 0) {
                handle(conn);
                ::close(conn);
            }
        }
    }

    void handle(int conn) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(conn)) return;
            ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
        }
        auto first = request.find(' ');
        auto second = request.find(' ', first + 1);
        std::string path = request.substr(first + 1, second - first - 1);
        Response response{404, "Not Found", "no such file", {}, {}};
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(path);
            if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
        if (!response.endless) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        head += "Connection: close\r\n";
        for (auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
        head += "\r\n";
        if (response.endless || response.trickle > 0) {
            stream(conn, head, response);
            return;
        }
        size_t body_part = response.stall_after ? std::min(*response.stall_after, response.body.size())
                                                : response.body.size();
        std::string out = head + response.body.substr(0, body_part);
        ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
        if (response.stall_after) {
            while (wait_readable(conn) && ::recv(conn, buffer, sizeof buffer, 0) > 0) {
            }
        }
    }

    // Endless and trickled bodies: sent until the client or the server stops.
    void stream(int conn, const std::string& head, const Response& response) {
        if (::send(conn, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
        do {
            for (size_t at = 0; at < response.body.size() && !stop_;) {
                size_t n = response.trickle > 0 ? 1 : response.body.size() - at;
                if (::send(conn, response.body.data() + at, n, MSG_NOSIGNAL) < 0) return;
                at += n;
                if (response.trickle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(response.trickle));
            }
        } while (response.endless && !stop_);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

}  // namespace platform::testing
