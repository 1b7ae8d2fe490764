// Flash, digest, erase, read-back, baud-rate, crystal and reset commands.
#include <gtest/gtest.h>

#include "brennix/families/stub_loaders.hpp"
#include "brennix/link/flash_time_limits.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"
#include "tests/support/fake_port.hpp"

using namespace brennix;
using testing_support::Bytes;
using testing_support::FakeChip;
using testing_support::FakePort;
using testing_support::error_text;
using testing_support::Request;
using testing_support::response_packet;
using testing_support::slip_decode;

namespace {

// Checks the byte layout, time limits and error texts of the flash-side commands by reading back
// the last request the fake chip received. ROM and stub loaders share one port and one chip, and
// the two differ in how many status bytes end a reply, so the chip's status length must match the
// loader about to be used. The helpers below set it when they build a loader; a test that returns
// to an earlier loader has to set it again. Replies come at once on a fake clock, so the limits
// are compared as recorded numbers and are not waited for.
struct FlashFixture : ::testing::Test {
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    FakeChip chip{*port, 4};
    platform::FakeClock clock;
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};

    void SetUp() override { ESP32S2ROM::_forget_usb_answer_for_testing(); }
    void TearDown() override { ESP32S2ROM::_forget_usb_answer_for_testing(); }

    // Sets the chip to four status bytes, the length used by the ESP32-type ROMs. The ESP8266 ROM
    // uses two, so a test that builds one here must correct the length before it sends a command.
    template <typename Rom>
    std::unique_ptr<Rom> rom() {
        chip.status_length = 4;
        return std::make_unique<Rom>(port, ESP_ROM_BAUD, false, clock);
    }
    // Builds the stub loader straight from a ROM loader, without an upload, so the request log
    // stays empty. The ROM loader is destroyed on return; the stub has to take over what it needs
    // and must not refer back to it.
    template <typename Stub, typename Rom>
    std::unique_ptr<Stub> stub() {
        Rom rom_loader(port, ESP_ROM_BAUD, false, clock);
        chip.status_length = 2;
        return std::make_unique<Stub>(rom_loader);
    }
    // Needs at least one request: back() on an empty list is undefined. Compare the size first
    // where a command might send nothing.
    const Request& last() const { return chip.requests.back(); }
};

