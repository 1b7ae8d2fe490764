// The flasher stub's core running on the board: its hardware layer over the board's
// flash, registers and UART, and the board's faults around it.
#include <gtest/gtest.h>

#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "test_host.hpp"

using namespace simtest;
using State = sim::VirtualBoard::State;

namespace {

class StubTest : public testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so a build without the core reports
        // these tests as skipped, not failed.
        if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    }

    // Brings the board from reset to a running stub: connect talks to the ROM, start_stub uploads
    // and runs the image, and the last frame back must be the four greeting bytes. From then on
    // answers carry two status bytes, hence the 2 in the tests' status and data calls. A failed
    // ASSERT here leaves this helper, not the test that called it.
    void start(TestHost& host) {
        host.connect();
        auto frames = host.start_stub();
        ASSERT_FALSE(frames.empty());
        ASSERT_EQ(frames.back(), (Bytes{'O', 'H', 'A', 'I'}));
        ASSERT_EQ(host.board().state(), State::Stub);
    }

    // Multiplying by 13 alone would repeat every 256 bytes, so i >> 9 adds one per 512 bytes and
    // misplaced blocks can show: byte 0 is 0, while byte 512 is 6656 + 1, cut to 1.
    static Bytes pattern(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
        return b;
    }

};

}  // namespace

TEST_F(StubTest, CompressedWriteAndRawMd5) {
    TestHost host;
    start(host);
    // 0x9001 is nine 4 KiB sectors and one byte, so the write ends on neither a sector nor a word
    // boundary.
    Bytes data = pattern(0x9001);
    stub_deflate_write(host, 0x20000, data);
    // The stub answers the last block before it has written it; the next command waits for it.
    Response md5 = host.command(0x13, words({0x20000, 0x9001, 0, 0}));
    auto digest = platform::md5(data);
    // data(2) drops the two status bytes, so equality demands the 16 raw digest bytes and nothing
    // else.
    EXPECT_EQ(md5.data(2), Bytes(digest.begin(), digest.end()));
    EXPECT_EQ(host.board().flash().read(0x20000, 0x9001), data);
}

TEST_F(StubTest, CorruptedFlashBlockShowsInTheDigest) {
    sim::BoardConfig config;
    // The address lies 0x100 bytes into the range written below. The write's answers must still
    // report success; the damage has to show in the digest of what the flash holds.
    config.corrupt_flash_at = 0x20100;
    TestHost host(config);
    start(host);
    Bytes data = pattern(0x1000);
    stub_deflate_write(host, 0x20000, data);
    auto digest = platform::md5(data);
    EXPECT_NE(host.command(0x13, words({0x20000, 0x1000, 0, 0})).data(2), Bytes(digest.begin(), digest.end()));
}

TEST_F(StubTest, EraseChipAndRegion) {
    TestHost host;
    // Zeros make an erase visible, since erased flash reads 0xFF.
    host.board().flash().load(Bytes(0x30000, 0x00));
    start(host);
    EXPECT_EQ(host.command(0xD1, words({0x10000, 0x1000})).status(2), 0);
    EXPECT_EQ(host.board().flash().read(0x10000, 0x1000), Bytes(0x1000, 0xFF));
    // The byte just past 0x10000 + 0x1000 must keep its zero, which shows that the erase stopped
    // at the region's end.
    EXPECT_EQ(host.board().flash().read(0x11000, 1), Bytes{0x00});
    EXPECT_EQ(host.command(0xD0, {}).status(2), 0);
    EXPECT_EQ(host.board().flash().read(0, 0x30000), Bytes(0x30000, 0xFF));
}

TEST_F(StubTest, StreamedReadWithAcknowledgements) {
    TestHost host;
    Bytes data = pattern(0x2800);
    host.board().flash().load(data);
    start(host);
    // Sent without command(), which expects exactly one response frame; here raw data frames may
    // follow the response at once.
    host.send(request(0xD2, words({0, 0x2800, 0x1000, 64})));
    Bytes got;
    auto frames = decode_frames(host.read_all());
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(parse_response(frames[0])->op, 0xD2);
    for (size_t i = 1; i < frames.size(); ++i) got.insert(got.end(), frames[i].begin(), frames[i].end());
    while (got.size() < 0x2800 + 16) {
        // The acknowledgement is the running total of data bytes received. The cap keeps bytes of
        // the trailing 16-byte digest out of that total.
        host.send(words({static_cast<uint32_t>(std::min<size_t>(got.size(), 0x2800))}));
        auto more = decode_frames(host.read_all());
        // Silence ends the loop, so a stalled stream fails the size check below instead of hanging
        // the test.
        if (more.empty()) break;
        for (const Bytes& f : more) got.insert(got.end(), f.begin(), f.end());
    }
    ASSERT_EQ(got.size(), 0x2800u + 16);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 0x2800), data);
    auto digest = platform::md5(data);
    EXPECT_EQ(Bytes(got.begin() + 0x2800, got.end()), Bytes(digest.begin(), digest.end()));
}

