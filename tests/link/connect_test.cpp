// Register access, reset and sync, connect with its family check, and chip detection.
#include <gtest/gtest.h>

#include "brennix/families/registry.hpp"
#include "brennix/families/stub_loaders.hpp"
#include "platform/output.hpp"
#include "tests/support/fake_port.hpp"

using namespace brennix;
using testing_support::Bytes;
using testing_support::FakeChip;
using testing_support::FakePort;
using testing_support::error_text;
using testing_support::Request;
using testing_support::response_packet;

namespace {

// Runs the loader's connection code against a scripted serial port, with no hardware and no real
// waiting. A fake chip on the shared port answers requests from its register table. A test fills
// the table, silences the sync or installs a handler before it calls connect() or detect_chip(),
// then compares the requests sent, the modem line changes, the time slept and the printed text. A
// handler that returns nullopt leaves the request to the chip's ordinary answer, while an empty
// list means that no reply comes.
struct ConnectFixture : ::testing::Test {
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    FakeChip chip{*port, 4};
    platform::FakeClock clock;
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};

    // The USB answer is cleared through a static call because it belongs to the class and outlives
    // a single loader. Left over from one test, it would change which registers the next one
    // reads, so it is dropped on both sides.
    void SetUp() override { ESP32S2ROM::_forget_usb_answer_for_testing(); }
    void TearDown() override { ESP32S2ROM::_forget_usb_answer_for_testing(); }
};

TEST_F(ConnectFixture, SilentChipPrintsAllProgressGroupsAndFails) {
    chip.answer_sync = false;
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    std::string message = error_text([&] { esp.connect(); });
    EXPECT_EQ(message, "Failed to connect to ESP32: Timed out waiting for packet header");
    std::string groups;
    // One attempt is two resets of different length with five sync tries after each. Dots count
    // the failures after the first reset, underscores those after the second.
    for (int i = 0; i < 7; ++i) groups += "....._____";
    EXPECT_EQ(sink->text(), "Connecting..." + groups + "\n");
    // 7 attempts x 2 resets x 5 tries = 70, one request for each progress character.
    EXPECT_EQ(chip.requests_with(ESPLoader::ESP_SYNC).size(), 70u);
    // 14 resets of RTS high/low.
    int rts_high = 0;
    for (const auto& e : port->modem_events()) rts_high += e == "RTS=1";
    EXPECT_EQ(rts_high, 14);
    // Per attempt pair: 0.15 + 1.75 s of reset waits, 10 pauses of 0.05 s.
    EXPECT_NEAR(clock.slept(), 7 * (0.15 + 1.75 + 10 * 0.05), 1e-9);
}

TEST_F(ConnectFixture, ResetSequenceOnTheModemLines) {
    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0x00F01D83;
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect();
    // Each RTS change is followed by a write of the DTR level already in force: DTR=0 again after
    // RTS=1, DTR=1 again after RTS=0. The repeats look redundant but belong to the expected
    // sequence.
    EXPECT_EQ(port->modem_events(),
              (std::vector<std::string>{"DTR=0", "RTS=1", "DTR=0", "DTR=1", "RTS=0", "DTR=1", "DTR=0"}));
    // The first sync succeeds, so only the shorter reset wait is spent and no 0.05 s pause is
    // added.
    EXPECT_NEAR(clock.slept(), 0.15, 1e-9);
    EXPECT_EQ(sink->text(), "Connecting...\n");
    // Sync body: 07 07 12 20 and 32 bytes of 0x55, with a 0.1 s read limit.
    auto syncs = chip.requests_with(ESPLoader::ESP_SYNC);
    ASSERT_EQ(syncs.size(), 1u);
    Bytes expected{0x07, 0x07, 0x12, 0x20};
    expected.insert(expected.end(), 32, 0x55);
    EXPECT_EQ(syncs[0].data, expected);
    EXPECT_EQ(port->read_timeouts.front(), SYNC_TIMEOUT);
}

TEST_F(ConnectFixture, LateSyncAnswerPrintsOneDotPerFailedTry) {
    int syncs = 0;
    chip.handler = [&](const Request& r) -> std::optional<std::vector<Bytes>> {
        // The op test comes first, so the counter moves on sync requests only. Tries 1 and 2 get
        // silence; the third falls through to the chip's normal answer.
        if (r.op == ESPLoader::ESP_SYNC && ++syncs < 3) return std::vector<Bytes>{};
        return std::nullopt;
    };
    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0x00F01D83;
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect();
    // Three dots belong to the word "Connecting..." and two are the failed tries.
    EXPECT_EQ(sink->text(), "Connecting.....\n");
}

