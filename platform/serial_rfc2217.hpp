// "rfc2217://HOST:PORT[?OPTIONS]": a serial port on a serial server (ser2net, pyserial's
// server, a terminal server) that speaks the Telnet COM Port Control Option, RFC 2217. The
// baud rate, the data format, DTR and RTS (and so the reset into the bootloader) and the
// purging of buffers travel to the server's port; a baud change is in force once the
// server has answered it.
//
// OPTIONS, joined by '&':
//   ign_set_control  do not wait for the answers to SET-CONTROL (DTR, RTS, flow control),
//                    for servers that leave them unanswered
//   timeout=SECONDS  how long the negotiation and each answer may take (default 3)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/rfc2217_session.hpp"
#include "platform/serial.hpp"
#include "platform/tcp_connect.hpp"

namespace platform {

struct Rfc2217Address {
    HostPort where;
    bool ign_set_control = false;
    double timeout = 3.0;
};

// Fails with SerialError naming the URL when it is malformed or has an unknown option.
Rfc2217Address parse_rfc2217_url(const std::string& url);

class Rfc2217Port : public SerialPort {
public:
    static constexpr double CONNECT_TIMEOUT = 10.0;

    // Connects, negotiates RFC 2217 and sets the server's port to `baud`, 8N1, no flow
    // control. Fails with NetworkPortError when the server cannot be reached or does not
    // take up RFC 2217, with SerialError for other failures.
    Rfc2217Port(const std::string& url, unsigned baud);
    ~Rfc2217Port() override;

    std::string name() const override { return url_; }
    Bytes read(size_t size) override;
    size_t in_waiting() override;
    void write(std::span<const uint8_t> data) override;
    unsigned baudrate() const override { return baud_; }
    // Waits for the server's answer; fails with SerialConfigError when it sets another rate.
    void set_baudrate(unsigned baud) override;
    void reset_input_buffer() override;
    void reset_output_buffer() override;
    void set_dtr(bool state) override;
    void set_rts(bool state) override;
    bool dtr() const override { return dtr_; }
    bool rts() const override { return rts_; }
    void close() override;
    bool is_open() const override { return fd_ >= 0; }

    // What the server last reported of its port's modem lines (NOTIFY-MODEMSTATE).
    std::optional<uint8_t> server_modem_state() const { return session_.modem_state(); }

private:
    int fd() const;
    // Sends what the session has for the server within the write time limit.
    void flush_output();
    // Waits until the server sends something or `deadline` (monotonic; none: no limit)
    // passes, and takes it in. False when the deadline passed first.
    bool pump(std::optional<double> deadline);
    // Pumps until `answers` of `command` exceed `before`, within the answer time limit.
    void await_answer(uint8_t command, uint64_t before, const std::string& what);
    // Pumps until `done`, within the answer time limit; fails with SerialError naming `what`
    // (and, for a SET-CONTROL request, the option that does without its answer).
    void await(const std::function<bool()>& done, const std::string& what, bool control = false);
    void set_control(uint8_t value, const std::string& what);
    // The connection is lost with `message`: the port closes and fails from now on.
    [[noreturn]] void fail(const std::string& message);
    // The server closed the connection: false while what it sent before is still to be
    // read, then the failure.
    bool server_gone(const std::string& message);

    std::string url_;
    Rfc2217Address address_;
    Rfc2217Session session_;
    int fd_ = -1;
    std::optional<std::string> lost_;  // why the connection ended, once it has
    unsigned baud_ = 0;
    bool dtr_ = false;
    bool rts_ = false;
};

}  // namespace platform