TEST_F(StubTest, BaudChangeAfterTheAnswer) {
    TestHost host;
    start(host);
    Response r = host.command(0x0F, words({460800, 115200}));
    EXPECT_EQ(r.status(2), 0);
    // The line runs at what the stub's divider makes: within a fraction of a percent.
    EXPECT_NEAR(host.board().baud(), 460800.0, 460800 * 0.005);
    // The answer was still read at the old speed, so the host switches only after it. The register
    // read then shows that both ends understand each other at the new one.
    host.port->set_baudrate(460800);
    EXPECT_EQ(host.read_reg(0x40001000), 0x00F01D83u);
}

TEST_F(StubTest, FlashIdThroughTheControllerRegisters) {
    sim::BoardConfig config;
    config.flash_size = 8 << 20;
    TestHost host(config);
    start(host);
    const uint32_t base = 0x3FF42000;
    host.write_reg(base + 0x2C, 23);
    host.write_reg(base + 0x1C, 0x90000000);
    host.write_reg(base + 0x24, 0x70000000 | 0x9F);
    // Clearing the result word first means that a leftover value cannot pass for the id.
    host.write_reg(base + 0x80, 0);
    host.write_reg(base, 0x40000);
    EXPECT_EQ(host.read_reg(base) & 0x40000, 0u);
    // The id follows the configured size: 8 << 20 is 2 to the power 23, and the top byte 0x17 is
    // 23.
    EXPECT_EQ(host.read_reg(base + 0x80), 0x1740EFu);
}

TEST_F(StubTest, FaultsApplyToTheStubsAnswers) {
    sim::BoardConfig config;
    config.faults.refusals.push_back({0xD0, 0xC4, 1});
    TestHost host(config);
    start(host);
    Response refused = host.command(0xD0, {});
    EXPECT_EQ(refused.op, 0xD0);
    EXPECT_EQ(refused.body, (Bytes{1, 0xC4}));
    host.board().faults().drop_responses = 1;
    // Plain send again, because command() would fail the test on the missing answer. The read
    // after it succeeds, so the fault is spent after one response.
    host.send(request(0x0A, words({0x40001000})));
    EXPECT_EQ(host.port->in_waiting(), 0u);
    EXPECT_EQ(host.read_reg(0x40001000), 0x00F01D83u);
}

TEST_F(StubTest, UsbBoardTakesOnlySmallBlocks) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32S2;
    config.usb = true;
    TestHost host(config);
    start(host);
    Bytes data = pattern(0x3000);
    Bytes z = platform::zlib_compress(data);
    Response begin = host.command(0x10, words({0x3000, 1, 0x4000, 0}));
    // The refusal may come at the begin or at the data block; the short circuit sends the block
    // only if the begin was accepted.
    bool refused = begin.status(2) != 0 || host.data_command(0x11, 0, z).status(2) != 0;
    EXPECT_TRUE(refused);
    stub_deflate_write(host, 0, data, 0x800);
    EXPECT_EQ(host.board().flash().read(0, 0x3000), data);
}

TEST_F(StubTest, HardResetLeavesTheStubForTheApp) {
    TestHost host;
    start(host);
    host.hard_reset();
    EXPECT_EQ(host.board().state(), State::App);
    host.port->set_baudrate(921600);
    Bytes log = host.port->read(4096);
    EXPECT_NE(std::string(log.begin(), log.end()).find("2nd stage bootloader"), std::string::npos);
}

// A flash left write-protected: the stub clears the protect bits before its first erase, on
// every family, on its CPU model and as the host-built core, without the host asking. The
// ROM loader does not: its write leaves the flash as it was.
TEST_F(StubTest, ClearsTheProtectBitsBeforeItsFirstErase) {
    const Bytes data = pattern(0x3001);
    for (sim::Chip chip : {sim::Chip::ESP8266, sim::Chip::ESP32, sim::Chip::ESP32S2, sim::Chip::ESP32S3BETA2,
                           sim::Chip::ESP32C3}) {
        for (bool cpu : {true, false}) {
            SCOPED_TRACE(std::string(sim::chip_traits(chip).display_name) + (cpu ? " CPU model" : " host-built"));
            sim::BoardConfig config;
            config.chip = chip;
            config.stub_cpu = cpu;
            config.flash_protect = 0x1C;
            TestHost host(config);
            start(host);
            stub_deflate_write(host, 0x20000, data);
            // Only the status matters here: this command makes the stub finish its last block
            // before the test looks into the flash directly.
            ASSERT_EQ(host.command(0x13, words({0x20000, 0x3001, 0, 0})).status(2), 0);
            EXPECT_EQ(host.board().flash().read(0x20000, 0x3001), data);
            EXPECT_EQ(host.board().flash().status(0) & sim::FLASH_STATUS_PROTECT_BITS, 0);
        }
    }
}
