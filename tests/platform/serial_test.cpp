// The device and socket ports against a real pseudo-terminal and a loopback TCP peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/serial.hpp"
#include "platform/serial_backends.hpp"
#include "platform/testing/fake_serial.hpp"
#include "platform/testing/local_http_server.hpp"

namespace {

using platform::Bytes;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The far end of a pseudo-terminal: the test plays the board on `master`.
struct Pty {
    int master = -1;
    std::string device;
    Pty() {
        int slave = -1;
        char name[256];
        EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        ::close(slave);  // the port under test opens the device by name
        device = name;
    }
    ~Pty() { hang_up(); }
    void send(std::string_view s) { ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size()); }
    std::string receive(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(master, out.data() + got, n - got);
            if (r <= 0) break;
            got += r;
        }
        out.resize(got);
        return out;
    }
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

TEST(DevicePort, ReadsWritesAndWaitsOnAPseudoTerminal) {
    Pty pty;
    auto port = platform::open_serial_port(pty.device, 115200, 0.05);
    EXPECT_EQ(port->name(), pty.device);
    EXPECT_EQ(port->baudrate(), 115200u);

    // Nothing there: the read returns empty once its time limit passes.
    EXPECT_TRUE(port->read(4).empty());

    pty.send("hello\nrest");
    EXPECT_EQ(text(port->read(3)), "hel");
    EXPECT_EQ(text(port->read_line()), "lo\n");
    // A short read comes back with what arrived before the limit.
    EXPECT_EQ(text(port->read(10)), "rest");

    pty.send("abc");
    // The terminal layer delivers asynchronously: a read without limit takes what arrives.
    port->set_timeout(std::nullopt);
    EXPECT_EQ(text(port->read(1)), "a");
    EXPECT_EQ(text(port->read(2)), "bc");
    EXPECT_EQ(port->in_waiting(), 0u);

    const std::string out = "\xC0\x00\x08\xC0";
    port->set_write_timeout(1.0);
    port->write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    EXPECT_EQ(pty.receive(out.size()), out);
}

TEST(DevicePort, ModemLinesBaudAndBufferDiscardWorkOverAPseudoTerminal) {
    Pty pty;
    auto port = platform::open_serial_port(pty.device, 115200, 0.05);
    // A pseudo-terminal has no modem lines: the requests are accepted and remembered.
    port->set_dtr(false);
    port->set_rts(true);
    EXPECT_FALSE(port->dtr());
    EXPECT_TRUE(port->rts());
    port->set_baudrate(921600);
    EXPECT_EQ(port->baudrate(), 921600u);
    port->set_baudrate(1234567);  // no termios constant: recorded
    EXPECT_EQ(port->baudrate(), 1234567u);

    pty.send("stale");
    port->set_timeout(std::nullopt);
    EXPECT_EQ(text(port->read(1)), "s");
    port->reset_input_buffer();
    port->reset_output_buffer();
    port->set_timeout(0.05);
    pty.send("x");
    EXPECT_EQ(text(port->read(5)), "x");
}

TEST(DevicePort, AVanishedDeviceFailsInsteadOfHanging) {
    Pty pty;
    auto port = platform::open_serial_port(pty.device, 115200);  // reads without limit
    pty.hang_up();
    EXPECT_THROW(port->read(1), platform::SerialError);
    EXPECT_THROW(port->read_line(), platform::SerialError);
    port->close();
    EXPECT_FALSE(port->is_open());
    EXPECT_THROW(port->read(1), platform::SerialError);
}

