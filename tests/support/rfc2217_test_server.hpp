// An RFC 2217 serial server for tests, on a free port of the loopback address, in front of
// a line the test supplies (a virtual board, a scripted peer). It logs every COM-PORT
// request it receives ("DTR 1", "RTS 0", "BAUD 921600", "PURGE 1", ...) and can be told to
// misbehave: never negotiate, decline the option, answer another baud rate, leave SET-CONTROL
// unanswered, or vanish after a number of data bytes.
#pragma once

#include <arpa/inet.h>
#include <libtelnet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.hpp"

namespace test_support {

// The serial line behind the server; called on the server's thread only.
class ServedLine {
public:
    virtual ~ServedLine() = default;
    // Data from the client.
    virtual void write(std::span<const uint8_t> data) = 0;
    // Data for the client, without waiting. A SerialError ends the connection.
    virtual platform::Bytes read_available() = 0;
    // The control calls do nothing by default, so a scripted line overrides just the ones it cares
    // about.
    virtual void set_baudrate(uint32_t) {}
    virtual void set_dtr(bool) {}
    virtual void set_rts(bool) {}
    virtual void purge_receive() {}
};

// One background thread accepts clients in turn and, for each, passes bytes between socket and
// line through libtelnet, whose callbacks land in handle() and from there in request(). The test's
// thread meets it at the event log, kept under a mutex, and at atomic counters; the behaviour is
// fixed before the thread starts.
class Rfc2217TestServer {
public:
    struct Behaviour {
        bool negotiate = true;         // false: accept the connection and never answer anything
        bool decline_com_port = false; // a plain Telnet server
        bool answer_set_control = true;
        std::optional<uint32_t> answer_baud;  // the rate answered instead of the one asked for
        // Counted over all connections together: once the limit is used up, a later client is
        // dropped at its first data byte.
        size_t vanish_after = std::numeric_limits<size_t>::max();  // data bytes from the client
        bool ipv6 = false;             // listen on ::1
        std::optional<uint8_t> modem_state = 0x30;  // NOTIFY-MODEMSTATE sent once negotiated
    };

