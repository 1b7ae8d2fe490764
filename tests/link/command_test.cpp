// Command packets, response matching, status checks, time limits, failure texts, guards.
#include <gtest/gtest.h>

#include "brennix/families/stub_loaders.hpp"
#include "platform/output.hpp"
#include "tests/support/fake_port.hpp"

using namespace brennix;
using testing_support::Bytes;
using testing_support::FakeChip;
using testing_support::FakePort;
using testing_support::error_text;
using testing_support::response_packet;
using testing_support::slip_decode;

namespace {

// Replies are queued on the port before the command that reads them. The loaders get the fake
// clock in place of real time, and sink is declared before guard, which sends printed output into
// it.
struct CommandFixture : ::testing::Test {
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    platform::FakeClock clock;
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
};

TEST(ChecksumTest, SeedAndExclusiveOr) {
    EXPECT_EQ(ESPLoader::checksum(Bytes{}), 0xEF);
    // The three letters, 0x61, 0x62 and 0x63, combine by exclusive or to 0x60, and 0xEF ^ 0x60 is
    // 0x8F. The next case replaces the seed.
    EXPECT_EQ(ESPLoader::checksum(Bytes{'a', 'b', 'c'}), 0x8F);
    EXPECT_EQ(ESPLoader::checksum(Bytes{0x01}, 0x00), 0x01);
}

TEST_F(CommandFixture, RegisterReadPacketAndEsp32Answer) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    port->queue_frame({0x01, 0x0A, 0x04, 0x00, 0x83, 0x1D, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00});
    auto response = esp.command(ESPLoader::ESP_READ_REG, Bytes{0x00, 0x10, 0x00, 0x40});
    ASSERT_EQ(port->writes.size(), 1u);
    // The packet is direction 0x00, opcode, 16-bit body length and 32-bit checksum, then the body,
    // here the address 0x40001000; numbers are little-endian. A reply holds its value where the
    // request has the checksum, so 83 1D F0 00 reads as 0x00F01D83.
    EXPECT_EQ(slip_decode(port->writes[0]),
              (Bytes{0x00, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x40}));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->value, 0x00F01D83u);
    EXPECT_EQ(response->body, Bytes(4, 0));
}

TEST_F(CommandFixture, SkipsShortAndWrongDirectionFrames) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    port->queue_frame({0x01, 0x0A, 0, 0, 0, 0, 0});                    // 7 bytes
    // Its opcode matches and its value is 1, so accepting it would make read_reg return 1 instead
    // of 7.
    port->queue_frame(Bytes{0x00, 0x0A, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});  // host direction
    port->queue_frame(response_packet(0x0A, 7, Bytes(4, 0)));
    EXPECT_EQ(esp.read_reg(0x1234), 7u);
}

TEST_F(CommandFixture, InvalidMessageReplyIsUnsupportedCommand) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // A body of 01 05 marks an invalid command even though the reply's opcode is 0x05 and not the
    // one sent, so this mismatch ends the wait instead of being skipped.
    port->queue_frame(response_packet(0x05, 0, Bytes{0x01, 0x05}));
    port->queue_frame(response_packet(0x0A, 0, Bytes(4, 0)));  // left over: must be flushed
    std::string message = error_text<UnsupportedCommandError>([&] { esp.command(0x0A); });
    EXPECT_EQ(message, "Invalid (unsupported) command 0xa");
    EXPECT_TRUE(port->incoming.empty());

    esp.secure_download_mode = true;
    port->queue_frame(response_packet(0x05, 0, Bytes{0x01, 0x05}));
    EXPECT_EQ(error_text<UnsupportedCommandError>([&] { esp.command(0xD0); }),
              "This command (0xd0) is not supported in Secure Download Mode");
}

TEST_F(CommandFixture, UnsupportedCommandErrorIsNotFatal) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    UnsupportedCommandError error(esp, 0x14);
    // A handler for FatalError does not catch this type, so callers have to deal with an
    // unsupported command separately.
    EXPECT_EQ(dynamic_cast<const FatalError*>(static_cast<const std::exception*>(&error)), nullptr);
}

