// RAM download, stub start and the hand-over to the stub-mode loader.
#include <gtest/gtest.h>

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

// Covers the path from a ROM loader to a running stub: run_stub() cuts the text and data segments
// into RAM blocks, ends the download with the entry address, waits for the greeting and returns a
// stub-mode loader on the same port. The image made here is filler that nothing executes, so only
// its sizes and addresses matter, and the entry may lie beyond a short text. The fixture's handler
// plays both sides of the hand-over, ROM answer first and greeting second. Replies switch from
// four status bytes to two at that point, so a test that goes on to use the stub must change the
// chip's status length.
StubImage fake_stub(size_t text_size, size_t data_size) {
    StubImage s;
    s.text.assign(text_size, 0x11);
    s.text_start = 0x400BE000;
    s.entry = 0x400BE598;
    s.data.assign(data_size, 0x22);
    s.data_start = 0x3FFDEBA8;
    return s;
}

struct StubFixture : ::testing::Test {
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    FakeChip chip{*port, 4};
    platform::FakeClock clock;
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    // The handler reads this member when the request arrives, so a test can change the greeting
    // after SetUp() has run.
    Bytes greeting{'O', 'H', 'A', 'I'};

    void SetUp() override {
        ESP32S2ROM::_forget_usb_answer_for_testing();
        // The ROM answers the RAM-download end, then the stub greets.
        chip.handler = [this](const Request& r) -> std::optional<std::vector<Bytes>> {
            // One request yields two frames, in the order the real hand-over has them. Other
            // requests go to the chip's normal answers.
            if (r.op == ESPLoader::ESP_MEM_END) return std::vector<Bytes>{response_packet(r.op, 0, Bytes(4, 0)), greeting};
            return std::nullopt;
        };
    }
    void TearDown() override { ESP32S2ROM::_forget_usb_answer_for_testing(); }

    // (size, blocks, block size, address) of each begin, and each block's (length, seq).
    std::vector<std::vector<uint32_t>> begins() const {
        std::vector<std::vector<uint32_t>> out;
        for (const auto& r : chip.requests_with(ESPLoader::ESP_MEM_BEGIN)) {
            out.push_back({r.word(0), r.word(1), r.word(2), r.word(3)});
        }
        return out;
    }
    // Also checks each block on the way, so a test that calls it gets those expectations too.
    std::vector<std::pair<uint32_t, uint32_t>> blocks() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& r : chip.requests_with(ESPLoader::ESP_MEM_DATA)) {
            // Sixteen bytes of header come before the payload. The checksum covers the payload
            // only, so it is computed past the header.
            EXPECT_EQ(r.data.size(), 16 + r.word(0));
            EXPECT_EQ(r.chk, ESPLoader::checksum(std::span(r.data).subspan(16)));
            out.emplace_back(r.word(0), r.word(1));
        }
        return out;
    }
};

TEST_F(StubFixture, SegmentsAreCutIntoRamBlocks) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    auto stub = esp.run_stub(fake_stub(0x1801, 0x3000));
    EXPECT_EQ(begins(), (std::vector<std::vector<uint32_t>>{{0x1801, 2, 0x1800, 0x400BE000},
                                                            {0x3000, 2, 0x1800, 0x3FFDEBA8}}));
    // 0x1801 bytes need a second block for a single byte, and 0x3000 fill two exactly. The short
    // block is sent without padding, and the sequence restarts at 0 for the second segment.
    EXPECT_EQ(blocks(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x1800, 0}, {1, 1}, {0x1800, 0}, {0x1800, 1}}));
    auto ends = chip.requests_with(ESPLoader::ESP_MEM_END);
    ASSERT_EQ(ends.size(), 1u);
    // The first word is 0 because there is an entry point; the second is 0x400BE598 in
    // little-endian order.
    EXPECT_EQ(ends[0].data, (Bytes{0, 0, 0, 0, 0x98, 0xE5, 0x0B, 0x40}));
    EXPECT_EQ(sink->text(), "Uploading stub...\nRunning stub...\nStub running...\n");

    ASSERT_NE(dynamic_cast<ESP32StubLoader*>(stub.get()), nullptr);
    EXPECT_TRUE(stub->is_stub());
    EXPECT_EQ(stub->_port, port);
    // The stub ends its replies with two status bytes instead of four and takes larger flash
    // blocks, so the returned loader has to be used in place of the ROM one.
    EXPECT_EQ(stub->constants().STATUS_BYTES_LENGTH, 2u);
    EXPECT_EQ(stub->FLASH_WRITE_SIZE, 0x4000u);
}

TEST_F(StubFixture, RecordWithoutDataUploadsTextOnly) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.run_stub(fake_stub(0x100, 0));
    // An empty data segment is skipped altogether; no begin with zero blocks is sent.
    EXPECT_EQ(begins().size(), 1u);
    EXPECT_EQ(chip.requests_with(ESPLoader::ESP_MEM_END).size(), 1u);
}