TEST_F(ConnectFixture, NoResetNoSyncSendsOnlyTheDetectionRead) {
    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0x00F01D83;
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect("no_reset_no_sync");
    // The family check still needs its one register read, even when reset and sync are both
    // skipped.
    ASSERT_EQ(chip.requests.size(), 1u);
    EXPECT_EQ(chip.reads(), std::vector<uint32_t>{CHIP_DETECT_MAGIC_REG_ADDR});
    EXPECT_TRUE(port->modem_events().empty());
}

TEST_F(ConnectFixture, NoResetSyncsWithoutTouchingTheLines) {
    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0x00F01D83;
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect("no_reset");
    EXPECT_TRUE(port->modem_events().empty());
    EXPECT_EQ(chip.requests_with(ESPLoader::ESP_SYNC).size(), 1u);
}

TEST_F(ConnectFixture, UnlimitedAttemptsKeepTrying) {
    int syncs = 0;
    chip.handler = [&](const Request& r) -> std::optional<std::vector<Bytes>> {
        if (r.op == ESPLoader::ESP_SYNC && ++syncs < 200) return std::vector<Bytes>{};
        return std::nullopt;
    };
    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0x00F01D83;
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // An attempt count of 0 means no limit. The default of 7 would give up after 70 syncs, so an
    // answer that comes only at the 200th proves that the limit is off.
    esp.connect("default_reset", 0);
    EXPECT_EQ(syncs, 200);
}

TEST_F(ConnectFixture, FamilyCheck) {
    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0xFFF0C101;
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // A magic value known to belong to another family is an error, whereas an unknown value below
    // only prints a warning and lets connect() finish.
    EXPECT_EQ(error_text([&] { esp.connect(); }), "This chip is ESP8266 not ESP32. Wrong --chip argument?");

    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0x12345678;
    sink->clear();
    esp.connect();
    EXPECT_EQ(sink->text(),
              "Connecting...\nWARNING: This chip doesn't appear to be a ESP32 (chip magic value 0x12345678). "
              "Probably it is unsupported by this version of brennix.\n");
}

TEST_F(ConnectFixture, RefusedDetectionReadMeansSecureDownloadMode) {
    chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
        // The read is refused with status 1 and reason 5. connect() must take this as a finding,
        // not as a failure: it returns normally and sets the flag.
        if (r.op == ESPLoader::ESP_READ_REG) return std::vector<Bytes>{response_packet(0x05, 0, Bytes{1, 5, 0, 0})};
        return std::nullopt;
    };
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect();
    EXPECT_TRUE(esp.secure_download_mode);
}

TEST_F(ConnectFixture, DetectChipReturnsFamilyLoaderOnSamePort) {
    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0x000007C6;
    auto esp = ESPLoader::detect_chip(port, ESP_ROM_BAUD, "default_reset", false, 7, clock);
    // The magic value alone picks the class. The returned loader is a new object that shares the
    // caller's port, so no second connect is needed.
    ASSERT_NE(dynamic_cast<ESP32S2ROM*>(esp.get()), nullptr);
    EXPECT_EQ(esp->_port, port);
    EXPECT_EQ(sink->text(), "Connecting...\nDetecting chip type... ESP32-S2\n");
    // _post_connect asked the USB question (UART console: keeps the 0x1800 block).
    EXPECT_EQ(chip.reads().back(), ESP32S2ROM::UARTDEV_BUF_NO);
    EXPECT_EQ(esp->ESP_RAM_BLOCK, 0x1800u);
}

