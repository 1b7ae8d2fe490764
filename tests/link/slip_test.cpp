// SLIP framing, the frame reader and trace output.
#include <gtest/gtest.h>

#include "brennix/link/esploader.hpp"
#include "platform/output.hpp"
#include "tests/support/fake_port.hpp"

using namespace brennix;
using testing_support::Bytes;
using testing_support::FakePort;

namespace {

struct SlipFixture : ::testing::Test {
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    platform::FakeClock clock;
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};

    std::unique_ptr<ESPLoader> loader(bool trace = false) {
        return std::make_unique<ESPLoader>(port, ESP_ROM_BAUD, trace, clock);
    }
};

std::string fatal_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const FatalError& e) {
        return e.what();
    }
    return "<no FatalError>";
}

TEST_F(SlipFixture, WriteEscapesAndDelimitsOneFrameInOneWrite) {
    auto esp = loader(true);
    esp->write(Bytes{0x01, 0xC0, 0xDB, 0x02});
    ASSERT_EQ(port->writes.size(), 1u);
    EXPECT_EQ(port->writes[0], (Bytes{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
    EXPECT_EQ(sink->text(), "TRACE +0.000 Write 8 bytes: c001dbdcdbdd02c0\n");

    esp->write(Bytes{});
    EXPECT_EQ(port->writes[1], (Bytes{0xC0, 0xC0}));
}

TEST_F(SlipFixture, FramesSharingOneChunkNeedOnePortRead) {
    auto esp = loader();
    port->queue({0xC0, 0x41, 0xC0, 0xC0, 0x42, 0xC0});
    EXPECT_EQ(esp->read(), Bytes{0x41});
    int reads_after_first = port->read_calls;
    EXPECT_EQ(esp->read(), Bytes{0x42});
    EXPECT_EQ(port->read_calls, reads_after_first);
}

TEST_F(SlipFixture, EscapesDecodeAndDoubleDelimiterGivesEmptyFrame) {
    auto esp = loader();
    port->queue({0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0, 0xC0, 0xC0});
    EXPECT_EQ(esp->read(), (Bytes{0xC0, 0xDB}));
    EXPECT_EQ(esp->read(), Bytes{});
}

TEST_F(SlipFixture, ReaderFailures) {
    struct Case {
        const char* name;
        Bytes chunk;
        int good_frames;
        std::string message;
    };
    const Case cases[] = {
        {"shared delimiter", {0xC0, 0x41, 0xC0, 0x42}, 1, "Invalid head of packet (0x42)"},
        {"boot message", {'e', 't', 's', ' ', 'J', 'u', 'n'}, 0, "Invalid head of packet (0x65)"},
        {"bad escape", {0xC0, 0xDB, 0xC0}, 0, "Invalid SLIP escape (0xdb, 0xC0)"},
        {"silence inside a frame", {0xC0, 0x41}, 0, "Timed out waiting for packet content"},
        {"silence", {}, 0, "Timed out waiting for packet header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port->incoming.clear();
        auto esp = loader();
        if (!c.chunk.empty()) port->queue(c.chunk);
        for (int i = 0; i < c.good_frames; ++i) esp->read();
        EXPECT_EQ(fatal_message([&] { esp->read(); }), c.message);
    }
}

TEST_F(SlipFixture, InvalidDataDiscardsWaitingInputEvenWithoutTracing) {
    auto esp = loader();
    port->queue({'b', 'o', 'o', 't'});
    port->queue({'m', 'o', 'r', 'e'});
    EXPECT_EQ(fatal_message([&] { esp->read(); }), "Invalid head of packet (0x62)");
    EXPECT_TRUE(port->incoming.empty());
    EXPECT_EQ(sink->text(), "");
}

// A crashed chip prints its panic line instead of an answer: the failure quotes its last whole
// line of text, also when the line arrives in pieces. Bytes that are no text, or text without
// a line end, leave the plain message.
TEST_F(SlipFixture, PanicLineInsteadOfAnAnswerIsQuoted) {
    auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::string message;
    };
    const std::string guru = "Guru Meditation Error: LoadError at pc 0x40380010, address 0x3ff5a018";
    const Case cases[] = {
        {"whole line", {text("\r\n" + guru + "\r\n")},
         "Invalid head of packet (0x0D): the chip printed \"" + guru + "\""},
        {"line in pieces", {text("\r"), text("\nGuru Meditation"), text(" Error: LoadError at pc 0x40380010, address 0x3ff5a018\r\n")},
         "Invalid head of packet (0x0D): the chip printed \"" + guru + "\""},
        {"the last of several lines", {text("rst:0x1 (POWERON_RESET)\r\n  waiting for download  \n")},
         "Invalid head of packet (0x72): the chip printed \"waiting for download\""},
        {"no line end", {text("\r\nGuru Meditation")}, "Invalid head of packet (0x0D)"},
        {"not text", {Bytes{'\r', '\n', 'G', 0x80, '\r', '\n'}}, "Invalid head of packet (0x0D)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port->incoming.clear();
        auto esp = loader();
        for (const Bytes& chunk : c.chunks) port->queue(chunk);
        EXPECT_EQ(fatal_message([&] { esp->read(); }), c.message);
        EXPECT_TRUE(port->incoming.empty());
    }
    port->incoming.clear();
    auto esp = loader();
    port->queue(text("\r\n" + std::string(400, 'x') + "\r\n"));
    EXPECT_EQ(fatal_message([&] { esp->read(); }),
              "Invalid head of packet (0x0D): the chip printed \"" + std::string(160, 'x') + "...\"");
}

TEST_F(SlipFixture, ReaderRecoversAfterFailure) {
    auto esp = loader();
    port->queue({0xC0, 0x41});
    EXPECT_THROW(esp->read(), FatalError);
    port->queue({0xC0, 0x43, 0xC0});
    EXPECT_EQ(esp->read(), Bytes{0x43});
}

TEST_F(SlipFixture, FlushInputStartsFreshReader) {
    auto esp = loader();
    port->queue({0xC0, 0x41, 0xC0, 0xC0, 0x42, 0xC0});
    esp->read();
    esp->flush_input();  // drops the kept chunk with frame 42
    port->queue({0xC0, 0x44, 0xC0});
    EXPECT_EQ(esp->read(), Bytes{0x44});
}

TEST_F(SlipFixture, TraceLinesShowTimeSincePreviousLine) {
    auto esp = loader(true);
    port->queue({0xC0, 0x41, 0xC0});
    esp->read();
    clock.advance(0.25);
    esp->trace("hello %d", 5);
    std::string text = sink->text();
    EXPECT_EQ(text,
              "TRACE +0.000 Read 3 bytes: c041c0\n"
              "TRACE +0.000 Received full packet: 41\n"
              "TRACE +0.250 hello 5\n");
}

TEST(HexFormatterTest, ShortDataStaysOnOneRunLongDataBecomesRows) {
    Bytes sixteen(16, 0xAB);
    EXPECT_EQ(HexFormatter(sixteen).str(), "abababababababababababababababab");
    Bytes twenty{'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0x00, 0x7F, 0xC0, '!', '~', 1, 2, 3, 4};
    EXPECT_EQ(HexFormatter(twenty).str(),
              "\n    48656c6c6f20776f 726c64007fc0217e | Hello world...!~"
              "\n    01020304" + std::string(8 + 1 + 16, ' ') + " | ....");
}

TEST(BytesReprTest, PrintableAsItselfOthersEscaped) {
    EXPECT_EQ(bytes_repr(Bytes{'O', 'H', 'A', 'I', '!'}), "b'OHAI!'");
    EXPECT_EQ(bytes_repr(Bytes{0x01, '\n', '\'', 0xFF}), "b'\\x01\\n\\'\\xff'");
}

TEST_F(SlipFixture, ConstructorAdoptsPortSetsBaudAndWriteLimitWithoutSending) {
    auto esp = std::make_unique<ESPLoader>(port, 230400, false, clock);
    EXPECT_EQ(port->baud, 230400u);
    EXPECT_EQ(port->write_timeout(), DEFAULT_SERIAL_WRITE_TIMEOUT);
    EXPECT_TRUE(port->writes.empty());
    EXPECT_FALSE(esp->secure_download_mode);

    auto plain = std::make_shared<FakePort>();
    plain->has_write_timeouts = false;
    ESPLoader other(plain, ESP_ROM_BAUD, false, clock);
    EXPECT_EQ(plain->write_timeout(), std::nullopt);
}

TEST_F(SlipFixture, RefusedBaudRateIsFatal) {
    port->refuse_baud = true;
    EXPECT_EQ(fatal_message([&] { ESPLoader esp(port, 9999, false, clock); }),
              "Failed to set baud rate 9999. The driver may not support this rate.");
}

TEST_F(SlipFixture, RtsChangeIsFollowedByDtrRewrite) {
    auto esp = loader();
    esp->_setDTR(true);
    esp->_setRTS(true);
    esp->_setRTS(false);
    EXPECT_EQ(port->modem_events(), (std::vector<std::string>{"DTR=1", "RTS=1", "DTR=1", "RTS=0", "DTR=1"}));
}

TEST_F(SlipFixture, FramesLongerThanAnyPacketAreDroppedAsNoise) {
    struct Case {
        const char* what;
        Bytes frame_bytes;  // between the delimiters
        bool delivered;
    };
    Bytes escaped;
    for (size_t i = 0; i < MAX_FRAME_LENGTH; ++i) escaped.insert(escaped.end(), {0xDB, 0xDC});
    const std::vector<Case> cases = {
        {"longest legal", Bytes(MAX_FRAME_LENGTH, 0x41), true},
        {"longest legal, every byte escaped", escaped, true},
        {"one byte too long", Bytes(MAX_FRAME_LENGTH + 1, 0x41), false},
        {"one escaped byte too long", [&] { Bytes b = escaped; b.insert(b.end(), {0xDB, 0xDD}); return b; }(), false},
        {"a megabyte", Bytes(1u << 20, 0x41), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto esp = loader();
        port->set_timeout(3.0);
        Bytes chunk{0xC0};
        chunk.insert(chunk.end(), c.frame_bytes.begin(), c.frame_bytes.end());
        chunk.push_back(0xC0);
        port->queue(chunk);
        port->queue({0xC0, 0x42, 0xC0});
        Bytes first = esp->read();
        if (c.delivered) {
            EXPECT_EQ(first.size(), MAX_FRAME_LENGTH);
            EXPECT_EQ(esp->read(), Bytes{0x42});
        } else {
            EXPECT_EQ(first, Bytes{0x42});
        }
        port->incoming.clear();
    }
}

// A peer that opens a frame and never ends it: every read brings another kilobyte, and
// each read takes a little time. It gives up after 16 MB.
class EndlessFramePort : public FakePort {
public:
    explicit EndlessFramePort(platform::FakeClock& clock) : clock_(clock) {}
    Bytes read(size_t) override {
        ++read_calls;
        if (sent_ >= (16u << 20)) throw platform::SerialError("the peer gave up");
        clock_.advance(0.01);
        Bytes chunk(1024, 0x41);
        if (std::exchange(open_frame, false)) chunk[0] = 0xC0;
        sent_ += chunk.size();
        return chunk;
    }
    size_t in_waiting() override { return 1024; }
    bool open_frame = true;  // the next read starts with a frame delimiter

private:
    platform::FakeClock& clock_;
    size_t sent_ = 0;
};

TEST_F(SlipFixture, EveryReadEndsAtItsTimeLimitHoweverManyBytesArrive) {
    auto endless = std::make_shared<EndlessFramePort>(clock);
    port = endless;
    auto esp = loader();

    endless->set_timeout(3.0);
    double start = clock.monotonic();
    EXPECT_EQ(fatal_message([&] { esp->read(); }), "Timed out waiting for packet content");
    EXPECT_LE(clock.monotonic() - start, 3.0 + 0.02);
    EXPECT_LE(endless->read_calls, 302);

    // The same inside a command, under the command's own limit.
    endless->open_frame = true;
    start = clock.monotonic();
    EXPECT_EQ(fatal_message([&] { esp->command(ESPLoader::ESP_SYNC, Bytes(36, 0x55), 0, true, 0.5); }),
              "Timed out waiting for packet content");
    EXPECT_LE(clock.monotonic() - start, 0.5 + 0.02);
}

// A loaded host: the first read hands over its byte `late` seconds after the read began,
// by which time what the board sent next has come as well.
class LateReaderPort : public FakePort {
public:
    LateReaderPort(platform::FakeClock& clock, double late) : clock_(clock), late_(late) {}
    Bytes read(size_t size) override {
        Bytes got = FakePort::read(size);
        if (!got.empty() && !late_taken_) clock_.advance(late_);
        late_taken_ = late_taken_ || !got.empty();
        return got;
    }

private:
    platform::FakeClock& clock_;
    double late_;
    bool late_taken_ = false;
};

// The first byte of an answer came just before the limit, and the reader took it after the
// limit had passed: the rest of the frame, waiting by then, is still read, and the next read
// starts on a frame boundary. Bytes that have not come by then still end the read.
TEST_F(SlipFixture, AFrameBegunBeforeTheLimitIsNotCutOff) {
    const Bytes answer{0x01, 0x06, 0x02, 0x00, 0, 0, 0, 0, 0x00, 0x00};  // to the RAM download's end
    const Bytes frame = slip_encode(answer);
    const Bytes rest(frame.begin() + 1, frame.end());
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // what the port receives, in the pieces it receives them
        std::string failure;        // of the read, or "" when it delivers the answer
    };
    const Case cases[] = {
        {"the rest waiting", {Bytes{0xC0}, rest}, ""},
        {"part of the rest waiting, the remainder later",
         {Bytes{0xC0}, Bytes(rest.begin(), rest.begin() + 3), Bytes(rest.begin() + 3, rest.end())},
         "Timed out waiting for packet content"},
        {"nothing more", {Bytes{0xC0}}, "Timed out waiting for packet content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto late = std::make_shared<LateReaderPort>(clock, 0.06);
        port = late;
        auto esp = loader();
        for (const Bytes& chunk : c.chunks) late->queue(chunk);
        late->set_timeout(MEM_END_ROM_TIMEOUT);
        if (c.failure.empty()) {
            EXPECT_EQ(esp->read(), answer);
        } else {
            EXPECT_EQ(fatal_message([&] { esp->read(); }), c.failure);
        }
    }

    // The stub's start: the ROM's answer to the end of the RAM download begins at its 50 ms
    // limit and the stub's greeting follows; the greeting is the next frame read.
    auto late = std::make_shared<LateReaderPort>(clock, 0.06);
    port = late;
    auto esp = loader();
    late->on_write = [&](const Bytes&) {
        late->queue(Bytes{0xC0});
        Bytes more = rest;
        const Bytes greeting = slip_encode(Bytes{'O', 'H', 'A', 'I'});
        more.insert(more.end(), greeting.begin(), greeting.end());
        late->queue(more);
    };
    esp->mem_finish(0x40080000);
    late->set_timeout(3.0);
    EXPECT_EQ(esp->read(), (Bytes{'O', 'H', 'A', 'I'}));
}

}  // namespace
