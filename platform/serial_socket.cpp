// "socket://HOST:PORT": a raw TCP connection to a serial server. Baud rate and modem-line
// requests are recorded and otherwise ignored.
#include <sys/socket.h>

#include "platform/fd_port.hpp"
#include "platform/serial_backends.hpp"
#include "platform/tcp_connect.hpp"

namespace platform {
namespace {

constexpr double CONNECT_TIMEOUT = 10.0;

class SocketPort : public detail::FdPort {
public:
    SocketPort(const std::string& url, unsigned baud) : FdPort(url, baud) {
        fd_ = connect_tcp(url, parse_host_port(url, "socket"), CONNECT_TIMEOUT);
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

void check_socket_url(const std::string& url) { parse_host_port(url, "socket"); }

SerialPortPtr open_socket_port(const std::string& url, unsigned baud) {
    return std::make_shared<SocketPort>(url, baud);
}

}  // namespace platform
