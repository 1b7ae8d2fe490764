// RFC 2217 ports: the protocol session byte for byte, the URL and its options, and the port
// against servers that behave and servers that do not.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "platform/port_check.hpp"
#include "platform/rfc2217_session.hpp"
#include "platform/serial.hpp"
#include "platform/serial_rfc2217.hpp"
#include "platform/testing/local_http_server.hpp"
#include "tests/support/rfc2217_test_server.hpp"

namespace {

using platform::Bytes;
using platform::Rfc2217Session;

// Takes ints so that command codes, hex values and character literals can stand in one list; each
// is cut to its low eight bits.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Kept as int to fit the lists given to bytes(); IAC is 0xFF, so a data byte of 255 looks like the
// start of a command unless it is doubled.
constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254, WONT = 252;

// A session that the server has accepted.
void accept_com_port(Rfc2217Session& session) {
    // start() queues the opening offers and DO 44 is the server's yes to the last of them. The
    // output is emptied before and after, so a test's next take_output() returns just what the
    // test itself caused.
    session.start();
    session.take_output();
    session.receive(bytes({IAC, DO, 44}));
    session.take_output();
}

TEST(Rfc2217Session, OffersBinarySuppressGoAheadAndTheComPortOption) {
    Rfc2217Session session;
    session.start();
    // WILL and DO are separate for the two directions: options 0 and 3 are wanted both ways, while
    // 44 is only offered, since the client is the side that sends the port requests.
    EXPECT_EQ(session.take_output(), bytes({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
    EXPECT_FALSE(session.com_port_accepted());
    // What a server offers of its own is answered: options we use are agreed, others refused.
    session.receive(bytes({IAC, WILL, 1, IAC, DO, 44, IAC, DO, 0}));
    EXPECT_TRUE(session.com_port_accepted());
    // DO 44 and DO 0 agree to offers already made, so they get no reply; answering an agreement
    // could set both ends confirming to each other without end. Only the unknown option 1 is
    // turned down.
    EXPECT_EQ(session.take_output(), bytes({IAC, DONT, 1}));

    Rfc2217Session plain;
    plain.start();
    plain.receive(bytes({IAC, DONT, 44, IAC, WONT, 44}));
    EXPECT_FALSE(plain.com_port_accepted());
}

TEST(Rfc2217Session, DoublesAndUndoublesIacInDataAndRequests) {
    Rfc2217Session session;
    accept_com_port(session);
    session.send_data(bytes({0x01, 0xFF, 0xC0, 0xFF}));
    EXPECT_EQ(session.take_output(), bytes({0x01, 0xFF, 0xFF, 0xC0, 0xFF, 0xFF}));
    // The rate is picked for its last byte: it goes out as 00 01 C2 FF, and the FF has to be
    // doubled. Left single, it would pair with the IAC of the closing IAC SE and the request would
    // never end.
    session.request_baudrate(0x0001C2FF);
    EXPECT_EQ(session.take_output(), bytes({IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0xFF, 0xFF, IAC, SE}));
    session.request(platform::rfc2217::SET_CONTROL, platform::rfc2217::CONTROL_DTR_OFF);
    EXPECT_EQ(session.take_output(), bytes({IAC, SB, 44, 5, 9, IAC, SE}));

    // Server data with a doubled IAC, split anywhere, comes out whole.
    const Bytes stream = bytes({0x41, IAC, IAC, 0x42, IAC, SB, 44, 101, 0x00, 0x0E, 0x10, 0x00, IAC, SE, 0x43});
    // Both ends are included, so one half may be empty. Cuts fall between the two IACs, inside IAC
    // SB and within the rate, so the parser's state has to outlast a receive() call. A fresh
    // session for each cut keeps data and answer counts from adding up.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Rfc2217Session s;
        accept_com_port(s);
        s.receive(std::span(stream).first(cut));
        s.receive(std::span(stream).subspan(cut));
        EXPECT_EQ(Bytes(s.data().begin(), s.data().end()), bytes({0x41, 0xFF, 0x42, 0x43})) << cut;
        // The four value bytes are big-endian: 00 0E 10 00 is 0x000E1000, which is 921600.
        EXPECT_EQ(s.answered_baudrate(), 921600u) << cut;
        // A server answers with the client's code plus 100, so 101 is counted under SET_BAUDRATE,
        // which is 1.
        EXPECT_EQ(s.answers(platform::rfc2217::SET_BAUDRATE), 1u);
    }
}

TEST(Rfc2217Session, TakesTheServersNotificationsAndPurgeAnswers) {
    Rfc2217Session session;
    accept_com_port(session);
    // One chunk holds two notifications, 107 for the modem state and 106 for the line state;
    // handling must carry on after the first IAC SE.
    session.receive(bytes({IAC, SB, 44, 107, 0x31, IAC, SE, IAC, SB, 44, 106, 0x60, IAC, SE}));
    EXPECT_EQ(session.modem_state(), 0x31);
    EXPECT_EQ(session.line_state(), 0x60);
    // 108 suspends and 109 resumes the client's sending; neither has a value byte.
    session.receive(bytes({IAC, SB, 44, 108, IAC, SE}));
    EXPECT_TRUE(session.suspended());
    session.receive(bytes({IAC, SB, 44, 109, IAC, SE}));
    EXPECT_FALSE(session.suspended());

    // A transmit purge, then a receive purge: data before the second answer is old.
    session.purge(platform::rfc2217::PURGE_TRANSMIT);
    session.purge(platform::rfc2217::PURGE_RECEIVE);
    EXPECT_TRUE(session.receive_purge_pending());
    // 112 with value 2 answers the transmit purge. It must not end the wait for the receive purge,
    // so the three bytes before it and the three after it all stay in the buffer, six in total.
    session.receive(bytes({'o', 'l', 'd', IAC, SB, 44, 112, 2, IAC, SE, 'o', 'l', 'd'}));
    EXPECT_TRUE(session.receive_purge_pending());
    EXPECT_EQ(session.data().size(), 6u);
    // Value 1 is the awaited answer: it drops the six old bytes at that point in the stream, and
    // what follows in the same chunk is kept.
    session.receive(bytes({IAC, SB, 44, 112, 1, IAC, SE, 'n', 'e', 'w'}));
    EXPECT_FALSE(session.receive_purge_pending());
    EXPECT_EQ(std::string(session.data().begin(), session.data().end()), "new");

    // Client codes, empty and short bodies from a server are no answers and do no harm.
    session.receive(bytes({IAC, SB, 44, IAC, SE, IAC, SB, 44, 1, 0, IAC, SE, IAC, SB, 44, 101, 1, IAC, SE}));
    EXPECT_EQ(session.answers(platform::rfc2217::SET_BAUDRATE), 1u);
    // The last body has one value byte where a rate needs four, so no rate may be made up from it.
    EXPECT_EQ(session.answered_baudrate(), std::nullopt);
}

TEST(Rfc2217Session, RefusesCompressionItWasNotOffered) {
    Rfc2217Session session;
    accept_com_port(session);
    // After this subnegotiation the stream would be compressed, and 78 9C is a usual zlib header.
    // The session has to throw instead of passing such bytes on as serial data.
    EXPECT_THROW(session.receive(bytes({IAC, SB, 86, IAC, SE, 0x78, 0x9C})), platform::Rfc2217ProtocolError);
    // The error lasts: once the stream cannot be understood, sending is refused as well.
    EXPECT_THROW(session.send_data(bytes({1})), platform::Rfc2217ProtocolError);
}

TEST(Rfc2217Url, HostsPortsAndOptions) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        // A bare flag: naming it turns it on, and giving it a value, as in ign_set_control=1,
        // makes the URL invalid.
        bool ign_set_control;
        // In seconds, 3.0 where the URL names none. The zeros in refused rows are never compared.
        double timeout;
    } cases[] = {
        {"rfc2217://127.0.0.1:2217", "127.0.0.1", false, 3.0},
        {"rfc2217://[::1]:2217", "::1", false, 3.0},
        {"rfc2217://board-7.lab:4001?ign_set_control", "board-7.lab", true, 3.0},
        {"rfc2217://h:1?timeout=0.5&ign_set_control", "h", true, 0.5},
        {"rfc2217://h:1?timeout=10", "h", false, 10.0},
        {"rfc2217://h", nullptr, false, 0},
        {"rfc2217://h:", nullptr, false, 0},
        {"rfc2217://h:x", nullptr, false, 0},
        {"rfc2217://[::1:2217", nullptr, false, 0},
        {"rfc2217://h:1?timeout=0", nullptr, false, 0},
        {"rfc2217://h:1?timeout=soon", nullptr, false, 0},
        {"rfc2217://h:1?timeout", nullptr, false, 0},
        {"rfc2217://h:1?ign_set_control=1", nullptr, false, 0},
        {"rfc2217://h:1?logging=debug", nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.host) {
            EXPECT_THROW(platform::parse_rfc2217_url(c.url), platform::SerialError);
            // The check that opens nothing must agree with the parser on every row, in both
            // directions.
            EXPECT_TRUE(platform::serial_port_problem(c.url).has_value());
            continue;
        }
        platform::Rfc2217Address address = platform::parse_rfc2217_url(c.url);
        EXPECT_EQ(address.where.host, c.host);
        EXPECT_EQ(address.ign_set_control, c.ign_set_control);
        // Exact comparison works because 3.0, 0.5 and 10.0 have exact binary forms.
        EXPECT_EQ(address.timeout, c.timeout);
        EXPECT_EQ(platform::serial_port_problem(c.url), std::nullopt);
    }
}

// A line that echoes what the client sends and counts the requests that reach it.
class EchoLine : public test_support::ServedLine {
public:
    void write(std::span<const uint8_t> data) override { pending_.insert(pending_.end(), data.begin(), data.end()); }
    Bytes read_available() override {
        // Copied out and then cleared, so a byte is echoed once.
        Bytes out(pending_.begin(), pending_.end());
        pending_.clear();
        return out;
    }
    void purge_receive() override { pending_.clear(); }

private:
    std::deque<uint8_t> pending_;
};

TEST(Rfc2217Port, SetsTheLineUpAndCarriesEveryByteValue) {
    // IPv4 goes first because the skip below leaves the whole test; a machine without IPv6 has
    // still run the IPv4 round by then.
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        test_support::Rfc2217TestServer::Behaviour behaviour;
        behaviour.ipv6 = ipv6;
        test_support::Rfc2217TestServer server(std::make_shared<EchoLine>(), behaviour);
        if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
        auto port = platform::open_serial_port(server.url(), 115200, 2.0);
        // Read without waiting: by the time the open returns, the server must have taken all five
        // settings. Parity 1 means none and control 1 means no flow control.
        EXPECT_EQ(server.events(),
                  (std::vector<std::string>{"DATASIZE 8", "PARITY 1", "STOPSIZE 1", "CONTROL 1", "BAUD 115200"}));
        // Every byte value is sent because 0xFF needs doubling and a link not in binary mode could
        // alter others.
        Bytes all(256);
        for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
        port->write(all);
        EXPECT_EQ(port->read(256), all);

        port->set_dtr(false);
        port->set_rts(true);
        port->set_baudrate(921600);
        EXPECT_EQ(port->baudrate(), 921600u);
        EXPECT_TRUE(port->rts());
        port->reset_input_buffer();
        port->reset_output_buffer();  // not waited for: its answer comes when it comes
        // Waits up to 2 seconds for ten events, five from opening and five from the calls above,
        // since the last purge may reach the server after its call has returned.
        for (int i = 0; i < 200 && server.events().size() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto events = server.events();
        EXPECT_EQ(std::vector<std::string>(events.begin() + 5, events.end()),
                  (std::vector<std::string>{"DTR 0", "RTS 1", "BAUD 921600", "PURGE 1", "PURGE 2"}));
        // The modem state is not part of the general port interface; the assertion stops the test
        // before a null pointer is used.
        auto* rfc = dynamic_cast<platform::Rfc2217Port*>(port.get());
        ASSERT_NE(rfc, nullptr);
        EXPECT_EQ(rfc->server_modem_state(), 0x30);
    }
}

TEST(Rfc2217Port, HostNamesResolve) {
    test_support::Rfc2217TestServer server(std::make_shared<EchoLine>());
    auto port = platform::open_serial_port("rfc2217://localhost:" + std::to_string(server.port()), 115200, 2.0);
    port->write(bytes({7}));
    EXPECT_EQ(port->read(1), bytes({7}));
}

// Each failure names the server; the ones of reaching it carry their kind for the doctor.
TEST(Rfc2217Port, ServersThatCannotBeUsed) {
    using Kind = platform::NetworkPortError::Kind;
    using Behaviour = test_support::Rfc2217TestServer::Behaviour;
    {
        Behaviour silent;
        // The connection itself succeeds but the option is never agreed, so the wait has to end by
        // the URL's timeout, which the message repeats.
        silent.negotiate = false;
        test_support::Rfc2217TestServer server(std::make_shared<EchoLine>(), silent);
        try {
            platform::open_serial_port(server.url("timeout=0.2"), 115200);
            ADD_FAILURE();
        } catch (const platform::NetworkPortError& e) {
            EXPECT_EQ(e.kind, Kind::no_negotiation);
            EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(server.port()) +
                                                 " did not take up RFC 2217 within 0.2 s"),
                      std::string::npos)
                << e.what();
        }
    }
    {
        Behaviour plain;
        // An outright refusal ends in the same kind of error as silence.
        plain.decline_com_port = true;
        test_support::Rfc2217TestServer server(std::make_shared<EchoLine>(), plain);
        try {
            platform::open_serial_port(server.url("timeout=1"), 115200);
            ADD_FAILURE();
        } catch (const platform::NetworkPortError& e) {
            EXPECT_EQ(e.kind, Kind::no_negotiation) << e.what();
        }
    }
    {
        // ser2net turns a second connection to a port in use away with a line of text.
        int port = 0;
        // Listening starts before the thread does, so a connection made before accept() is queued
        // and not refused.
        int listener = platform::testing::open_loopback_listener(1, port);
        std::thread busy([&] {
            int conn = ::accept(listener, nullptr, nullptr);
            // An array, so sizeof gives its length; one is taken off to leave out the closing
            // zero.
            const char text[] = "Port already in use\r\n";
            ::send(conn, text, sizeof text - 1, MSG_NOSIGNAL);
            ::close(conn);
        });
        try {
            platform::open_serial_port("rfc2217://127.0.0.1:" + std::to_string(port), 115200);
            ADD_FAILURE();
        } catch (const platform::SerialError& e) {
            EXPECT_NE(std::string(e.what()).find("closed the connection"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("; it said: Port already in use"), std::string::npos) << e.what();
        }
        // Joined before the listener is closed, as the thread accepts on it, and because
        // destroying a running std::thread ends the program.
        busy.join();
        ::close(listener);
    }
    int closed_port;
    {
        // Binding and closing again yields a port number that nothing is listening on, so the
        // connection is refused.
        int listener = platform::testing::open_loopback_listener(1, closed_port);
        ::close(listener);
    }
    try {
        platform::open_serial_port("rfc2217://127.0.0.1:" + std::to_string(closed_port), 115200);
        ADD_FAILURE();
    } catch (const platform::NetworkPortError& e) {
        EXPECT_EQ(e.kind, Kind::refused) << e.what();
        EXPECT_EQ(e.host, "127.0.0.1");
    }
    try {
        // The .invalid domain is reserved and never resolves.
        platform::open_serial_port("rfc2217://no-such-host.invalid:2217", 115200);
        ADD_FAILURE();
    } catch (const platform::NetworkPortError& e) {
        EXPECT_EQ(e.kind, Kind::unresolved) << e.what();
    }
}