TEST_F(CommandFixture, OtherMismatchesAreSkippedUpToAHundredFrames) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // The second byte is 06 and not 05, so this is an ordinary mismatch and the next frame is
    // read.
    port->queue_frame(response_packet(0x05, 0, Bytes{0x01, 0x06}));
    port->queue_frame(response_packet(0x0A, 3, Bytes(4, 0)));
    EXPECT_EQ(esp.read_reg(0), 3u);

    // With 99 mismatches the answer is the hundredth frame and is still accepted; with 100 it
    // comes too late.
    for (int i = 0; i < 99; ++i) port->queue_frame(response_packet(0x05, 0, Bytes(4, 0)));
    port->queue_frame(response_packet(0x0A, 9, Bytes(4, 0)));
    EXPECT_EQ(esp.read_reg(0), 9u);

    for (int i = 0; i < 100; ++i) port->queue_frame(response_packet(0x05, 0, Bytes(4, 0)));
    port->queue_frame(response_packet(0x0A, 9, Bytes(4, 0)));
    EXPECT_EQ(error_text([&] { esp.read_reg(0); }), "Response doesn't match request");
}

TEST_F(CommandFixture, CheckCommandStatusByFamily) {
    ESP32ROM esp32(port, ESP_ROM_BAUD, false, clock);
    // The ESP32 ROM needs 4 status bytes and the ESP8266 ROM 2, so the same 2-byte body is an
    // error for one and a success for the other, with nothing left over as data.
    port->queue_frame(response_packet(0x09, 0x55, Bytes{0, 0}));
    EXPECT_EQ(error_text([&] { esp32.check_command("write target memory", 0x09); }),
              "Failed to write target memory. Only got 2 byte status response.");

    ESP8266ROM esp8266(port, ESP_ROM_BAUD, false, clock);
    port->queue_frame(response_packet(0x09, 0x55, Bytes{0, 0}));
    CommandReply reply = esp8266.check_command("write target memory", 0x09);
    EXPECT_EQ(reply.value, 0x55u);
    EXPECT_TRUE(reply.data.empty());

    // A non-zero first status byte means failure, and the text quotes all 4 bytes.
    port->queue_frame(response_packet(0x02, 0, Bytes{0x01, 0x05, 0x00, 0x00}));
    EXPECT_EQ(error_text([&] { esp32.check_command("enter Flash download mode", 0x02); }),
              "Failed to enter Flash download mode (result was 01050000)");
}

TEST_F(CommandFixture, CheckCommandReturnsReplyDataWhenPresent) {
    ESP32StubLoader stub(*std::make_unique<ESP32ROM>(port, ESP_ROM_BAUD, false, clock));
    Bytes body(16, 0xAA);
    // The stub ends its reply with 2 status bytes; they are checked and stripped, and the 16 bytes
    // before them are returned.
    body.push_back(0);
    body.push_back(0);
    port->queue_frame(response_packet(0x13, 0x77, body));
    CommandReply reply = stub.check_command("calculate md5sum", 0x13);
    EXPECT_EQ(reply.data, Bytes(16, 0xAA));
}

TEST(TimeoutPerMbTest, ScalesWithFloorOfThreeSeconds) {
    // A megabyte counts as 1,000,000 bytes here: 30 * 4.194304 = 125.82912. For 100,000 bytes, 8 *
    // 0.1 = 0.8 falls below the floor and becomes 3.
    EXPECT_DOUBLE_EQ(timeout_per_mb(30, 4194304), 125.82912);
    EXPECT_DOUBLE_EQ(timeout_per_mb(8, 100000), 3.0);
    EXPECT_DOUBLE_EQ(timeout_per_mb(30, 8388608), 251.65824);
}

TEST_F(CommandFixture, ReadLimitIsCappedAndRestored) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    port->set_timeout(1.5);
    port->queue_frame(response_packet(0xD1, 0, Bytes(4, 0)));
    // 64 MiB at 30 seconds per megabyte asks for about 2013 seconds, which command cuts to
    // MAX_TIMEOUT for its reads before putting back the port's own 1.5.
    esp.command(0xD1, {}, 0, true, timeout_per_mb(30, 64u << 20));
    ASSERT_FALSE(port->read_timeouts.empty());
    EXPECT_EQ(port->read_timeouts.front(), MAX_TIMEOUT);
    EXPECT_EQ(port->timeout(), 1.5);

    // Restored after a failure too.
    EXPECT_THROW(esp.command(0x0A, {}, 0, true, 0.1), FatalError);
    EXPECT_EQ(port->read_timeouts.back(), 0.1);
    EXPECT_EQ(port->timeout(), 1.5);
}