TEST(DevicePort, OpeningAMissingDeviceFails) {
    for (std::string name : {"/dev/does-not-exist-qv", ""}) {
        try {
            platform::open_serial_port(name, 115200);
            ADD_FAILURE() << name;
        } catch (const platform::SerialError& e) {
            EXPECT_NE(std::string(e.what()).find("could not open port"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(platform::open_serial_port("nosuch://x", 115200), platform::SerialError);
}

// A one-connection TCP peer on 127.0.0.1.
struct TcpPeer {
    int listener = -1, conn = -1;
    int port = 0;
    TcpPeer() {
        listener = platform::testing::open_loopback_listener(1, port);
    }
    void accept() { conn = ::accept(listener, nullptr, nullptr); }
    ~TcpPeer() {
        if (conn >= 0) ::close(conn);
        ::close(listener);
    }
};

TEST(SocketPort, CarriesBytesBothWaysAndIgnoresLineSettings) {
    TcpPeer peer;
    auto port = platform::open_serial_port("socket://127.0.0.1:" + std::to_string(peer.port), 115200, 0.05);
    peer.accept();
    port->set_baudrate(460800);
    port->set_dtr(false);
    port->set_rts(false);
    EXPECT_EQ(port->baudrate(), 460800u);
    EXPECT_FALSE(port->dtr());

    EXPECT_TRUE(port->read(1).empty());
    ASSERT_EQ(::send(peer.conn, "ping\n", 5, 0), 5);
    port->set_timeout(std::nullopt);
    EXPECT_EQ(text(port->read_line()), "ping\n");
    const uint8_t reply[] = {1, 2, 3};
    port->write(reply);
    char got[3];
    ASSERT_EQ(::recv(peer.conn, got, 3, MSG_WAITALL), 3);
    EXPECT_EQ(got[2], 3);

    ::close(peer.conn);
    peer.conn = -1;
    EXPECT_THROW(port->read(1), platform::SerialError);
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) port->write(reply);  // a closed peer fails, never SIGPIPE
        },
        platform::SerialError);
}

TEST(SocketPort, RejectsMalformedAddressesAndRefusedConnections) {
    for (std::string url : {"socket://127.0.0.1", "socket://127.0.0.1:", "socket://127.0.0.1:x1"}) {
        EXPECT_THROW(platform::open_serial_port(url, 115200), platform::SerialError) << url;
    }
    int port;
    {
        TcpPeer closed;
        port = closed.port;
    }
    EXPECT_THROW(platform::open_serial_port("socket://127.0.0.1:" + std::to_string(port), 115200),
                 platform::SerialError);
}

TEST(PortEnumeration, UsbAdaptersCarryUpperCaseVidPid) {
    for (const auto& p : platform::enumerate_system_ports()) {
        EXPECT_FALSE(p.device.empty());
        auto at = p.hwid.find("VID:PID=");
        if (at == std::string::npos) continue;
        std::string ids = p.hwid.substr(at + 8, 9);
        for (char c : ids) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F') || c == ':') << p.hwid;
    }
    platform::set_port_enumerator([] {
        return std::vector<platform::PortInfo>{{"/dev/ttyUSB0", "CP2102", "USB VID:PID=10C4:EA60"}};
    });
    EXPECT_EQ(platform::enumerate_serial_ports().at(0).device, "/dev/ttyUSB0");
    platform::set_port_enumerator({});
}

TEST(FakeSerialPort, ScriptsRepliesRecordsWritesAndVanishes) {
    platform::testing::FakeSerialPort port("fake", 115200);
    platform::FakeClock clock;
    port.use_clock(&clock);
    port.set_timeout(2.0);
    port.on_write = [](auto& self, std::span<const uint8_t> data) {
        if (data.size() == 1 && data[0] == '?') self.feed("ok\n");
    };
    const uint8_t q[] = {'?'};
    port.write(q);
    EXPECT_EQ(port.written_text(), "?");
    EXPECT_EQ(text(port.read_line()), "ok\n");
    EXPECT_TRUE(port.read(1).empty());
    EXPECT_DOUBLE_EQ(clock.monotonic(), 1002.0);

    port.set_dtr(false);
    port.set_rts(true);
    using LC = platform::testing::FakeSerialPort::LineChange;
    EXPECT_EQ(port.line_changes(), (std::vector<LC>{{'D', false}, {'R', true}}));
    port.refuse_baud = 2000000u;
    EXPECT_THROW(port.set_baudrate(2000000), platform::SerialConfigError);

    port.feed("x");
    port.vanish_when_drained();
    EXPECT_EQ(text(port.read(5)), "x");
    EXPECT_THROW(port.read(1), platform::SerialError);
}

}  // namespace