TEST_F(StubFixture, EndBodyWithoutEntryPoint) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // Ends the greeting: this test calls mem_finish() directly and expects only the ROM's answer.
    chip.handler = nullptr;
    esp.mem_finish(0);
    // An entry of 0 sets the first word to 1, which tells the ROM that there is nothing to start.
    EXPECT_EQ(chip.requests.back().data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(port->read_timeouts.back(), MEM_END_ROM_TIMEOUT);
}

TEST_F(StubFixture, RomEndFailureIsIgnored) {
    chip.handler = [this](const Request& r) -> std::optional<std::vector<Bytes>> {
        if (r.op == ESPLoader::ESP_MEM_END) {
            // The end command reports failure, yet the greeting follows. The greeting alone
            // decides whether the stub has started.
            return std::vector<Bytes>{response_packet(r.op, 0, Bytes{1, 6, 0, 0}), greeting};
        }
        return std::nullopt;
    };
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    EXPECT_NO_THROW(esp.run_stub(fake_stub(16, 4)));
}

TEST_F(StubFixture, LateGreetingAfterUnansweredRomEnd) {
    // The ROM does not answer the end within its 0.05 s; the greeting comes later, on a slow
    // line after the end's own late answer.
    for (bool late_end_answer : {false, true}) {
        chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
            // An empty list keeps the chip silent on the end command; nullopt would have produced
            // the normal answer.
            if (r.op == ESPLoader::ESP_MEM_END) return std::vector<Bytes>{};
            return std::nullopt;
        };
        port->on_empty_read = [this, late_end_answer] {
            // Holds the frames back until the end command is the latest request, so empty reads
            // during the upload do not release the greeting early.
            if (!chip.requests.empty() && chip.requests.back().op == ESPLoader::ESP_MEM_END) {
                port->on_empty_read = nullptr;
                // In the second pass the late answer sits in front of the greeting. It has to be
                // recognised as belonging to the end command and passed over.
                if (late_end_answer) port->queue_frame(response_packet(ESPLoader::ESP_MEM_END, 0, Bytes(4, 0)));
                port->queue_frame(greeting);
            }
        };
        ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
        EXPECT_NO_THROW(esp.run_stub(fake_stub(16, 4))) << (late_end_answer ? "after the end's late answer" : "");
    }
}

TEST_F(StubFixture, GreetingReadHasABound) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.run_stub(fake_stub(16, 4));
    EXPECT_EQ(port->read_timeouts.back(), ESPLoader::STANDALONE_READ_TIMEOUT);
    EXPECT_EQ(port->timeout(), std::nullopt);  // the standing limit is back to none
}

TEST_F(StubFixture, WrongGreetingFails) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    // The first four bytes are right, so this fails only because the whole packet is compared and
    // not just its start.
    greeting = {'O', 'H', 'A', 'I', '!'};
    EXPECT_EQ(error_text([&] { esp.run_stub(fake_stub(16, 4)); }),
              "Failed to start stub. Unexpected response: b'OHAI!'");

    // The ROM answers the end, then a response packet arrives instead of the greeting.
    chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
        if (r.op == ESPLoader::ESP_MEM_END) {
            // The end command has been answered already, and this packet answers a different op,
            // so it is not skipped as a late reply. The message shows it in full, with the op 0x0A
            // printed as a line feed escape.
            return std::vector<Bytes>{response_packet(r.op, 0, Bytes(4, 0)), response_packet(0x0A, 0, Bytes{0, 0})};
        }
        return std::nullopt;
    };
    EXPECT_EQ(error_text([&] { esp.run_stub(fake_stub(16, 4)); }),
              "Failed to start stub. Unexpected response: b'\\x01\\n\\x02\\x00\\x00\\x00\\x00\\x00\\x00\\x00'");

    chip.handler = nullptr;  // the ROM answers the end, and no stub ever greets
    EXPECT_EQ(error_text([&] { esp.run_stub(fake_stub(16, 4)); }), "Timed out waiting for packet header");
}