TEST_F(FlashFixture, FlashBeginBlockCountsAndEraseTime) {
    auto esp = rom<ESP32ROM>();
    // The ROM takes 0x400 bytes per block: 0x2001 bytes fill 8 blocks and leave one byte over,
    // hence 9.
    EXPECT_EQ(esp->flash_begin(0x2001, 0x10000), 9u);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_BEGIN);
    // Four little-endian words: erase size 0x2001, 9 blocks, block size 0x400, offset 0x10000.
    // This ROM gets no fifth word.
    EXPECT_EQ(last().data, (Bytes{0x01, 0x20, 0, 0, 9, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(sink->text(), "Took 0.00s to erase flash block\n");

    sink->clear();
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    // With the stub's 0x4000-byte blocks the same data fits into one. No erase time is printed for
    // the stub.
    EXPECT_EQ(s->flash_begin(0x2001, 0x10000), 1u);
    EXPECT_EQ(last().word(2), 0x4000u);
    EXPECT_EQ(sink->text(), "");
    // Back to the ROM loader built earlier, so the replies must carry four status bytes again.
    chip.status_length = 4;
    esp->flash_begin(0, 0);  // no blocks announced: no erase time either
    EXPECT_EQ(sink->text(), "");
}

TEST_F(FlashFixture, RomFlashBeginTimeoutScalesWithSize) {
    auto esp = rom<ESP32ROM>();
    esp->flash_begin(4194304, 0);
    // The ROM erases 64 blocks of 64 KiB before it answers: 128 s at the datasheet maximum,
    // beyond 30 s per 1,000,000 bytes (125.8 s).
    EXPECT_DOUBLE_EQ(*port->read_timeouts.back(), 64 * 2.0 * 1.1 + DEFAULT_TIMEOUT);
    // 0x100 bytes still cost the erase of one whole 4 KiB sector, 0.4 s at the worst.
    esp->flash_begin(0x100, 0x1000);
    EXPECT_DOUBLE_EQ(*port->read_timeouts.back(), 0.4 * 1.1 + DEFAULT_TIMEOUT);
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    // The same 4 MiB through the stub gets the default limit alone, so its begin command is not
    // expected to wait for the erase.
    s->flash_begin(4194304, 0);
    EXPECT_DOUBLE_EQ(*port->read_timeouts.back(), DEFAULT_TIMEOUT);
}

// Some ROMs take a fifth word in the begin commands that says whether the data is to be encrypted.
// A body of the wrong length would not match what the chip expects, so both begin commands are
// checked for each kind of loader.
TEST_F(FlashFixture, FlashBeginBodyLengthByFamily) {
    struct Case {
        const char* name;
        std::unique_ptr<ESPLoader> loader;
        unsigned status;
        size_t body;
    };
    // The pointer carries only a type into the generic lambda. It is null and is not dereferenced.
    auto make = [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return std::unique_ptr<ESPLoader>(std::make_unique<T>(port, ESP_ROM_BAUD, false, clock));
    };
    std::vector<Case> cases;
    cases.push_back({"ESP32-S2 ROM", make((ESP32S2ROM*)nullptr), 4, 20});
    cases.push_back({"ESP32-S3 beta 2 ROM", make((ESP32S3BETA2ROM*)nullptr), 4, 20});
    cases.push_back({"ESP32-C3 ROM", make((ESP32C3ROM*)nullptr), 4, 20});
    cases.push_back({"ESP32 ROM", make((ESP32ROM*)nullptr), 4, 16});
    cases.push_back({"ESP8266 ROM", make((ESP8266ROM*)nullptr), 2, 16});
    ESP32S2ROM s2(port, ESP_ROM_BAUD, false, clock);
    cases.push_back({"ESP32-S2 stub", std::make_unique<ESP32S2StubLoader>(s2), 2, 16});
    ESP32C3ROM c3(port, ESP_ROM_BAUD, false, clock);
    cases.push_back({"ESP32-C3 stub", std::make_unique<ESP32C3StubLoader>(c3), 2, 16});
    ESP8266ROM e8266(port, ESP_ROM_BAUD, false, clock);
    cases.push_back({"ESP8266 stub", std::make_unique<ESP8266StubLoader>(e8266), 2, 16});
    chip.registers[ESP32S2ROM::UARTDEV_BUF_NO] = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loaders were all built beforehand and share one chip, so the status length is
        // switched for each row.
        chip.status_length = c.status;
        c.loader->flash_begin(0x1000, 0x1000, true);
        EXPECT_EQ(last().data.size(), c.body);
        if (c.body == 20) {
            // flash_begin() was called with encryption on, so the extra word is 1. The compressed
            // begin below is given no such flag and must send 0.
            EXPECT_EQ(last().word(4), 1u);
        }
        // The conversion to std::string makes this a comparison of text; two const char* would be
        // compared by address.
        if (c.name == std::string("ESP8266 ROM")) continue;  // no compressed writes
        c.loader->flash_defl_begin(0x1000, 0x100, 0x1000);
        EXPECT_EQ(last().data.size(), c.body);
        if (c.body == 20) {
            EXPECT_EQ(last().word(4), 0u);
        }
    }
}

TEST_F(FlashFixture, CompressedBeginSizes) {
    auto esp = rom<ESP32ROM>();
    // Blocks are counted on the compressed size: 0x900 / 0x400 = 2.25, so 3 blocks.
    EXPECT_EQ(esp->flash_defl_begin(0x2001, 0x900, 0), 3u);
    // The ROM is given the uncompressed size rounded up to whole blocks: 0x2001 needs 9 blocks of
    // 0x400, which is 0x2400. The stub below gets the exact 0x2001.
    EXPECT_EQ(last().word(0), 0x2400u);
    EXPECT_EQ(last().word(1), 3u);
    EXPECT_EQ(sink->text(), "Compressed 8193 bytes to 2304...\nTook 0.00s to erase flash block\n");
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    EXPECT_EQ(s->flash_defl_begin(0x2001, 0x900, 0), 1u);
    EXPECT_EQ(last().word(0), 0x2001u);
}

TEST_F(FlashFixture, CompressedFinish) {
    auto esp = rom<ESP32ROM>();
    // Finishing without a reboot sends nothing to the ROM, while the stub below does get the
    // command.
    esp->flash_defl_finish(false);
    EXPECT_TRUE(chip.requests.empty());
    esp->flash_defl_finish(true);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_DEFL_END);
    // The word is the reverse of the argument: 0 asks for the reboot, 1 asks to stay.
    EXPECT_EQ(last().data, (Bytes{0, 0, 0, 0}));
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    s->flash_defl_finish(false);
    EXPECT_EQ(last().data, (Bytes{1, 0, 0, 0}));
}

