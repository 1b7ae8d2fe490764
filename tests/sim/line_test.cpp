// The wire: baud changes and mismatched rates, and the faults the board can show.
#include <gtest/gtest.h>

#include "sim/serial_line.hpp"
#include "sim/slip.hpp"
#include "test_host.hpp"

using namespace simtest;

TEST(Baud, ChangeIsAnsweredAtTheOldRateThenMismatchIsGarbage) {
    TestHost host;
    host.connect();
    Response r = host.command(0x0F, words({921600, 0}));
    EXPECT_EQ(r.op, 0x0F);
    EXPECT_EQ(r.status(4), 0);
    EXPECT_EQ(host.board().baud(), 921600u);
    // The clock divider follows the new rate (40 MHz crystal).
    host.port->set_baudrate(921600);
    EXPECT_EQ(host.read_reg(0x3FF40014) & 0xFFFFF, 40000000u / 921600);

    // Back at 115200 on the host's side only: the board hears noise and stays quiet...
    host.port->set_baudrate(115200);
    host.send(request(0x0A, words({0x40001000})));
    EXPECT_EQ(host.port->in_waiting(), 0u);
    // ...and what it says reaches the host as noise.
    host.port->set_baudrate(921600);
    host.send(request(0x0A, words({0x40001000})));
    host.port->set_baudrate(115200);
    Bytes raw = host.read_all();
    ASSERT_EQ(raw.size(), 14u);
    EXPECT_NE(raw.front(), 0xC0);
    for (uint8_t b : raw) EXPECT_NE(b, 0xC0);
}

TEST(Baud, Esp8266CrystalEstimateFromTheDivider) {
    TestHost host(sim::Chip::ESP8266);
    host.connect();
    // 52 MHz UART clock from a 26 MHz crystal: 451 at 115200.
    EXPECT_EQ(host.read_reg(0x60000014) & 0xFFFFF, 451u);
}

TEST(Line, GarbleNeverFakesAFrame) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    Bytes noise = sim::SerialLine::garble(all, 115200, 921600);
    ASSERT_EQ(noise.size(), all.size());
    for (size_t i = 0; i < noise.size(); ++i) {
        EXPECT_NE(noise[i], 0xC0);
        EXPECT_NE(noise[i], 0xDB);
        EXPECT_NE(noise[i], all[i]);
    }
}

TEST(Faults, DroppedAndCorruptedResponses) {
    TestHost host;
    host.connect();
    host.board().faults().drop_responses = 1;
    host.send(request(0x0A, words({0x40001000})));
    EXPECT_EQ(host.port->in_waiting(), 0u);
    EXPECT_EQ(host.read_reg(0x40001000), 0x00F01D83u);  // only the one was lost

    host.board().faults().corrupt_responses = 1;
    host.send(request(0x0A, words({0x40001000})));
    Bytes raw = host.read_all();
    ASSERT_EQ(raw.size(), 14u);
    EXPECT_NE(raw.front(), 0xC0);
    EXPECT_EQ(host.read_reg(0x40001000), 0x00F01D83u);
}

TEST(Faults, RefusedCommandCarriesTheChosenStatus) {
    sim::BoardConfig config;
    config.faults.refusals.push_back({0x10, 0x08, 1});
    TestHost host(config);
    host.connect_to_flash();
    Response r = host.command(0x10, words({0x1000, 1, 0x400, 0}));
    EXPECT_EQ(r.op, 0x10);
    EXPECT_EQ(r.body, (Bytes{1, 0x08, 0, 0}));
    EXPECT_EQ(host.command(0x10, words({0x1000, 1, 0x400, 0})).status(4), 0);  // only once
}

TEST(Faults, SilentBoardAndIgnoredSyncs) {
    sim::BoardConfig config;
    config.faults.ignore_syncs = 2;
    TestHost host(config);
    host.reset_into_bootloader();
    for (int i = 0; i < 2; ++i) {
        host.send(request(0x08, sync_body()));
        EXPECT_EQ(host.port->in_waiting(), 0u);
    }
    host.sync();
    host.board().faults().silent = true;
    host.send(request(0x0A, words({0x40001000})));
    EXPECT_EQ(host.port->in_waiting(), 0u);
}

TEST(Slip, TheChipDecoderDropsFramesLongerThanAnyPacket) {
    struct Case {
        size_t length;
        bool kept;
    };
    for (const Case& c : {Case{sim::MAX_FRAME_LENGTH, true}, Case{sim::MAX_FRAME_LENGTH + 1, false},
                          Case{1u << 20, false}}) {
        sim::SlipDecoder decoder;
        std::vector<Bytes> frames;
        Bytes body(c.length, 0x41);
        body.back() = 0xDB;  // escaped, so that the decoded length is what counts
        decoder.feed(encode_frame(body), frames);
        decoder.feed(encode_frame({0x42}), frames);
        ASSERT_EQ(frames.size(), c.kept ? 2u : 1u) << c.length;
        if (c.kept) {
            EXPECT_EQ(frames[0], body);
        }
        EXPECT_EQ(frames.back(), Bytes{0x42}) << c.length;
    }
}

// The board's side of a peer that never ends a frame: what it holds back stays bounded,
// and the bytes of the overlong frame go on to the stub as loose bytes.
TEST(Slip, TheFrameSplitterHoldsBackNoMoreThanTheLongestFrame) {
    sim::SlipFrameSplitter splitter;
    std::vector<sim::SlipFrameSplitter::Piece> pieces;
    splitter.feed(Bytes{0xC0}, pieces);
    const Bytes chunk(4096, 0x41);
    const size_t fed = 1u << 20;
    for (size_t n = 0; n < fed; n += chunk.size()) splitter.feed(chunk, pieces);
    size_t passed = 0;
    for (const auto& piece : pieces) {
        EXPECT_FALSE(piece.is_frame);
        passed += piece.bytes.size();
    }
    EXPECT_GE(passed, fed + 1 - (2 * sim::MAX_FRAME_LENGTH + 2));
    EXPECT_LE(splitter.held(), 2 * sim::MAX_FRAME_LENGTH + 2);

    // The end of the overlong frame passes too; the next frame is whole again.
    pieces.clear();
    splitter.feed(Bytes{0xC0, 0xC0, 0x01, 0xDB, 0xDC, 0xC0}, pieces);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].bytes, Bytes{0xC0});
    EXPECT_FALSE(pieces[0].is_frame);
    EXPECT_EQ(pieces[1].bytes, (Bytes{0xC0, 0x01, 0xDB, 0xDC, 0xC0}));
    EXPECT_TRUE(pieces[1].is_frame);

    // The longest legal frame, every byte escaped, is still passed on whole.
    pieces.clear();
    Bytes longest{0xC0};
    for (size_t i = 0; i < sim::MAX_FRAME_LENGTH; ++i) longest.insert(longest.end(), {0xDB, 0xDD});
    longest.push_back(0xC0);
    splitter.feed(longest, pieces);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0].is_frame);
    EXPECT_EQ(pieces[0].bytes.size(), longest.size());
}