TEST(Rfc2217Port, AnswersThatDoNotFit) {
    using Behaviour = test_support::Rfc2217TestServer::Behaviour;
    Behaviour other_rate;
    // The server answers 115200 whatever is asked, so opening at that rate passes and the later
    // change to 921600 does not.
    other_rate.answer_baud = 115200;
    test_support::Rfc2217TestServer server(std::make_shared<EchoLine>(), other_rate);
    auto port = platform::open_serial_port(server.url(), 115200, 1.0);
    try {
        port->set_baudrate(921600);
        ADD_FAILURE();
    } catch (const platform::SerialConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("set 115200 baud when asked for 921600"), std::string::npos) << e.what();
    }
    // After the failed change the port still reports the rate in force before it.
    EXPECT_EQ(port->baudrate(), 115200u);

    Behaviour mute;
    mute.answer_set_control = false;
    test_support::Rfc2217TestServer quiet(std::make_shared<EchoLine>(), mute);
    // Opening sends a control setting and waits for its answer, so a server that leaves these
    // unanswered fails the open after 0.2 s.
    EXPECT_THROW(platform::open_serial_port(quiet.url("timeout=0.2"), 115200), platform::SerialError);
    // The same server becomes usable with the flag: opening, DTR and RTS no longer depend on an
    // answer, and data still flows.
    auto lenient = platform::open_serial_port(quiet.url("timeout=0.2&ign_set_control"), 115200, 1.0);
    lenient->set_dtr(true);
    lenient->set_rts(false);
    lenient->write(bytes({1, 2}));
    EXPECT_EQ(lenient->read(2), bytes({1, 2}));
}

