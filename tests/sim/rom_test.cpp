// The ROM bootloader seen from the host's side of the wire, byte by byte.
#include <gtest/gtest.h>

#include "platform/serial.hpp"
#include "test_host.hpp"

using namespace simtest;
using sim::Chip;

TEST(RomBoot, StaysSilentUntilResetIntoTheBootloader) {
    TestHost host;
    // A well-formed sync, so the silence comes from the board's state and not from a bad frame.
    host.send(request(0x08, sync_body()));
    EXPECT_EQ(host.port->in_waiting(), 0u);
    EXPECT_TRUE(host.port->read(100).empty());
    EXPECT_EQ(host.board().state(), sim::VirtualBoard::State::Idle);
}

TEST(RomBoot, ResetWithIo0LowPrintsBootTextThenAnswersSync) {
    TestHost host;
    auto& port = *host.port;
    port.set_dtr(false);
    port.set_rts(true);  // EN low
    EXPECT_EQ(host.board().state(), sim::VirtualBoard::State::Reset);
    // IO0 has to be low before EN rises, because its level at that moment chooses between the ROM
    // loader and the app.
    port.set_dtr(true);  // IO0 low
    port.set_rts(false);  // EN rises
    EXPECT_EQ(host.board().state(), sim::VirtualBoard::State::Rom);
    Bytes boot = host.read_all();
    std::string text(boot.begin(), boot.end());
    EXPECT_NE(text.find("waiting for download"), std::string::npos);
    EXPECT_NE(text.find("DOWNLOAD_BOOT"), std::string::npos);
    host.sync();
}

TEST(RomBoot, BootTextBeforeTheFirstFrameIsWhatTheHostMustSurvive) {
    TestHost host;
    host.port->set_rts(true);
    host.port->set_dtr(true);
    host.port->set_rts(false);
    // The host syncs without discarding: the boot text comes first, then the answers.
    host.send(request(0x08, sync_body()));
    Bytes raw = host.read_all();
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(raw.empty());
    // Text comes before the first 0xC0, so a host has to skip bytes until a frame delimiter; the
    // last byte closes the final answer.
    EXPECT_NE(raw.front(), 0xC0);
    EXPECT_EQ(raw.back(), 0xC0);
}

TEST(RomBoot, CommandsBeforeTheFirstSyncGoUnanswered) {
    TestHost host;
    host.reset_into_bootloader();
    host.send(request(0x0A, words({0x40001000})));
    EXPECT_EQ(host.port->in_waiting(), 0u);
    host.sync();
    // The same read that got silence before the sync is answered after it.
    EXPECT_EQ(host.read_reg(0x40001000), 0x00F01D83u);
}