TEST_F(StubFixture, StubModeRamLoadsMustNotOverlapTheResidentStub) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    auto stub = esp.run_stub(fake_stub(0x100, 4));
    // From here on the stub loader sends the commands, so the chip must answer with the shorter
    // status.
    chip.status_length = 2;
    size_t before = chip.requests.size();
    // Ends exactly at text_start: accepted. Starts exactly at the end of data: accepted.
    EXPECT_NO_THROW(stub->mem_begin(0x1000, 1, 0x1000, 0x400BE000 - 0x1000));
    EXPECT_NO_THROW(stub->mem_begin(0x10, 1, 0x10, 0x3FFDEBA8 + 4));
    // Ranges include their start but not their end. 0x400BD000 + 0x1001 is 0x400BE001, one byte
    // into the text, where 0x1000 bytes would have stopped just short of it.
    EXPECT_EQ(error_text([&] { stub->mem_begin(0x1001, 1, 0x1000, 0x400BE000 - 0x1000); }),
              "Software loader is resident at 0x400be000-0x400be100. Can't load binary at overlapping address "
              "range 0x400bd000-0x400be001. Either change binary loading address, or use the --no-stub option to "
              "disable the software loader.");
    EXPECT_EQ(error_text([&] { stub->mem_begin(0x10, 1, 0x10, 0x3FFDEBA8); }).substr(0, 56),
              "Software loader is resident at 0x3ffdeba8-0x3ffdebac. Ca");
    // Only the two accepted loads reached the chip: the overlap is checked before the command goes
    // out.
    EXPECT_EQ(chip.requests.size(), before + 2);
}

TEST_F(StubFixture, StubCannotLoadAnotherStub) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    auto stub = esp.run_stub(fake_stub(16, 4));
    EXPECT_EQ(error_text([&] { stub->run_stub(); }),
              "Not possible for a stub to load another stub (memory likely to overlap.)");
}

TEST_F(StubFixture, StubLoaderTakesOverLinkState) {
    ESP32ROM esp(port, ESP_ROM_BAUD, true, clock);
    esp.secure_download_mode = true;
    sink->clear();
    auto stub = esp.run_stub(fake_stub(16, 4));
    EXPECT_TRUE(stub->secure_download_mode);
    EXPECT_TRUE(stub->tracing());
    // The new loader empties the input as it takes over, so leftovers from the ROM are not read as
    // stub replies.
    EXPECT_EQ(port->events.back(), "flush_in");
    sink->clear();
    // Five seconds pass, yet the first trace line shows 0.000. The stub loader does not carry on
    // from the ROM loader's last trace time.
    clock.advance(5);
    stub->trace("x");
    EXPECT_EQ(sink->text(), "TRACE +0.000 x\n");
}

TEST_F(StubFixture, Esp32S2OverUsbUsesSmallBlocks) {
    chip.registers[ESP32S2ROM::UARTDEV_BUF_NO] = 0x0102;  // low byte 2: USB console
    ESP32S2ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp._post_connect();
    EXPECT_EQ(esp.ESP_RAM_BLOCK, 0x800u);
    auto stub = esp.run_stub(fake_stub(3944, 4));
    // 3944 bytes need two blocks of 0x800; at the usual 0x1800 one would do. The smaller size has
    // to be in place before the upload starts.
    EXPECT_EQ(begins().front(), (std::vector<uint32_t>{3944, 2, 0x800, 0x400BE000}));
    EXPECT_EQ(stub->FLASH_WRITE_SIZE, 0x800u);
    EXPECT_EQ(stub->ESP_RAM_BLOCK, 0x800u);
    // The stub loader reuses the stored answer when it sets its own block sizes and does not read
    // the register again.
    EXPECT_EQ(chip.reads(), std::vector<uint32_t>{ESP32S2ROM::UARTDEV_BUF_NO});  // asked once
}

TEST_F(StubFixture, FamilyStubImageUploadsWithTheObjectsBlockSize) {
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    const StubImage& image = esp.stub_code();
    auto stub = esp.run_stub();
    auto b = begins();
    // Expected values are derived from the image itself, so replacing the stub does not break the
    // test. Adding 0x17FF before the division rounds up to whole blocks of 0x1800.
    ASSERT_EQ(b.size(), image.data.empty() ? 1u : 2u);
    EXPECT_EQ(b[0], (std::vector<uint32_t>{static_cast<uint32_t>(image.text.size()),
                                           static_cast<uint32_t>((image.text.size() + 0x17FF) / 0x1800), 0x1800,
                                           image.text_start}));
    EXPECT_EQ(chip.requests_with(ESPLoader::ESP_MEM_END)[0].word(1), image.entry);
    EXPECT_EQ(stub->stub_code().text, image.text);
}

TEST_F(StubFixture, LoaderWithoutStubTypeSendsNothing) {
    ESPLoader base(port, ESP_ROM_BAUD, false, clock);
    // The missing stub loader type is noticed before the upload, even though an image was
    // supplied. Otherwise the chip would run a stub that no loader could talk to.
    EXPECT_EQ(error_text([&] { base.run_stub(fake_stub(16, 4)); }), "Espressif device has no stub-mode loader");
    EXPECT_EQ(error_text([&] { base.run_stub(); }), "Espressif device has no flasher stub");
    EXPECT_TRUE(chip.requests.empty());
}

}  // namespace