// A line that says goodbye once the client has sent something, then is gone.
class GoodbyeLine : public test_support::ServedLine {
public:
    void write(std::span<const uint8_t>) override { heard_ = true; }
    Bytes read_available() override {
        // Tested first, so the poll after the goodbye throws; until something has been written,
        // polls return nothing.
        if (said_) throw platform::SerialError("gone");
        if (!heard_) return {};
        said_ = true;
        return bytes({'b', 'y', 'e', '\n'});
    }

private:
    bool heard_ = false;
    bool said_ = false;
};

TEST(Rfc2217Port, WhatTheServerSentBeforeItWentCanStillBeRead) {
    test_support::Rfc2217TestServer server(std::make_shared<GoodbyeLine>());
    auto port = platform::open_serial_port(server.url(), 115200, 2.0);
    port->write(bytes({'?'}));
    for (int i = 0; i < 200 && server.connections() == 1 && server.data_bytes() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server has said goodbye and gone
    // The four bytes of "bye" and its newline count as waiting although the connection has ended.
    EXPECT_EQ(port->in_waiting(), 4u);
    EXPECT_EQ(port->read_line(), bytes({'b', 'y', 'e', '\n'}));
    try {
        // The close comes to light once the buffered bytes are used up, not before.
        port->read(1);
        ADD_FAILURE();
    } catch (const platform::SerialError& e) {
        EXPECT_NE(std::string(e.what()).find("closed the connection"), std::string::npos) << e.what();
    }
    EXPECT_THROW(port->write(bytes({1})), platform::SerialError);
}

TEST(Rfc2217Port, AServerThatVanishesFailsTheNextRead) {
    test_support::Rfc2217TestServer::Behaviour behaviour;
    behaviour.vanish_after = 3;
    test_support::Rfc2217TestServer server(std::make_shared<EchoLine>(), behaviour);
    auto port = platform::open_serial_port(server.url(), 115200, 2.0);
    port->set_write_timeout(1.0);
    // Writes to a vanished peer can succeed for a while, as the system just buffers them. The loop
    // goes on until a write or a read notices; which of them throws is left open.
    EXPECT_THROW(
        {
            for (int i = 0; i < 200; ++i) {
                port->write(bytes({1, 2}));
                port->read(1);
            }
        },
        platform::SerialError);
    // The failure itself closes the port, without a call to close it.
    EXPECT_FALSE(port->is_open());
    EXPECT_THROW(port->write(bytes({1})), platform::SerialError);
}

}  // namespace
