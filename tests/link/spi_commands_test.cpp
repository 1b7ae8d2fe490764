// SPI flash user commands: the controller register sequences.
#include <gtest/gtest.h>

#include "brennix/families/stub_loaders.hpp"
#include "platform/output.hpp"
#include "tests/support/fake_port.hpp"

using namespace brennix;
using testing_support::Bytes;
using testing_support::FakeChip;
using testing_support::FakePort;
using testing_support::Request;

namespace {

// Checks how run_spiflash_command, and the flash_id, read_status and write_status calls, drive the
// SPI controller's registers. A FakeChip on a FakePort answers register reads from its registers
// and register_sequences maps and logs the requests, so a test seeds values, runs one loader call
// and compares the logged reads and writes. The fixture's flash_commands condenses that log into
// flash commands with their data words. Since the log grows across calls on the shared chip, tests
// that look at a second run clear chip.requests first.
constexpr uint32_t ESP32_SPI = 0x3FF42000;
constexpr uint32_t ESP8266_SPI = 0x60000200;

// Member order matters here: members are built from top to bottom, so port exists before chip
// takes a reference to it, and sink before guard redirects output into it. Destruction runs the
// other way round, so the redirection ends while the sink is still alive.
struct SpiFixture : ::testing::Test {
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    FakeChip chip{*port, 4};
    platform::FakeClock clock;
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};

    // The SPI flash commands the controller was started with, with their data words.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> flash_commands(uint32_t base, uint32_t usr2_offs,
                                                                           uint32_t w0_offs) {
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
        uint32_t command = 0;
        std::vector<uint32_t> words;
        for (auto [addr, value] : chip.reg_writes()) {
            // The top four bits hold the command length minus one, so 7 marks an 8-bit command:
            // 0x7000009F gives 7 here and command 0x9F below. The test skips a restoring write
            // such as 0x22222222, whose top bits are 2.
            if (addr == base + usr2_offs && (value >> 28) == 7) {
                command = value & 0xFF;
                // Data words are written after the command and before the start, so the list
                // begins afresh here; otherwise words of the previous command would be counted
                // again.
                words.clear();
            } else if (addr >= base + w0_offs && addr < base + w0_offs + 64) {
                // The window is 64 bytes wide, which is sixteen 32-bit registers. Words are kept
                // in the order written, without their addresses.
                words.push_back(value);
            } else if (addr == base && value == ESPLoader::SPI_CMD_USR) {
                // A command counts once the start bit is written to the controller's command
                // register, so one that was prepared but not started leaves no entry.
                out.emplace_back(command, words);
            }
        }
        return out;
    }
};

// Both inputs lie one past their limit: 65 bytes against 64, and 33 bits against 32. The empty
// request log at the end also shows that constructing the ROM object sends nothing.
TEST_F(SpiFixture, LimitsAreCheckedBeforeAnyRegisterAccess) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    try {
        esp.run_spiflash_command(0x02, Bytes(65, 0));
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Writing more than 64 bytes of data with one SPI command is unsupported");
    }
    try {
        esp.run_spiflash_command(0x03, {}, 33);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Reading more than 32 bits back from a SPI flash operation is unsupported");
    }
    EXPECT_TRUE(chip.requests.empty());
}

TEST_F(SpiFixture, Esp32RegisterSequence) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // The two old values differ from each other and from what the command writes, so a missing or
    // swapped restore shows up in the last two writes.
    chip.registers[ESP32_SPI + 0x1C] = 0x11111111;  // USR before
    chip.registers[ESP32_SPI + 0x24] = 0x22222222;  // USR2 before
    chip.registers[ESP32_SPI + 0x80] = 0x001840EF;  // W0 after
    // Five bytes are 40 bits, and length registers hold the count minus one, hence 39 for MOSI;
    // the 32 bits read back give 31 for MISO.
    EXPECT_EQ(esp.run_spiflash_command(0x9F, Bytes{1, 2, 3, 4, 5}, 32), 0x001840EFu);
    // USR and USR2 are read first because the command overwrites them. Then comes one poll of the
    // command register, which reads as done, and last the result in W0.
    EXPECT_EQ(chip.reads(), (std::vector<uint32_t>{ESP32_SPI + 0x1C, ESP32_SPI + 0x24, ESP32_SPI, ESP32_SPI + 0x80}));
    using W = std::pair<uint32_t, uint32_t>;
    // The comparison covers order as well as values: lengths, phases and data must be in place
    // before the start bit, and the restores come after it. Data is packed little-endian, so bytes
    // 1, 2, 3, 4 become 0x04030201.
    EXPECT_EQ(chip.reg_writes(), (std::vector<W>{
                                     {ESP32_SPI + 0x28, 39},           // MOSI length
                                     {ESP32_SPI + 0x2C, 31},           // MISO length
                                     {ESP32_SPI + 0x1C, 0x98000000},   // command + read + write phases
                                     {ESP32_SPI + 0x24, 0x7000009F},   // 8-bit command
                                     {ESP32_SPI + 0x80, 0x04030201},   // W0
                                     {ESP32_SPI + 0x84, 0x00000005},   // W1: fifth byte, zero filled
                                     {ESP32_SPI, 0x40000},             // go
                                     {ESP32_SPI + 0x1C, 0x11111111},   // USR restored
                                     {ESP32_SPI + 0x24, 0x22222222},   // USR2 restored
                                 }));
}

