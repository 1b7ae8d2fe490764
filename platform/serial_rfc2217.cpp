/*
 * Drives a remote serial port over one TCP connection, with the session object encoding requests
 * and decoding the server's stream while the port class does the socket work and the waiting. A
 * request is queued in the session, sent by flush_output(), and then confirmed by pumping input
 * until the session's answer counter for that command has risen. Payload bytes that arrive during
 * such a wait stay in the session's data queue until read() takes them. Once the connection is
 * lost, the reason is kept, bytes already received can still be read, and after that calls fail
 * with that reason.
 */
#include "platform/serial_rfc2217.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/fd_port.hpp"
#include "platform/serial_backends.hpp"

namespace platform {
namespace {

using detail::monotonic_now;

// The general format drops needless zeros: 3.0 becomes "3 s" and 0.5 becomes "0.5 s".
std::string seconds_text(double seconds) { return fmt::format("{:g} s", seconds); }

// The printable text of what a server sent, as "; it said: ..." (at most 80 characters).
std::string said(const std::deque<uint8_t>& data) {
    // Keeps printable ASCII and turns a run of line ends into one space, so "Port in use\r\n"
    // becomes "; it said: Port in use". Without printable text the result is empty and can be
    // appended to a message as it is.
    std::string text;
    for (uint8_t b : data) {
        if (text.size() >= 80) break;
        if (b >= 0x20 && b < 0x7F) text += static_cast<char>(b);
        else if ((b == '\r' || b == '\n') && !text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? "" : "; it said: " + text;
}

}  // namespace

Rfc2217Address parse_rfc2217_url(const std::string& url) {
    Rfc2217Address address;
    address.where = parse_host_port(url, "rfc2217");
    const std::string query = url_query(url);
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        start = end + 1;
        // Tolerates empty items, as in "?ign_set_control&" or a doubled '&'.
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // The flag is accepted only without '=', and timeout only with it. "ign_set_control=1"
        // therefore ends in the unknown option error rather than being half understood.
        if (key == "ign_set_control" && eq == std::string::npos) {
            address.ign_set_control = true;
        } else if (key == "timeout" && eq != std::string::npos) {
            double seconds = 0;
            size_t used = 0;
            try {
                seconds = std::stod(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // `used` must cover the whole value: for "5s" stod reads 5 but uses one of two
            // characters, so it is refused. The range is written as a negated test so that "nan",
            // which fails every comparison, is refused as well.
            if (used != value.size() || value.empty() || !(seconds > 0 && seconds <= 3600)) {
                throw SerialError("invalid timeout '" + value + "' in " + url + " (seconds, more than 0 and up to 3600)");
            }
            address.timeout = seconds;
        } else {
            throw SerialError("unknown option '" + item + "' in " + url +
                              " (rfc2217:// takes ign_set_control and timeout=SECONDS)");
        }
    }
    return address;
}

// The URL is parsed while the members are initialised, so a malformed one fails before any
// connection is tried. Connecting has its own limit, CONNECT_TIMEOUT; the time limit from the URL
// covers the negotiation and then each wait for an answer separately.
Rfc2217Port::Rfc2217Port(const std::string& url, unsigned baud)
    : url_(url), address_(parse_rfc2217_url(url)), baud_(baud) {
    using Kind = NetworkPortError::Kind;
    const HostPort& where = address_.where;
    fd_ = connect_tcp(url, where, CONNECT_TIMEOUT);
    try {
        session_.start();
        flush_output();
        // Fixed once for the whole negotiation, so a server that keeps sending other bytes cannot
        // stretch it.
        const double deadline = monotonic_now() + address_.timeout;
        while (!session_.com_port_accepted()) {
            bool answered;
            try {
                answered = pump(deadline);
            } catch (const SerialError& e) {
                // A server that turns the connection away may say why first ("port in use").
                throw SerialError(fmt::format("Could not open port {}: {}{}", url, e.what(), said(session_.data())));
            }
            // pump() also returns false when the server closed after sending something. A set
            // lost_ tells this from a passed deadline, and the unread bytes may hold the server's
            // reason.
            if (!answered && lost_) {
                throw SerialError(fmt::format("Could not open port {}: {}{}", url, *lost_, said(session_.data())));
            }
            if (!answered) {
                throw NetworkPortError(
                    fmt::format("Could not open port {}: the serial server at {} did not take up RFC 2217 within {} "
                                "(a raw TCP server needs socket://{})",
                                url, where.label(), seconds_text(address_.timeout), where.label()),
                    Kind::no_negotiation, url, where.host, where.port);
            }
        }
        // The counters are read before the requests go out, so an answer to an earlier request
        // cannot pass for one to these. The three requests travel together and are awaited
        // afterwards, which saves two round trips.
        const uint64_t sizes = session_.answers(rfc2217::SET_DATASIZE);
        const uint64_t parities = session_.answers(rfc2217::SET_PARITY);
        const uint64_t stops = session_.answers(rfc2217::SET_STOPSIZE);
        session_.request(rfc2217::SET_DATASIZE, 8);
        session_.request(rfc2217::SET_PARITY, rfc2217::PARITY_NONE);
        session_.request(rfc2217::SET_STOPSIZE, rfc2217::STOPSIZE_1);
        flush_output();
        await_answer(rfc2217::SET_DATASIZE, sizes, "the data size request");
        await_answer(rfc2217::SET_PARITY, parities, "the parity request");
        await_answer(rfc2217::SET_STOPSIZE, stops, "the stop bit request");
        set_control(rfc2217::CONTROL_NO_FLOW_CONTROL, "the flow control request");
        set_baudrate(baud);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the socket has to be closed
        // here.
        close();
        throw;
    }
}

Rfc2217Port::~Rfc2217Port() { close(); }

int Rfc2217Port::fd() const {
    // Using a lost connection repeats the reason it ended; a port that was closed on purpose only
    // says that it is not open.
    if (fd_ < 0) throw SerialError(lost_ ? *lost_ : "Port " + url_ + " is not open");
    return fd_;
}

void Rfc2217Port::fail(const std::string& message) {
    // Stored before closing, so that later calls through fd() report the same cause. Unlike
    // server_gone(), this throws even if received bytes are still unread.
    lost_ = message;
    close();
    throw SerialError(message);
}

bool Rfc2217Port::server_gone(const std::string& message) {
    lost_ = message;
    close();
    // With 5 unread bytes, a read of 10 gets false here and returns those 5; the next read finds
    // the queue empty and gets the exception.
    if (session_.data().empty()) throw SerialError(message);
    return false;
}

// Takes all pending output out of the session and sends it under one deadline, however many
// partial sends it needs. Without a write limit it waits as long as the server takes.
void Rfc2217Port::flush_output() {
    Bytes out = session_.take_output();
    const auto limit = write_timeout();
    const double deadline = limit ? monotonic_now() + *limit : 0.0;
    size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
        // default end the process.
        ssize_t n = ::send(fd(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            fail(fmt::format("write failed: the serial server {} closed the connection ({}): {}",
                             address_.where.label(), std::strerror(errno), url_));
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail(fmt::format("write failed on {}: {}", url_, std::strerror(errno)));
        }
        pollfd p{fd(), POLLOUT, 0};
        int rc = ::poll(&p, 1, limit ? detail::poll_ms_until(deadline) : -1);
        if (rc < 0 && errno != EINTR) fail(fmt::format("poll failed on {}: {}", url_, std::strerror(errno)));
        if (rc == 0) {
            close();  // the rest of the stream is lost: the connection cannot go on
            throw SerialWriteTimeout("Write timeout");
        }
        // When the socket also reports that it is writable, the loop goes round to send(), whose
        // errno gives a more exact reason.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL) && !(p.revents & POLLOUT)) {
            fail(fmt::format("write failed: the serial server {} closed the connection: {}", address_.where.label(),
                             url_));
        }
    }
}

bool Rfc2217Port::pump(std::optional<double> deadline) {
    // What the server sent before it went stays readable; then the port fails.
    if (lost_) return server_gone(*lost_);
    // True means that bytes were taken in, not that there is data to read: they may have been
    // Telnet commands only. Callers therefore loop on their own condition. The loop here repeats
    // only after an interruption or a false wake-up.
    for (;;) {
        pollfd p{fd(), POLLIN, 0};
        int rc = ::poll(&p, 1, deadline ? detail::poll_ms_until(*deadline) : -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            fail(fmt::format("poll failed on {}: {}", url_, std::strerror(errno)));
        }
        if (rc == 0) return false;
        uint8_t buffer[65536];
        // MSG_DONTWAIT matters because poll can report a socket as readable that then has nothing
        // to give; a blocking recv would overrun the deadline.
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            return server_gone(
                fmt::format("the serial server {} closed the connection: {}", address_.where.label(), url_));
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            if (errno == ECONNRESET) {
                return server_gone(fmt::format("the serial server {} closed the connection ({}): {}",
                                               address_.where.label(), std::strerror(errno), url_));
            }
            fail(fmt::format("read failed on {}: {}", url_, std::strerror(errno)));
        }
        try {
            session_.receive(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        } catch (const Rfc2217ProtocolError& e) {
            fail(fmt::format("the serial server {} broke the RFC 2217 protocol: {}", address_.where.label(), e.what()));
        }
        // Input can make the session queue replies. They are sent at once, because the server may
        // hold back until it has them.
        if (session_.output_pending()) flush_output();
        return true;
    }
}

void Rfc2217Port::await_answer(uint8_t command, uint64_t before, const std::string& what) {
    // If the counter stood at 3 before the request, the wait ends when it reaches 4. SET-CONTROL
    // is flagged so that a timeout can suggest ign_set_control.
    await([&] { return session_.answers(command) > before; }, what, command == rfc2217::SET_CONTROL);
}

void Rfc2217Port::await(const std::function<bool()>& done, const std::string& what, bool control) {
    const double deadline = monotonic_now() + address_.timeout;
    // The condition is tested before pumping, so an answer already taken in during an earlier wait
    // costs no further waiting.
    while (!done()) {
        if (!pump(deadline)) {
            if (lost_) throw SerialError(*lost_);
            // A server whose port cannot carry the modem lines (a pseudo-terminal, some
            // adapters) may leave SET-CONTROL unanswered.
            throw SerialError(fmt::format("the serial server at {} did not answer {} within {}{}: {}",
                                          address_.where.label(), what, seconds_text(address_.timeout),
                                          control ? " (if its port has no modem lines, add ?ign_set_control to the "
                                                    "port name)"
                                                  : "",
                                          url_));
        }
    }
}

Bytes Rfc2217Port::read(size_t size) {
    Bytes out;
    // A request for nothing returns without touching the connection, even on a closed port.
    if (size == 0) return out;
    const auto limit = timeout();
    const std::optional<double> deadline = limit ? std::optional(monotonic_now() + *limit) : std::nullopt;
    auto& data = session_.data();
    // The queue is checked before pump(), so a request that buffered bytes can satisfy succeeds
    // after the connection has ended.
    while (data.size() < size) {
        if (!pump(deadline)) break;
    }
    const size_t n = std::min(size, data.size());
    out.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

size_t Rfc2217Port::in_waiting() {
    // A deadline of now makes pump() take in only what has already arrived. It does one receive of
    // at most 65536 bytes, so more may still be waiting in the socket.
    pump(monotonic_now());
    return session_.data().size();
}

void Rfc2217Port::write(std::span<const uint8_t> data) {
    if (session_.suspended()) {
        // The server asked for a pause (FLOWCONTROL-SUSPEND): wait for it to resume.
        const auto limit = write_timeout();
        const std::optional<double> deadline = limit ? std::optional(monotonic_now() + *limit) : std::nullopt;
        while (session_.suspended()) {
            if (!pump(deadline)) throw SerialWriteTimeout("Write timeout");
        }
    }
    // Checks that the port is open before the data enters the session, so nothing is queued for a
    // connection that no longer exists.
    fd();
    session_.send_data(data);
    flush_output();
}

void Rfc2217Port::set_baudrate(unsigned baud) {
    const uint64_t before = session_.answers(rfc2217::SET_BAUDRATE);
    session_.request_baudrate(baud);
    flush_output();
    await_answer(rfc2217::SET_BAUDRATE, before, fmt::format("the request for {} baud", baud));
    // The server answers with the rate it really set, which may differ from the request. Asked for
    // 921600 and answering 115200, it causes SerialConfigError and baud_ keeps its earlier value;
    // a missing value counts as 0.
    const uint32_t answered = session_.answered_baudrate().value_or(0);
    if (answered != baud) {
        throw SerialConfigError(fmt::format("the serial server at {} set {} baud when asked for {}: {}",
                                            address_.where.label(), answered, baud, url_));
    }
    baud_ = baud;
}

void Rfc2217Port::set_control(uint8_t value, const std::string& what) {
    const uint64_t before = session_.answers(rfc2217::SET_CONTROL);
    session_.request(rfc2217::SET_CONTROL, value);
    flush_output();
    // With ign_set_control, success means only that the request was sent. An answer that comes
    // later just raises the counter, which the next request reads afresh.
    if (!address_.ign_set_control) await_answer(rfc2217::SET_CONTROL, before, what);
}

void Rfc2217Port::set_dtr(bool state) {
    set_control(state ? rfc2217::CONTROL_DTR_ON : rfc2217::CONTROL_DTR_OFF, "the DTR request");
    // Recorded after the request has gone through, so a failed one leaves the earlier state.
    dtr_ = state;
}

void Rfc2217Port::set_rts(bool state) {
    set_control(state ? rfc2217::CONTROL_RTS_ON : rfc2217::CONTROL_RTS_OFF, "the RTS request");
    rts_ = state;
}

void Rfc2217Port::reset_input_buffer() {
    session_.purge(rfc2217::PURGE_RECEIVE);
    flush_output();
    // Whatever arrives before the answer was in the line before the purge (the session
    // drops it).
    await([&] { return !session_.receive_purge_pending(); }, "the purge request");
}

void Rfc2217Port::reset_output_buffer() {
    // Returns once the request is sent; unlike the receive purge, no incoming bytes have to be
    // sorted by its answer.
    session_.purge(rfc2217::PURGE_TRANSMIT);
    flush_output();
}

void Rfc2217Port::close() {
    // Closing twice is harmless because fd_ is reset. lost_ is left alone, so the reason for a
    // lost connection outlives the socket.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Parses and drops the result, so a URL is checked by the same rules as when opening, without
// connecting.
void check_rfc2217_url(const std::string& url) { parse_rfc2217_url(url); }

SerialPortPtr open_rfc2217_port(const std::string& url, unsigned baud) {
    return std::make_shared<Rfc2217Port>(url, baud);
}

}  // namespace platform