TEST_F(FlashFixture, DataBlocksCarryChecksumAndSequence) {
    auto esp = rom<ESP32ROM>();
    Bytes data{'a', 'b', 'c'};
    esp->flash_block(data, 7);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_DATA);
    // The checksum is an XOR over the data that starts from 0xEF: 'a' ^ 'b' ^ 'c' is 0x60, and
    // 0xEF ^ 0x60 is 0x8F. The length and sequence words in front of the data are not included.
    EXPECT_EQ(last().chk, 0x8Fu);
    EXPECT_EQ(last().word(0), 3u);
    EXPECT_EQ(last().word(1), 7u);
    // Status 1 marks a failure. The error text must carry the raw status bytes and the caller's
    // sequence number, so that a failed block can be located.
    chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
        return std::vector<Bytes>{response_packet(r.op, 0, Bytes{1, 7, 0, 0})};
    };
    EXPECT_EQ(error_text([&] { esp->flash_block(data, 3); }),
              "Failed to write to target Flash after seq 3 (result was 01070000)");
    EXPECT_EQ(error_text([&] { esp->flash_defl_block(data, 4); }),
              "Failed to write compressed data to flash after seq 4 (result was 01070000)");
}

// Where encryption is announced in the begin command, the ESP32-S2 and ESP32-C3 ROMs then take
// ordinary data blocks. The ESP32-S3 beta 2 ROM has the longer begin body as well but still uses
// the separate encrypted-data command, so the one cannot be derived from the other. For the
// ESP32-S2 the answer also changes between ROM and stub.
TEST_F(FlashFixture, EncryptedBlocksByFamily) {
    rom<ESP32S2ROM>()->flash_encrypt_block(Bytes(4, 0), 0);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_DATA);
    rom<ESP32C3ROM>()->flash_encrypt_block(Bytes(4, 0), 0);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_DATA);
    rom<ESP32S3BETA2ROM>()->flash_encrypt_block(Bytes(4, 0), 0);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_ENCRYPT_DATA);
    rom<ESP32ROM>()->flash_encrypt_block(Bytes(4, 0), 0);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_ENCRYPT_DATA);
    chip.registers[ESP32S2ROM::UARTDEV_BUF_NO] = 0;
    stub<ESP32S2StubLoader, ESP32S2ROM>()->flash_encrypt_block(Bytes(4, 0), 0);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_ENCRYPT_DATA);
}