TEST(RomBoot, RegisterReadMatchesTheDocumentedBytes) {
    TestHost host;
    host.connect();
    // Spelled out byte by byte, so the frame helpers have no part in the check. The address
    // 0x40001000 travels low byte first, as 00 10 00 40.
    host.port->write(Bytes{0xC0, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x40, 0xC0});
    // The value field 83 1D F0 00 is 0x00F01D83, low byte first. The length 4 counts only the four
    // status bytes after it.
    Bytes expected{0xC0, 0x01, 0x0A, 0x04, 0x00, 0x83, 0x1D, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
    EXPECT_EQ(host.read_all(), expected);
}

TEST(RomBoot, EachFamilyShowsItsDetectionWordAndStatusLength) {
    struct Case {
        Chip chip;
        uint32_t magic;
        size_t status_len;
    };
    for (const Case& c : {Case{Chip::ESP8266, 0xFFF0C101, 2}, Case{Chip::ESP32, 0x00F01D83, 4},
                          Case{Chip::ESP32S2, 0x000007C6, 4}, Case{Chip::ESP32S3BETA2, 0xEB004136, 4},
                          Case{Chip::ESP32C3, 0x6921506F, 4}}) {
        SCOPED_TRACE(std::string(sim::chip_traits(c.chip).url_name));
        TestHost host(c.chip);
        host.connect();
        Response r = host.command(0x0A, words({0x40001000}));
        EXPECT_EQ(r.value, c.magic);
        // A register read carries its result in the value field, so the body is nothing but
        // status: two bytes on the ESP8266, four on the others.
        EXPECT_EQ(r.body.size(), c.status_len);
    }
}

TEST(RomBoot, UnsupportedCommandsAreRefusedInAMismatchedResponse) {
    struct Case {
        Chip chip;
        uint8_t op;
        Bytes body;
    };
    const Case cases[] = {
        {Chip::ESP8266, 0x0F, words({921600, 0})},      // no baud change
        {Chip::ESP8266, 0x10, words({0, 0, 0x400, 0})},  // no compressed write
        {Chip::ESP8266, 0x13, words({0, 16, 0, 0})},     // no MD5
        {Chip::ESP32, 0xD0, {}},                         // erase flash is the stub's
        {Chip::ESP32, 0x55, {}},                         // no such command
        {Chip::ESP32S2, 0xD4, data_block(0, Bytes(4))},  // plain data after an encrypted begin
    };
    for (const Case& c : cases) {
        // Without the cast the uint8_t would be printed as a character.
        SCOPED_TRACE(int(c.op));
        TestHost host(c.chip);
        host.connect();
        Response r = host.command(c.op, c.body);
        // A refusal does not echo the opcode that was sent, so a host that waits for a matching
        // opcode would miss it.
        EXPECT_NE(r.op, c.op);
        ASSERT_GE(r.body.size(), 2u);
        // The first status byte marks failure and the second is the error code.
        EXPECT_EQ(r.body[0], 1);
        EXPECT_EQ(r.body[1], 5);
        // A refusal keeps the family's status length, so the ESP8266 still sends two bytes.
        EXPECT_EQ(r.body.size(), host.status_len());
    }
}

TEST(RomBoot, SecureDownloadModeRefusesTheDetectionReadButFlashes) {
    sim::BoardConfig config;
    config.chip = Chip::ESP32S2;
    config.secure_download = true;
    TestHost host(config);
    host.connect_to_flash();
    Response r = host.command(0x0A, words({0x40001000}));
    EXPECT_NE(r.op, 0x0A);
    EXPECT_EQ(r.body, (Bytes{1, 5, 0, 0}));
    // The begin has a fifth word here, where the ESP32 tests in this file send four.
    Response begin = host.command(0x02, words({0x1000, 1, 0x400, 0x10000, 0}));
    EXPECT_EQ(begin.op, 0x02);
    EXPECT_EQ(begin.status(4), 0);
    Response info = host.command(0x14, {});
    // Twelve bytes of information come first and the four status bytes last.
    ASSERT_EQ(info.body.size(), 12u + 4u);
    EXPECT_EQ(info.body[0] & 0x04, 0x04);
}

TEST(RomBoot, RegisterWritesHonourTheMaskAndTheDelayRecord) {
    TestHost host;
    host.connect();
    host.write_reg(0x3FF00000, 0x12345678);
    // Only the bits in the mask change: 0x12345678 without 0xF00 is 0x12345078, and adding 0xA00
    // gives 0x12345A78.
    host.write_reg(0x3FF00000, 0x00000A00, 0x00000F00);
    EXPECT_EQ(host.read_reg(0x3FF00000), 0x12345A78u);
    // A second record with mask 0 (the delay carrier) changes nothing.
    Response r = host.command(0x09, words({0x3FF00004, 7, 0xFFFFFFFF, 0, 0x60000078, 0, 0, 100}));
    // Each record is four words: address, value, mask and delay. The two records went out in one
    // command and share one status.
    EXPECT_EQ(r.status(4), 0);
    EXPECT_EQ(host.read_reg(0x3FF00004), 7u);
    EXPECT_EQ(host.read_reg(0x60000078), 0u);
}

TEST(RomBoot, IdentityWordsCarryTheConfiguredMac) {
    sim::BoardConfig config;
    config.mac = {0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33};
    TestHost esp32(config);
    esp32.connect();
    // The last four MAC bytes fill the low word, CC 11 22 33, and the first two are the low half
    // of the next word. The mask below leaves that word's upper half out of the comparison.
    EXPECT_EQ(esp32.read_reg(0x3FF5A004), 0xCC112233u);
    EXPECT_EQ(esp32.read_reg(0x3FF5A008) & 0xFFFF, 0xAABBu);
    // Dual core, 240 MHz rating, revision bits set, package D0WD.
    EXPECT_EQ(esp32.read_reg(0x3FF5A00C), 0x0000A200u);

    config.chip = Chip::ESP8266;
    TestHost esp8266(config);
    esp8266.connect();
    // The ESP8266 scatters the address over three words: the first three bytes here, the fourth
    // and fifth in the low half of w1, and the last in the top byte of w0.
    EXPECT_EQ(esp8266.read_reg(0x3FF0005C), 0x00AABBCCu);
    uint32_t w0 = esp8266.read_reg(0x3FF00050);
    uint32_t w1 = esp8266.read_reg(0x3FF00054);
    EXPECT_EQ((w1 >> 8) & 0xFF, 0x11u);
    EXPECT_EQ(w1 & 0xFF, 0x22u);
    EXPECT_EQ(w0 >> 24, 0x33u);

    config.chip = Chip::ESP32C3;
    TestHost c3(config);
    c3.connect();
    EXPECT_EQ(c3.read_reg(0x60008844), 0xCC112233u);
    // Compared without a mask, so on the C3 the upper half of this word must be zero.
    EXPECT_EQ(c3.read_reg(0x60008848), 0xAABBu);
}

TEST(RomBoot, Esp32S2OnUsbSaysSoInItsConsoleNumber) {
    sim::BoardConfig config;
    config.chip = Chip::ESP32S2;
    TestHost uart(config);
    uart.connect();
    // Only the low byte counts. On the serial line it may be anything but 2, the number that
    // stands for USB.
    EXPECT_NE(uart.read_reg(0x3FFFFD14) & 0xFF, 2u);
    config.usb = true;
    TestHost usb(config);
    usb.connect();
    EXPECT_EQ(usb.read_reg(0x3FFFFD14) & 0xFF, 2u);
    // Entered through IO0: the strapping register shows no SPI boot.
    EXPECT_EQ(usb.read_reg(0x3F404038) & 0x8, 0u);
}

TEST(AppBoot, HardResetBootsTheAppWhichPrintsItsLogAt921600AndEndsTheLine) {
    TestHost host;
    host.connect();
    host.hard_reset();
    EXPECT_EQ(host.board().state(), sim::VirtualBoard::State::App);
    // The app sends at 921600 whatever the host uses, so the rate must change before the first
    // read; the next test shows what happens otherwise.
    host.port->set_baudrate(921600);
    host.port->reset_input_buffer();  // before the first read: nothing lost
    std::string log;
    // The loop has no condition because the log's end is told by an exception: read_line throws
    // SerialError once the line has ended.
    for (;;) {
        Bytes line;
        try {
            line = host.port->read_line();
        } catch (const platform::SerialError&) {
            break;
        }
        // An empty line would be neither log nor end, so the test stops here instead of going
        // round forever.
        ASSERT_FALSE(line.empty());
        log.append(line.begin(), line.end());
    }
    EXPECT_NE(log.find("\x1b[0;32mI (29) boot: ESP-IDF v4.4 2nd stage bootloader\x1b[0m\r\n"), std::string::npos);
    EXPECT_THROW(host.port->read(1), platform::SerialError);
    // An ended line refuses writes as well as reads.
    EXPECT_THROW(host.port->write(Bytes{1}), platform::SerialError);
}

TEST(AppBoot, LogReadAtTheWrongRateIsGarbage) {
    TestHost host;
    host.connect();
    host.hard_reset();
    // 921600 is eight times this rate, so the bytes arrive as noise. They still arrive, and the
    // line still ends after them.
    Bytes raw = host.port->read(4096);  // still at 115200
    std::string text(raw.begin(), raw.end());
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(text.find("boot:"), std::string::npos);
    EXPECT_THROW(host.port->read(1), platform::SerialError);
}

TEST(AppBoot, ConfiguredLogLinesReplaceTheDefault) {
    sim::BoardConfig config;
    config.boot_log = std::vector<std::string>{"hello", "\x1b[0;31mE (1) x: bad\x1b[0m"};
    TestHost host(config);
    host.hard_reset();  // a board reset with IO0 high boots the app too
    host.port->set_baudrate(921600);
    Bytes raw = host.port->read(4096);
    // Each configured line gets CRLF added, and its colour codes pass through unchanged.
    EXPECT_EQ(std::string(raw.begin(), raw.end()), "hello\r\n\x1b[0;31mE (1) x: bad\x1b[0m\r\n");
}

TEST(AppBoot, FlashEndWithRebootLeavesTheBootloader) {
    TestHost host;
    host.connect_to_flash();
    // A begin for no bytes and no blocks, so the end command can follow without any data.
    EXPECT_EQ(host.command(0x02, words({0, 0, 0x400, 0})).status(4), 0);
    host.send(request(0x04, words({0})));
    // Read just the answer: the app's log (at 921600) follows it on the line.
    auto frames = decode_frames(host.port->read(14));
    // The answer is 12 bytes and two delimiters, which makes the 14 read above. A longer read
    // would run into the log, which is noise at this rate.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Bytes{0x01, 0x04, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(host.board().state(), sim::VirtualBoard::State::App);
    // Exactly one: entering the bootloader did not count as a boot of the app.
    EXPECT_EQ(host.board().app_boots(), 1);
}

// A load or store where the family has nothing faults on a chip: the ROM's register commands
// answer it with a failure, never with a zero. Its RAM download keeps off its own RAM.
TEST(RomBoot, AddressesTheFamilyDoesNotHaveAreRefused) {
    struct Case {
        Chip chip;
        uint32_t addr;
        bool exists;
    };
    const Case cases[] = {
        {Chip::ESP32C3, 0x3FF5A018, false},  // the ESP32's eFuse block
        {Chip::ESP32C3, 0x60008830, true},   // the C3's own eFuse words
        {Chip::ESP32, 0x3FF5A018, true},
        {Chip::ESP32, 0x20000000, false},
        {Chip::ESP8266, 0x3FF5A000, false},
        {Chip::ESP32S2, 0x3FFFFD14, true},  // a ROM variable in the RAM the ROM keeps
    };
    for (const Case& c : cases) {
        // Hex, so that a failure shows the address as the table writes it.
        SCOPED_TRACE(testing::Message() << std::hex << c.addr);
        // Each case gets a fresh board, so a write made for one address cannot affect the next
        // case.
        TestHost host(c.chip);
        host.connect();
        Response read = host.command(0x0A, words({c.addr}));
        EXPECT_EQ(read.status(host.status_len()), c.exists ? 0 : 1);
        // Stores zero with a full mask. Existing addresses must accept the store as well as the
        // load, including the eFuse words.
        Response write = host.command(0x09, words({c.addr, 0, 0xFFFFFFFF, 0}));
        EXPECT_EQ(write.status(host.status_len()), c.exists ? 0 : 1);
    }

    // RAM download: the ROM's own stack and buffers are refused, free RAM is taken.
    struct Download {
        Chip chip;
        uint32_t addr;
        bool taken;
    };
    // The ESP32 and the ESP32-C3 each appear with one refused and one free address, so refusing
    // all or taking all would fail.
    for (const Download& d : {Download{Chip::ESP32, 0x3FFE0100, false}, Download{Chip::ESP32, 0x3FFB0000, true},
                              Download{Chip::ESP32C3, 0x3FCD0000, false}, Download{Chip::ESP32C3, 0x3FC90000, true},
                              Download{Chip::ESP8266, 0x3FFFC100, false}}) {
        SCOPED_TRACE(testing::Message() << std::hex << d.addr);
        TestHost host(d.chip);
        host.connect();
        // One block of 0x100 bytes is announced and never sent: the ROM has to judge the address
        // at the begin, before any data could overwrite its own memory.
        Response begin = host.command(0x05, words({0x100, 1, 0x100, d.addr}));
        EXPECT_EQ(begin.status(host.status_len()), d.taken ? 0 : 1);
    }
}