TEST_F(ConnectFixture, DetectChipFailures) {
    chip.registers[CHIP_DETECT_MAGIC_REG_ADDR] = 0x12345678;
    EXPECT_EQ(error_text([&] { ESPLoader::detect_chip(port, ESP_ROM_BAUD, "default_reset", false, 7, clock); }),
              "Unexpected CHIP magic value 0x12345678. Failed to autodetect chip type.");
    // Without a result the line ends right after the dots, with no trailing space. This is checked
    // before the later calls add to the same sink.
    EXPECT_EQ(sink->text(), "Connecting...\nDetecting chip type...\n");

    chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
        if (r.op == ESPLoader::ESP_READ_REG) return std::vector<Bytes>{response_packet(0x05, 0, Bytes{1, 5, 0, 0})};
        return std::nullopt;
    };
    EXPECT_EQ(error_text([&] { ESPLoader::detect_chip(port, ESP_ROM_BAUD, "default_reset", false, 7, clock); }),
              "Unsupported Command Error received. Probably this means Secure Download Mode is enabled, "
              "autodetection will not work. Need to manually specify the chip.");

    // The handler above is still installed, but it returns nullopt for a sync, so the silence set
    // here takes effect. The message names a generic device because no family is known yet.
    chip.answer_sync = false;
    EXPECT_EQ(error_text([&] { ESPLoader::detect_chip(port, ESP_ROM_BAUD, "default_reset", false, 1, clock); }),
              "Failed to connect to Espressif device: Timed out waiting for packet header");
}

TEST_F(ConnectFixture, RegisterReadFailureCarriesTheBody) {
    chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
        return std::vector<Bytes>{response_packet(r.op, 0, Bytes{1, 2, 0, 0})};
    };
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    EXPECT_EQ(error_text([&] { esp.read_reg(0x3FF5A004); }),
              "Failed to read register address 3ff5a004 (result was 01020000)");
    // A reply with no body has not even status bytes to judge. It must raise an error rather than
    // count as success.
    chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
        return std::vector<Bytes>{response_packet(r.op, 0, Bytes{})};
    };
    EXPECT_THROW(esp.read_reg(0), FatalError);
}

TEST_F(ConnectFixture, WriteRegBodies) {
    ESP32C3ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.write_reg(0x1000, 0xAB);
    esp.write_reg(0x1000, 0xAB, 0xFF, 5, 100);
    auto writes = chip.requests_with(ESPLoader::ESP_WRITE_REG);
    ASSERT_EQ(writes.size(), 2u);
    // One write is four words: address, value, mask and delay. The mask defaults to all ones, so
    // the whole register is replaced.
    EXPECT_EQ(writes[0].data.size(), 16u);
    EXPECT_EQ(writes[0].word(2), 0xFFFFFFFFu);
    // A delay after the write is sent as a second four-word entry in the same command. Its mask of
    // 0 changes no bits of the date register, so only its delay of 100 has an effect.
    EXPECT_EQ(writes[1].data.size(), 32u);
    EXPECT_EQ(writes[1].word(3), 5u);
    EXPECT_EQ(writes[1].word(4), 0x6000007Cu);  // the family's UART date register
    EXPECT_EQ(writes[1].word(5), 0u);
    EXPECT_EQ(writes[1].word(6), 0u);
    EXPECT_EQ(writes[1].word(7), 100u);
}

TEST_F(ConnectFixture, UpdateRegReplacesOnlyTheMaskedBits) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    chip.registers[0x2000] = 0xFFFFFFFF;
    // The value is given unshifted. Mask 0xF00 starts at bit 8, so 5 becomes 0x500; 0xFFFFFFFF
    // with the field cleared is 0xFFFFF0FF, and the two together give 0xFFFFF5FF.
    EXPECT_EQ(esp.update_reg(0x2000, 0x00000F00, 5), 0xFFFFF5FFu);
    // 0x15 shifts to 0x1500, and the mask cuts it back to 0x500. Bits that do not fit the field
    // must not spill into its neighbours.
    EXPECT_EQ(esp.update_reg(0x2000, 0x00000F00, 0x15), 0xFFFFF5FFu);
    EXPECT_EQ(chip.reg_writes().back(), std::make_pair(0x2000u, 0xFFFFF5FFu));
    EXPECT_EQ(ESPLoader::_mask_to_shift(0x00000F00), 8u);
    EXPECT_EQ(ESPLoader::_mask_to_shift(0x1), 0u);
}

TEST_F(ConnectFixture, SerialFailureEndsConnectAtOnce) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // The exception leaves connect() with its own type and is not counted as a failed sync, which
    // is why no progress dot follows in the output.
    port->on_write = [](const Bytes&) { throw platform::SerialWriteTimeout("Write timeout"); };
    EXPECT_THROW(esp.connect(), platform::SerialWriteTimeout);
    EXPECT_EQ(sink->text(), "Connecting...\n");
}

}  // namespace