TEST_F(FlashFixture, Md5Replies) {
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    // The zeros in the middle show that each byte becomes two digits; a conversion that dropped
    // leading zeros would give a shorter text.
    Bytes digest(16, 0x00);
    digest[0] = 0xD4;
    digest[15] = 0x7E;
    Bytes reply = digest;
    // The lambda holds the reply and the chip by reference, so the later changes to the reply and
    // the status length take effect without a new handler. The status bytes must be cut off before
    // the digest length is judged.
    chip.handler = [&](const Request& r) -> std::optional<std::vector<Bytes>> {
        Bytes body = reply;
        body.insert(body.end(), chip.status_length, 0);
        return std::vector<Bytes>{response_packet(r.op, 0, body)};
    };
    EXPECT_EQ(s->flash_md5sum(0x1000, 100), "d400000000000000000000000000007e");
    EXPECT_EQ(last().data, (Bytes{0, 0x10, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    auto esp = rom<ESP32ROM>();
    // The ROM sends 32 characters of finished hex text, which is passed on unchanged, upper case
    // included. The stub sends 16 raw bytes, which become lower-case hex.
    std::string text = "0123456789ABCDEF0123456789abcdef";
    reply.assign(text.begin(), text.end());
    EXPECT_EQ(esp->flash_md5sum(0, 16), text);

    // Two bytes are neither of the accepted lengths, 16 and 32. The message shows them as a byte
    // literal: printable 0x41 as A, 0x01 as an escape.
    reply = {0x41, 0x01};
    EXPECT_EQ(error_text([&] { esp->flash_md5sum(0, 16); }), "MD5Sum command returned unexpected result: b'A\\x01'");
    reply.clear();
    EXPECT_EQ(error_text([&] { esp->flash_md5sum(0, 16); }), "MD5Sum command returned unexpected result: b''");
}

TEST_F(FlashFixture, EraseCommands) {
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    EXPECT_EQ(error_text([&] { s->erase_region(0x800, 0x1000); }), "Offset to erase from must be a multiple of 4096");
    EXPECT_EQ(error_text([&] { s->erase_region(0x1000, 0x1800); }), "Size of data to erase must be a multiple of 4096");
    // Both alignment checks come before the command is sent, so a refused erase leaves the chip
    // untouched.
    EXPECT_TRUE(chip.requests.empty());
    s->erase_region(0x1000, 0x2000);
    EXPECT_EQ(last().op, ESPLoader::ESP_ERASE_REGION);
    EXPECT_EQ(last().data, (Bytes{0, 0x10, 0, 0, 0, 0x20, 0, 0}));
    s->erase_flash();
    EXPECT_EQ(last().op, ESPLoader::ESP_ERASE_FLASH);
    // Of a flash of unknown size: as large as 24-bit addressing reaches, 16 MB, whose chip
    // erase may take 200 s.
    EXPECT_DOUBLE_EQ(port->read_timeouts.back().value_or(0), 200 * 1.1 + DEFAULT_TIMEOUT);
    // Besides sending the parameters, this makes the loader remember the flash size, which the
    // next whole-chip erase uses to choose its limit.
    s->flash_set_parameters(4u << 20);
    s->erase_flash();
    EXPECT_EQ(port->read_timeouts.back(), CHIP_ERASE_TIMEOUT);  // 50 s at the worst: the fixed limit
}

// Erase time limits: the datasheet maximums of the work (4 KiB sectors 0.4 s, 64 KiB blocks
// 2 s) with a tenth and the default time-out added, never below 30 s per 1,000,000 bytes.
TEST_F(FlashFixture, EraseTimeLimitsFollowTheDatasheetMaximums) {
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    // The third row runs from 0x1000 to 0x21000: 15 sectors up to 0x10000, one 64 KiB block up to
    // 0x20000 and one last sector. That is 16 x 0.44 + 2.2 + 3 = 12.24 s. Treating it as two plain
    // blocks would give only 7.4 s, too short for an unaligned start.
    struct Case {
        uint32_t offset, size;
        double limit;
    } cases[] = {
        {0x1000, 0x2000, 2 * 0.4 * 1.1 + 3},                      // two sectors: the default is the floor
        {0x100000, 0x100000, 16 * 2.0 * 1.1 + 3},                 // 16 blocks: beyond 30 s per MB
        {0x1000, 0x20000, (15 + 1) * 0.4 * 1.1 + 1 * 2.0 * 1.1 + 3},  // sectors up to the block, one block, one sector
        {0, 0x1000000, 256 * 2.0 * 1.1 + 3},                      // a whole 16 MB part
        {0x3000, 0x4000, std::max(3.0, 4 * 0.4 * 1.1 + 3)},
    };
    for (const Case& c : cases) {
        s->erase_region(c.offset, c.size);
        // The larger of the two limits applies. For the 1 MiB row, 38.2 s by the datasheet stand
        // against about 31.5 s by size.
        EXPECT_NEAR(port->read_timeouts.back().value_or(0), std::max(c.limit, timeout_per_mb(30, c.size)), 1e-9)
            << std::hex << c.offset << "+" << c.size;
        EXPECT_LE(port->read_timeouts.back().value_or(0), MAX_TIMEOUT);
    }
    // The largest work one command may ask of the flash fits the command layer's cap.
    EXPECT_LE(flash_time_limit(flash_write_worst(16u << 20)), MAX_TIMEOUT);
}

// A stub that streams `packets` after the read command and then `digest`; records acks.
struct ReadBack {
    std::vector<Bytes> packets;
    Bytes digest;
    std::vector<uint32_t> acks;
};

// Wraps the write hook already on the port, so ordinary commands still reach the fake chip while
// acknowledgements are handled here. The chip, the port and the record are captured by reference
// and must outlive the hook.
void serve_read_back(FakeChip& chip, FakePort& port, ReadBack& rb) {
    auto inner = port.on_write;
    port.on_write = [&chip, &port, &rb, inner](const Bytes& frame) {
        Bytes packet = slip_decode(frame);
        // Length tells the two apart: a command packet has an eight-byte header and so is longer
        // than the four bytes of an acknowledgement.
        if (packet.size() == 4) {  // an acknowledgement
            rb.acks.push_back(packet[0] | packet[1] << 8 | packet[2] << 16 | packet[3] << 24);
            // After the push, the number of acknowledgements is the index of the next packet. With
            // three packets, the first two release packets 1 and 2, and the third releases the
            // digest.
            if (rb.acks.size() < rb.packets.size()) port.queue_frame(rb.packets[rb.acks.size()]);
            else port.queue_frame(rb.digest);
            return;
        }
        // The chip must handle the frame first, since the next line looks at the request it has
        // just recorded.
        inner(frame);
        if (chip.requests.back().op == ESPLoader::ESP_READ_FLASH && !rb.packets.empty()) {
            port.queue_frame(rb.packets[0]);
        }
    };
}

TEST_F(FlashFixture, ReadBackStreamAcknowledgesEveryPacket) {
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    Bytes flash(0x2800);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 7);
    ReadBack rb;
    rb.packets = {Bytes(flash.begin(), flash.begin() + 0x1000), Bytes(flash.begin() + 0x1000, flash.begin() + 0x2000),
                  Bytes(flash.begin() + 0x2000, flash.end())};
    auto md5 = platform::md5(flash);
    rb.digest.assign(md5.begin(), md5.end());
    serve_read_back(chip, *port, rb);
    std::vector<std::pair<size_t, size_t>> progress;
    Bytes data = s->read_flash(0x10000, 0x2800, [&](size_t done, size_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(data, flash);
    // Each acknowledgement is the running total received so far, not the size of the packet.
    EXPECT_EQ(rb.acks, (std::vector<uint32_t>{0x1000, 0x2000, 0x2800}));
    // Offset 0x10000, length 0x2800, packet size 0x1000, and 64 as the fourth word.
    EXPECT_EQ(chip.requests_with(ESPLoader::ESP_READ_FLASH)[0].data,
              (Bytes{0, 0, 1, 0, 0, 0x28, 0, 0, 0, 0x10, 0, 0, 64, 0, 0, 0}));
    // The final total is reported twice: once with the last packet and once more when the read is
    // complete. Progress callbacks must tolerate the repeat.
    EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{
                            {0x1000, 0x2800}, {0x2000, 0x2800}, {0x2800, 0x2800}, {0x2800, 0x2800}}));
    EXPECT_EQ(port->read_timeouts.back(), ESPLoader::STANDALONE_READ_TIMEOUT);
}

TEST_F(FlashFixture, ReadBackFailures) {
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    Bytes good(0x1000, 0x5A);
    auto md5 = platform::md5(good);
    Bytes digest(md5.begin(), md5.end());

    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        Bytes digest;
        uint32_t length;
        std::string message;
    };
    Bytes wrong_digest = digest;
    // One flipped byte is enough for a mismatch. In the message, "expected" is the digest the chip
    // sent and "got" is the one computed from the received data.
    wrong_digest[0] ^= 0xFF;
    // In the first row a packet of 0x200 bytes arrives while 0x2000 are still due, so it cannot be
    // a short final packet. In the second, 0x1000 bytes arrive for a read of 0x800.
    const Case cases[] = {
        {"short packet", {Bytes(0x200, 0)}, digest, 0x2000, "Corrupt data, expected 0x1000 bytes but received 0x200 bytes"},
        {"too much", {Bytes(0x1000, 0)}, digest, 0x800, "Read more than expected"},
        {"no digest", {good}, Bytes{0xAB, 0xCD}, 0x1000, "Expected digest, got: ABCD"},
        {"digest mismatch", {good}, wrong_digest, 0x1000,
         "Digest mismatch: expected " + platform::to_hex(wrong_digest, true) + ", got " + platform::to_hex(digest, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A read that ended in an error can leave frames in the queue, which the next case would
        // take for its own.
        port->incoming.clear();
        ReadBack rb{c.packets, c.digest, {}};
        // A new chip puts its own write hook on the port. Otherwise the helper would wrap the hook
        // of the previous case, whose record no longer exists.
        FakeChip fresh(*port, 2);
        serve_read_back(fresh, *port, rb);
        EXPECT_EQ(error_text([&] { s->read_flash(0, c.length); }), c.message);
    }
}

// A loader that is not a stub has no streaming read and falls back to the slow one, which the base
// class does not support.
TEST_F(FlashFixture, RomReadFlashUsesSlowRead) {
    ESPLoader base(port, ESP_ROM_BAUD, false, clock);
    EXPECT_EQ(error_text([&] { base.read_flash(0, 16); }),
              "Espressif device ROM does not support function read_flash_slow.");
}

TEST_F(FlashFixture, CrystalFrequencyEstimates) {
    struct Case {
        uint32_t divider;
        bool esp8266;
        unsigned expected;
        std::string output;
    };
    // The estimate is baud rate x divider. 115200 x 347 gives 39.97 MHz, taken as 40. For the
    // ESP8266 the product is halved: 115200 x 451 / 2 gives 25.98, taken as 26. 115200 x 300 gives
    // 34.56, which still counts as 40 but is far enough off to print the warning.
    const Case cases[] = {
        {347, false, 40, ""},
        {451, true, 26, ""},
        {300, false, 40,
         "WARNING: Detected crystal freq 34.56MHz is quite different to normalized freq 40MHz. Unsupported crystal in "
         "use?\n"},
    };
    for (const auto& c : cases) {
        sink->clear();
        std::unique_ptr<ESPLoader> esp;
        if (c.esp8266) {
            esp = rom<ESP8266ROM>();
            chip.status_length = 2;
        } else {
            esp = rom<ESP32ROM>();
        }
        // The upper 12 bits are filled with ones to show that only the low 20 bits are used as the
        // divider.
        chip.registers[esp->constants().UART_CLKDIV_REG] = c.divider | 0xFFF00000;
        EXPECT_EQ(esp->get_crystal_freq(), c.expected);
        EXPECT_EQ(sink->text(), c.output);
    }
}

TEST_F(FlashFixture, ChangeBaud) {
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    s->change_baud(921600);
    auto sent = chip.requests_with(ESPLoader::ESP_CHANGE_BAUDRATE);
    ASSERT_EQ(sent.size(), 1u);
    // The stub is told the new rate and the current one: 921600 is 0x0E1000 and 115200 is 0x1C200.
    // The ROM gets 0 as the second word.
    EXPECT_EQ(sent[0].data, (Bytes{0x00, 0x10, 0x0E, 0x00, 0x00, 0xC2, 0x01, 0x00}));
    EXPECT_EQ(port->baud, 921600u);
    // The input is emptied last, after the 0.05 s pause, so stray bytes from the switch are not
    // read as part of the next reply.
    EXPECT_EQ(port->events.back(), "flush_in");
    EXPECT_NEAR(clock.slept(), 0.05, 1e-12);
    EXPECT_EQ(sink->text(), "Changing baud rate to 921600\nChanged.\n");

    auto esp = rom<ESP32ROM>();
    esp->change_baud(460800);
    EXPECT_EQ(last().word(1), 0u);

    port->refuse_baud = true;
    EXPECT_EQ(error_text([&] { esp->change_baud(3000000); }),
              "Failed to set baud rate 3000000. The driver may not support this rate.");
}

TEST_F(FlashFixture, SoftReset) {
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    EXPECT_EQ(error_text([&] { s->soft_reset(false); }), "Soft resetting is currently only supported on ESP8266");
    auto esp = rom<ESP32ROM>();
    esp->soft_reset(true);
    // Neither the refused stub call nor the ROM call that stays in the bootloader may send
    // anything.
    EXPECT_TRUE(chip.requests.empty());
    esp->soft_reset(false);
    // The ROM has no reset command here, so an empty begin followed by an end takes its place. The
    // end word is 1, unlike in run(true), which sends 0.
    ASSERT_EQ(chip.requests.size(), 2u);
    EXPECT_EQ(chip.requests[0].op, ESPLoader::ESP_FLASH_BEGIN);
    EXPECT_EQ(chip.requests[0].word(0), 0u);
    EXPECT_EQ(chip.requests[1].op, ESPLoader::ESP_FLASH_END);
    EXPECT_EQ(chip.requests[1].word(0), 1u);

    auto s8266 = stub<ESP8266StubLoader, ESP8266ROM>();
    int reads = port->read_calls;
    s8266->soft_reset(false);
    EXPECT_EQ(last().op, ESPLoader::ESP_RUN_USER_CODE);
    EXPECT_TRUE(last().data.empty());
    // The run command is sent without waiting for a reply, since the chip leaves the loader. An
    // attempt to read would show up as a higher call count.
    EXPECT_EQ(port->read_calls, reads);
    s8266->soft_reset(true);
    EXPECT_EQ(last().op, ESPLoader::ESP_FLASH_END);
    EXPECT_EQ(last().word(0), 0u);
}

TEST_F(FlashFixture, HardResetPulsesRts) {
    auto esp = rom<ESP32ROM>();
    esp->hard_reset();
    // RTS is held for 0.1 s and then released. The DTR level is written again after each change of
    // RTS, as in the reset made by connect().
    EXPECT_EQ(port->modem_events(), (std::vector<std::string>{"RTS=1", "DTR=0", "RTS=0", "DTR=0"}));
    EXPECT_NEAR(clock.slept(), 0.1, 1e-12);
}

TEST_F(FlashFixture, SpiAttachAndParameters) {
    auto esp = rom<ESP32ROM>();
    esp->flash_spi_attach(1);
    // The ROM expects a second word after the attach argument; the stub takes the first word
    // alone.
    EXPECT_EQ(last().data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    esp->flash_set_parameters(4 * 1024 * 1024);
    EXPECT_EQ(last().op, ESPLoader::ESP_SPI_SET_PARAMS);
    EXPECT_EQ(last().data.size(), 24u);
    EXPECT_EQ(last().word(1), 4u * 1024 * 1024);
    EXPECT_EQ(last().word(2), 0x10000u);
    EXPECT_EQ(last().word(5), 0xFFFFu);
    auto s = stub<ESP32StubLoader, ESP32ROM>();
    s->flash_spi_attach(0);
    EXPECT_EQ(last().data, (Bytes{0, 0, 0, 0}));
}

TEST_F(FlashFixture, SecurityInfo) {
    auto esp = rom<ESP32S2ROM>();
    // Twelve bytes: four for the little-endian flags (5), one for the counter (3) and seven key
    // purposes.
    Bytes reply{0x05, 0x00, 0x00, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7};
    chip.handler = [&](const Request& r) -> std::optional<std::vector<Bytes>> {
        Bytes body = reply;
        body.insert(body.end(), 4, 0);
        return std::vector<Bytes>{response_packet(r.op, 0, body)};
    };
    SecurityInfo info = esp->get_security_info();
    EXPECT_EQ(info.flags, 5u);
    EXPECT_EQ(info.flash_crypt_cnt, 3);
    EXPECT_EQ(info.key_purposes, (std::array<uint8_t, 7>{1, 2, 3, 4, 5, 6, 7}));
    // The handler refers to this variable, so only the four status bytes remain. They must not be
    // counted as data, hence "got 0".
    reply.clear();
    EXPECT_EQ(error_text([&] { esp->get_security_info(); }),
              "Failed to get security info: expected 12 bytes of reply data, got 0");
}

TEST_F(FlashFixture, RunLeavesTheBootloader) {
    auto esp = rom<ESP32ROM>();
    esp->run(true);
    ASSERT_EQ(chip.requests.size(), 2u);
    // The end word is the reverse of the reboot argument, so true is sent as 0.
    EXPECT_EQ(chip.requests[1].word(0), 0u);
}

}  // namespace