    explicit Rfc2217TestServer(std::shared_ptr<ServedLine> line) : Rfc2217TestServer(std::move(line), Behaviour{}) {}
    Rfc2217TestServer(std::shared_ptr<ServedLine> line, Behaviour behaviour)
        : line_(std::move(line)), behaviour_(behaviour) {
        listener_ = ::socket(behaviour_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (behaviour_.ipv6) {
            // The zeroed port asks the kernel for a free one; getsockname below then reports which
            // it gave.
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        ::listen(listener_, 4);
        // Started last, when the socket, the port and the members are ready, because serve() uses
        // them at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~Rfc2217TestServer() {
        // The flag ends both loops within their poll timeouts; the listener is closed after the
        // join because the thread polls it until then.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    Rfc2217TestServer(const Rfc2217TestServer&) = delete;
    Rfc2217TestServer& operator=(const Rfc2217TestServer&) = delete;

    // False when no loopback address of the kind asked for exists here.
    bool listening() const { return bound_; }
    int port() const { return port_; }
    std::string url(const std::string& query = "") const {
        return std::string("rfc2217://") + (behaviour_.ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_) +
               (query.empty() ? "" : "?" + query);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t data_bytes() const { return data_bytes_; }
    int connections() const { return connections_; }

private:
    void log(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    // Clients are served one at a time; others wait in the listen queue. The 20 ms poll timeout
    // lets the thread notice stop_ when no one connects.
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            ++connections_;
            int one = 1;
            ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            serve_connection(conn);
            ::close(conn);
        }
    }

    // Lives on serve_connection's stack and is libtelnet's user pointer. Callbacks can't break out
    // of the loop, so they clear open and the loop checks it.
    struct Connection {
        Rfc2217TestServer* server;
        int fd;
        telnet_t* telnet = nullptr;
        bool open = true;
        bool negotiated = false;
    };

    static void on_event(telnet_t* telnet, telnet_event_t* ev, void* user) {
        auto* c = static_cast<Connection*>(user);
        c->server->handle(*c, telnet, *ev);
    }

    // send() may take part of the data, so the loop goes on from there. MSG_NOSIGNAL turns a
    // vanished client into an error that clears open, instead of a SIGPIPE that would end the test
    // process.
    static void send_all(Connection& c, const char* data, size_t size) {
        while (c.open && size > 0) {
            ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{c.fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            } else {
                c.open = false;
            }
        }
    }

    // RFC 2217 numbers the server's side 100 above the client's: a reply to command 1 goes out as
    // 101. libtelnet wraps the body and hands it back through TELNET_EV_SEND to send_all().
    void answer(telnet_t* telnet, uint8_t command, std::span<const uint8_t> value) {
        std::vector<char> body{static_cast<char>(command + 100)};
        body.insert(body.end(), value.begin(), value.end());
        telnet_subnegotiation(telnet, 44, body.data(), body.size());
    }

    void handle(Connection& c, telnet_t* telnet, const telnet_event_t& ev) {
        switch (ev.type) {
            case TELNET_EV_SEND: send_all(c, ev.data.buffer, ev.data.size); break;
            case TELNET_EV_DATA: {
                std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(ev.data.buffer), ev.data.size);
                // With a limit of 10 and 8 bytes counted, a chunk of 5 has room for 2: these reach
                // the line and the connection ends. data_bytes_ stops at the limit, so the
                // subtraction never wraps.
                size_t room = behaviour_.vanish_after - data_bytes_;
                if (data.size() >= room) {
                    if (room > 0) line_->write(data.first(room));
                    data_bytes_ += room;
                    c.open = false;  // gone without a word
                    return;
                }
                data_bytes_ += data.size();
                // A write failure ends the connection at once, unlike a read failure, after which
                // serve_connection() still answers late requests. It is caught here so that the
                // exception doesn't unwind through libtelnet's C code.
                try {
                    line_->write(data);
                } catch (const platform::SerialError&) {
                    c.open = false;
                }
                break;
            }
            case TELNET_EV_WILL:
                // libtelnet itself accepts or refuses the option from the table given to
                // telnet_init; negotiated makes sure the modem state goes out at most once per
                // connection.
                if (ev.neg.telopt == 44 && !c.negotiated && !behaviour_.decline_com_port) {
                    c.negotiated = true;
                    if (behaviour_.modem_state) answer(telnet, 7, std::span(&*behaviour_.modem_state, 1));
                }
                break;
            case TELNET_EV_SUBNEGOTIATION: {
                if (ev.sub.telopt != 44 || ev.sub.size == 0) break;
                const auto* body = reinterpret_cast<const uint8_t*>(ev.sub.buffer);
                const uint8_t command = body[0];
                std::span<const uint8_t> value(body + 1, ev.sub.size - 1);
                request(telnet, command, value);
                break;
            }
            default: break;
        }
    }

    // Logs the request, applies it to the line where the line has a call for it, then confirms it.
    // A break leads to the shared reply that echoes the value; a return skips that, for a reply
    // already sent, a silenced one, or a short or unknown request.
    void request(telnet_t* telnet, uint8_t command, std::span<const uint8_t> value) {
        const uint8_t v = value.empty() ? 0 : value[0];
        switch (command) {
            case 1: {  // SET-BAUDRATE
                if (value.size() < 4) return;
                // Network byte order: 00 0E 10 00 is 921600.
                uint32_t baud = uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 | uint32_t(value[2]) << 8 | value[3];
                log("BAUD " + std::to_string(baud));
                line_->set_baudrate(baud);
                // Only the reply changes: the line has already been given the rate asked for.
                uint32_t answered = behaviour_.answer_baud.value_or(baud);
                const uint8_t reply[4] = {uint8_t(answered >> 24), uint8_t(answered >> 16), uint8_t(answered >> 8),
                                          uint8_t(answered)};
                answer(telnet, command, reply);
                return;
            }
            case 2: log("DATASIZE " + std::to_string(v)); break;
            case 3: log("PARITY " + std::to_string(v)); break;
            case 4: log("STOPSIZE " + std::to_string(v)); break;
            case 5:
                if (v == 8 || v == 9) {
                    log(std::string("DTR ") + (v == 8 ? "1" : "0"));
                    line_->set_dtr(v == 8);
                } else if (v == 11 || v == 12) {
                    log(std::string("RTS ") + (v == 11 ? "1" : "0"));
                    line_->set_rts(v == 11);
                } else {
                    log("CONTROL " + std::to_string(v));
                }
                // Checked after the line was switched: the request takes effect and is logged
                // though the client hears nothing.
                if (!behaviour_.answer_set_control) return;
                break;
            case 12:
                log("PURGE " + std::to_string(v));
                // Bit 0 is set in 1 (receive) and 3 (both directions); a 2 is logged and confirmed
                // without touching the line.
                if (v & 1) line_->purge_receive();
                break;
            default: return;
        }
        answer(telnet, command, value);
    }

    void serve_connection(int fd) {
        // libtelnet keeps the pointer, so the table must outlive c.telnet; the -1 row marks its
        // end.
        const telnet_telopt_t with_com_port[] = {
            {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
            {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
            {44, TELNET_WILL, TELNET_DO},
            {-1, 0, 0},
        };
        const telnet_telopt_t plain_telnet[] = {
            {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
            {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
            {-1, 0, 0},
        };
        Connection c{this, fd};
        c.telnet = telnet_init(behaviour_.decline_com_port ? plain_telnet : with_com_port, &on_event, 0, &c);
        using Clock = std::chrono::steady_clock;
        auto last_heard = Clock::now();
        bool line_gone = false;
        while (!stop_ && c.open) {
            pollfd p{fd, POLLIN, 0};
            // The short timeout also paces the line, which can't wake this poll: with a quiet
            // client its data waits about 2 ms.
            int rc = ::poll(&p, 1, 2);
            if (rc > 0) {
                char buffer[16384];
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                last_heard = Clock::now();
                // Without negotiation the bytes are read and dropped, so requests stay unanswered
                // and nothing is logged or counted.
                if (behaviour_.negotiate) telnet_recv(c.telnet, buffer, static_cast<size_t>(n));
            }
            // A callback may have closed it just now; stop before more line output goes to a
            // client that should see the server vanish.
            if (!c.open) break;
            if (line_gone) {
                // Requests the client sends after the line went (the DTR written after the
                // last RTS change) are still answered; once it is quiet, the connection ends.
                if (Clock::now() - last_heard > std::chrono::milliseconds(LINE_GONE_QUIET_MS)) break;
                continue;
            }
            try {
                platform::Bytes out = line_->read_available();
                if (!out.empty()) telnet_send(c.telnet, reinterpret_cast<const char*>(out.data()), out.size());
            } catch (const platform::SerialError&) {
                line_gone = true;  // the line is gone: so will be the connection
                // The quiet period starts here, not at the client's last bytes, which may be long
                // past. A request 300 ms later moves the end from 500 to 800 ms.
                last_heard = Clock::now();
            }
        }
        telnet_free(c.telnet);
    }

    static constexpr int LINE_GONE_QUIET_MS = 500;

    std::shared_ptr<ServedLine> line_;
    Behaviour behaviour_;
    int listener_ = -1;
    int port_ = 0;
    bool bound_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::atomic<size_t> data_bytes_{0};
    std::atomic<int> connections_{0};
};

}  // namespace test_support