TEST_F(SpiFixture, SixtyFourBytesFillSixteenDataRegisters) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.run_spiflash_command(0x02, Bytes(64, 0xAA));
    int data_writes = 0;
    for (auto [addr, value] : chip.reg_writes()) {
        // The bound is inclusive because offset 60 is where the sixteenth word starts: 64 bytes /
        // 4 = 16 words, at offsets 0 to 60.
        if (addr >= ESP32_SPI + 0x80 && addr <= ESP32_SPI + 0x80 + 60) ++data_writes;
    }
    EXPECT_EQ(data_writes, 16);
}

// An 8-bit read has the length value 7. The ESP8266 takes it shifted into USR1, 7 << 8 = 0x700,
// while the ESP32 has a register of its own for it. The flags 0x90000000 lack the write bit that
// 0x98000000 has, since no data is sent.
TEST_F(SpiFixture, ReadStatusLengthRegistersByFamily) {
    ESP8266ROM esp8266(port, ESP_ROM_BAUD, false, clock);
    esp8266.read_status(1);
    EXPECT_EQ(chip.reg_writes()[0], std::make_pair(ESP8266_SPI + 0x20, 0x700u));  // USR1
    EXPECT_EQ(chip.reg_writes()[1], std::make_pair(ESP8266_SPI + 0x1C, 0x90000000u));

    // Both loaders talk to the same fake chip; without clearing, index 0 would still be the
    // ESP8266's first write.
    chip.requests.clear();
    ESP32ROM esp32(port, ESP_ROM_BAUD, false, clock);
    esp32.read_status(1);
    EXPECT_EQ(chip.reg_writes()[0], std::make_pair(ESP32_SPI + 0x2C, 7u));  // MISO length only
    EXPECT_EQ(chip.reg_writes()[1].first, ESP32_SPI + 0x1C);
}

TEST_F(SpiFixture, FlashIdAndStatusValues) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    chip.registers[ESP32_SPI + 0x80] = 0x1840EF;
    uint32_t id = esp.flash_id();
    EXPECT_EQ(id, 0x1840EFu);
    EXPECT_EQ(id >> 16, 0x18u);

    chip.registers.erase(ESP32_SPI + 0x80);
    // Two status bytes come from two commands, so W0 must answer differently each time. The first
    // byte is the low one: 0x00 | 0x02 << 8 = 0x0200.
    chip.register_sequences[ESP32_SPI + 0x80] = {0x00, 0x02};
    EXPECT_EQ(esp.read_status(2), 0x0200u);
    auto cmds = flash_commands(ESP32_SPI, 0x24, 0x80);
    // The log still holds the earlier flash_id command, so the check looks at the last entry, the
    // command that fetched the second byte.
    EXPECT_EQ(cmds.back().first, 0x35u);
}

TEST_F(SpiFixture, WriteStatusSequences) {
    struct Case {
        uint32_t value;
        int bytes;
        bool non_volatile;
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> expected;
    };
    // Each status write is preceded by its own enabling command, 0x06 when non_volatile is set and
    // 0x50 otherwise, and the sequence ends with 0x04. Two bytes are first sent together as 0x0200
    // through 0x01, then singly through 0x01 and 0x31; three bytes go singly through 0x01, 0x31
    // and 0x11. Commands without data still write one zero word, hence the {0}.
    const Case cases[] = {
        {0x0200, 2, false,
         {{0x50, {0}}, {0x01, {0x0200}}, {0x50, {0}}, {0x01, {0x00}}, {0x50, {0}}, {0x31, {0x02}}, {0x04, {0}}}},
        {0xAB, 1, false, {{0x50, {0}}, {0x01, {0xAB}}, {0x04, {0}}}},
        {0x030201, 3, true,
         {{0x06, {0}}, {0x01, {0x01}}, {0x06, {0}}, {0x31, {0x02}}, {0x06, {0}}, {0x11, {0x03}}, {0x04, {0}}}},
    };
    for (const auto& c : cases) {
        chip.requests.clear();
        ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
        esp.write_status(c.value, c.bytes, c.non_volatile);
        EXPECT_EQ(flash_commands(ESP32_SPI, 0x24, 0x80), c.expected) << "bytes " << c.bytes;
    }
}

TEST_F(SpiFixture, BusyControllerFailsAfterTenPolls) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // A fixed value keeps the start bit set on each poll, so the controller looks busy for good.
    chip.registers[ESP32_SPI] = ESPLoader::SPI_CMD_USR;
    try {
        esp.flash_id();
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "SPI command did not complete in time");
    }
    int polls = 0;
    for (uint32_t addr : chip.reads()) polls += addr == ESP32_SPI;
    EXPECT_EQ(polls, 10);

    // Done on the third poll: goes on at once.
    chip.requests.clear();
    chip.registers.erase(ESP32_SPI);
    // Two busy answers and then zero: the third poll ends the wait, so three reads are expected
    // instead of ten.
    chip.register_sequences[ESP32_SPI] = {ESPLoader::SPI_CMD_USR, ESPLoader::SPI_CMD_USR, 0};
    esp.flash_id();
    polls = 0;
    for (uint32_t addr : chip.reads()) polls += addr == ESP32_SPI;
    EXPECT_EQ(polls, 3);
}

}  // namespace