TEST_F(CommandFixture, CommandWithoutResponseReturnsAtOnce) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // The fourth argument turns off waiting: the result is empty and the port is not read.
    EXPECT_FALSE(esp.command(0xD3, {}, 0, false).has_value());
    EXPECT_EQ(port->read_calls, 0);
}

TEST_F(CommandFixture, OversizedBodyIsRefusedBeforeSending) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // The length field has 16 bits, so 0xFFFF is the longest body it can express; 0x10000 would
    // wrap to 0.
    Bytes huge(0x10000, 0);
    EXPECT_THROW(esp.command(0x07, huge), FatalError);
    EXPECT_TRUE(port->writes.empty());
}

TEST_F(CommandFixture, FailureTexts) {
    ESP8266ROM esp8266(port, ESP_ROM_BAUD, false, clock);
    ESP32ROM esp32(port, ESP_ROM_BAUD, false, clock);
    EXPECT_EQ(std::string(FatalError::WithResult("Failed to x", Bytes{0xAB, 0x01}).what()),
              "Failed to x (result was AB01)");
    EXPECT_EQ(std::string(NotImplementedInROMError(esp8266, "erase_flash").what()),
              "ESP8266 ROM does not support function erase_flash.");
    EXPECT_EQ(std::string(NotSupportedError(esp32, "chip_id").what()), "Function chip_id is not supported for ESP32.");
}

TEST_F(CommandFixture, GuardsRefuseBeforeSending) {
    ESP8266ROM esp8266(port, ESP_ROM_BAUD, false, clock);
    EXPECT_EQ(error_text<NotImplementedInROMError>([&] { esp8266.change_baud(921600); }),
              "ESP8266 ROM does not support function change_baud.");
    EXPECT_EQ(error_text<NotImplementedInROMError>([&] { esp8266.flash_defl_begin(1, 1, 0); }),
              "ESP8266 ROM does not support function flash_defl_begin.");
    EXPECT_EQ(error_text<NotImplementedInROMError>([&] { esp8266.flash_md5sum(0, 1); }),
              "ESP8266 ROM does not support function flash_md5sum.");
    ESP32ROM esp32(port, ESP_ROM_BAUD, false, clock);
    EXPECT_EQ(error_text<NotImplementedInROMError>([&] { esp32.erase_flash(); }),
              "ESP32 ROM does not support function erase_flash.");
    EXPECT_EQ(error_text<NotImplementedInROMError>([&] { esp32.erase_region(0, 0x1000); }),
              "ESP32 ROM does not support function erase_region.");
    // One check covers all five calls above: none may send a byte or print before refusing.
    EXPECT_TRUE(port->writes.empty());
    EXPECT_TRUE(sink->text().empty());
}

TEST_F(CommandFixture, PrintOverwriteByOutputKind) {
    print_overwrite("Writing at 0x00001000... (50 %)");
    print_overwrite("Wrote it", true);
    // Without a terminal each text gets its own line. On a terminal a carriage return comes first,
    // and the newline waits for the call marked as last.
    EXPECT_EQ(sink->text(), "Writing at 0x00001000... (50 %)\nWrote it\n");

    auto terminal = std::make_shared<platform::StringSink>();
    terminal->terminal = true;
    platform::ScopedOutput tty(terminal);
    print_overwrite("one");
    print_overwrite("two", true);
    EXPECT_EQ(terminal->text(), "\rone\rtwo\n");
}

TEST_F(CommandFixture, CommandTraceLine) {
    ESP32ROM esp(port, ESP_ROM_BAUD, true, clock);
    esp.command(0x0A, Bytes{1, 2, 3, 4}, 0, false, 0.1);
    // The comparison stops at the first line break, so later trace lines do not matter. The +0.000
    // relies on the fake clock standing still.
    EXPECT_EQ(sink->text().substr(0, sink->text().find('\n')),
              "TRACE +0.000 command op=0x0a data len=4 wait_response=0 timeout=0.100 data=01020304");
}

}  // namespace
