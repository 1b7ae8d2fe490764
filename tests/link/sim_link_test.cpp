// The link and the families against the virtual board: ROM bootloader, then the stub.
#include <gtest/gtest.h>

#include "brennix/families/registry.hpp"
#include "brennix/families/stub_loaders.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"

using namespace brennix;

namespace {

// Runs the callable and returns the text of the FatalError it throws, so a test can compare a
// failure word for word. If nothing is thrown the result is "<no failure>", which matches none of
// the expected messages; an exception of another type passes through to the test framework.
template <typename F>
std::string fatal_text(F&& f) {
    try {
        f();
    } catch (const FatalError& e) {
        return e.what();
    }
    return "<no failure>";
}

// Each test gets its own fake clock and output sink. The loaders hold on to the clock they are
// given, so it has to live as long as they do.
struct SimFixture : ::testing::Test {
    platform::FakeClock clock;
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    // Has to stay below sink: members are built in declaration order, and the guard takes the
    // finished sink.
    platform::ScopedOutput guard{sink};

    // The USB answer is cleared through a static call because it belongs to no single loader
    // object. Clearing it before and after each test keeps a USB board in one test from changing
    // the block sizes seen in another.
    void SetUp() override { ESP32S2ROM::_forget_usb_answer_for_testing(); }
    void TearDown() override { ESP32S2ROM::_forget_usb_answer_for_testing(); }

    // Each call builds a fresh virtual board, so nothing written to flash or injected as a fault
    // carries over from an earlier port.
    std::shared_ptr<sim::SimPort> board(sim::BoardConfig config) {
        return std::make_shared<sim::SimPort>(std::make_shared<sim::VirtualBoard>(config));
    }
    std::shared_ptr<sim::SimPort> board(sim::Chip chip) {
        sim::BoardConfig config;
        config.chip = chip;
        return board(config);
    }
    // The ROM loader is a local and is gone on return; callers go on with the returned stub loader
    // alone, over the same port. The port must lead to an ESP32, since connect() refuses another
    // family.
    std::unique_ptr<ESPLoader> connected_stub(const std::shared_ptr<sim::SimPort>& port) {
        ESP32ROM rom(port, ESP_ROM_BAUD, false, clock);
        rom.connect();
        return rom.run_stub();
    }
};

TEST_F(SimFixture, DetectsEveryFamily) {
    struct Case {
        sim::Chip chip;
        std::string_view name;
    };
    const Case cases[] = {{sim::Chip::ESP8266, "ESP8266"},
                          {sim::Chip::ESP32, "ESP32"},
                          {sim::Chip::ESP32S2, "ESP32-S2"},
                          {sim::Chip::ESP32S3BETA2, "ESP32-S3(beta2)"},
                          {sim::Chip::ESP32C3, "ESP32-C3"}};
    for (const auto& c : cases) {
        // The text is compared as a whole below, so output from the previous chip has to go first.
        sink->clear();
        auto port = board(c.chip);
        auto esp = ESPLoader::detect_chip(port, ESP_ROM_BAUD, "default_reset", false, 7, clock);
        EXPECT_EQ(esp->chip_name(), c.name);
        EXPECT_EQ(sink->text(), "Connecting...\nDetecting chip type... " + std::string(c.name) + "\n");
        // The family loader speaks to the same ROM without reconnecting.
        EXPECT_TRUE(esp->constants().answers_detect_magic(esp->read_reg(CHIP_DETECT_MAGIC_REG_ADDR)));
        EXPECT_EQ(esp->read_mac(), (MacAddress{0x24, 0x0A, 0xC4, 0x01, 0x02, 0x03}));
        EXPECT_FALSE(esp->get_chip_description().empty());
    }
}

TEST_F(SimFixture, Esp32ChipSummaryReads) {
    auto port = board(sim::Chip::ESP32);
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect();
    auto features = esp.get_chip_features();
    ASSERT_FALSE(features.empty());
    EXPECT_EQ(features.front(), "WiFi");
    EXPECT_TRUE(features.back().starts_with("Coding Scheme "));
    EXPECT_EQ(esp.flash_id(), 0xFFFFFFu);  // the ROM reaches the flash only once attached
    esp.flash_spi_attach(0);
    // The top byte of the 24-bit flash ID gives the capacity as a power of two: 0x16 is 22, and
    // 2^22 is 4,194,304 bytes.
    EXPECT_EQ(esp.flash_id() >> 16, 0x16u);  // 4 MB
    unsigned xtal = esp.get_crystal_freq();
    EXPECT_TRUE(xtal == 40 || xtal == 26);
}

TEST_F(SimFixture, WrongFamilyAndSilentChip) {
    auto esp8266 = board(sim::Chip::ESP8266);
    ESP32ROM esp(esp8266, ESP_ROM_BAUD, false, clock);
    EXPECT_EQ(fatal_text([&] { esp.connect(); }), "This chip is ESP8266 not ESP32. Wrong --chip argument?");

    sim::BoardConfig silent;
    silent.faults.silent = true;
    auto port = board(silent);
    ESP32ROM quiet(port, ESP_ROM_BAUD, false, clock);
    // Drops what the refused connect above printed, so that only the silent attempt is compared.
    sink->clear();
    EXPECT_EQ(fatal_text([&] { quiet.connect("default_reset", 2); }),
              "Failed to connect to ESP32: Timed out waiting for packet header");
    // Five dots and five underscores make one round, and the attempt count of 2 gives two rounds.
    // The line break is expected even though connecting fails.
    EXPECT_EQ(sink->text(), std::string("Connecting...") + "....._____" + "....._____" + "\n");
}

TEST_F(SimFixture, SecureDownloadMode) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32S2;
    config.secure_download = true;
    auto port = board(config);
    ESP32S2ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect();
    EXPECT_TRUE(esp.secure_download_mode);
    // The full block size for an S2 that is not on USB; Esp32S2OverUsb expects 0x800 instead.
    EXPECT_EQ(esp.ESP_RAM_BLOCK, 0x1800u);
    // Naming the family up front works in this mode, while autodetection does not. A new board is
    // used so that the session opened above plays no part.
    EXPECT_EQ(fatal_text([&] { ESPLoader::detect_chip(board(config), ESP_ROM_BAUD, "default_reset", false, 7, clock); }),
              "Unsupported Command Error received. Probably this means Secure Download Mode is enabled, "
              "autodetection will not work. Need to manually specify the chip.");
}

TEST_F(SimFixture, RomWriteDigestAndSlowRead) {
    auto port = board(sim::Chip::ESP32);
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect();
    esp.flash_spi_attach(0);
    // 0x900 is deliberately no multiple of the 0x400 block: two full blocks and 0x100 bytes left
    // over make the 3 blocks expected below.
    Bytes data(0x900);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    uint32_t blocks = esp.flash_begin(static_cast<uint32_t>(data.size()), 0x10000);
    ASSERT_EQ(blocks, 3u);
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        // For seq 2 the range runs from 0x800 to min(0x900, 0xC00), so the last slice holds only
        // 0x100 bytes.
        Bytes block(data.begin() + seq * 0x400, data.begin() + std::min<size_t>(data.size(), (seq + 1) * 0x400));
        // Fills the short last block to full length with 0xFF, the value of erased flash. The
        // digest below covers data.size() bytes, so the padding does not enter it.
        block.resize(0x400, 0xFF);
        esp.flash_block(block, seq);
    }
    EXPECT_EQ(esp.flash_md5sum(0x10000, static_cast<uint32_t>(data.size())), platform::to_hex(platform::md5(data)));
    EXPECT_EQ(esp.read_flash(0x10000, 100), Bytes(data.begin(), data.begin() + 100));
    EXPECT_EQ(fatal_text([&] { esp.erase_flash(); }), "ESP32 ROM does not support function erase_flash.");
}

TEST_F(SimFixture, StubFlashingRoad) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    auto port = board(sim::Chip::ESP32);
    auto stub = connected_stub(port);
    ASSERT_NE(dynamic_cast<ESP32StubLoader*>(stub.get()), nullptr);
    EXPECT_NE(sink->text().find("Uploading stub...\nRunning stub...\nStub running...\n"), std::string::npos);
    EXPECT_EQ(port->board().state(), sim::VirtualBoard::State::Stub);

    stub->change_baud(921600);
    EXPECT_EQ(port->baudrate(), 921600u);
    EXPECT_EQ(stub->flash_id() >> 16, 0x16u);
    stub->flash_set_parameters(4 * 1024 * 1024);
    // Clears 0x0 to 0xFFFF, which includes the range 0x1000 to 0x6FFF that the image will occupy.
    stub->erase_region(0, 0x10000);

    Bytes image(0x6000);
    // The pattern repeats every 2048 bytes (2048 * 31 / 8 is 31 * 256), so the 0x6000 bytes hold
    // twelve equal runs and compress well.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 31) >> 3);
    Bytes compressed = platform::zlib_compress(image);
    // The uncompressed size goes first, then the compressed one. The returned count is used to
    // step through the compressed data, so it must not exceed the pieces that data holds, or the
    // subtraction in the loop would wrap around.
    uint32_t blocks = stub->flash_defl_begin(static_cast<uint32_t>(image.size()),
                                             static_cast<uint32_t>(compressed.size()), 0x1000);
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        size_t from = size_t{seq} * stub->FLASH_WRITE_SIZE;
        // The last piece is sent at its real length, without the padding used for plain blocks in
        // RomWriteDigestAndSlowRead.
        std::span<const uint8_t> piece(compressed.data() + from,
                                       std::min<size_t>(stub->FLASH_WRITE_SIZE, compressed.size() - from));
        stub->flash_defl_block(piece, seq);
    }
    stub->flash_begin(0, 0);
    // With false the stub keeps answering, which the digest and the read that follow depend on.
    stub->flash_defl_finish(false);
    // The digest is taken over the uncompressed image, so it proves that the chip's side inflated
    // the data and wrote it at 0x1000.
    EXPECT_EQ(stub->flash_md5sum(0x1000, static_cast<uint32_t>(image.size())),
              platform::to_hex(platform::md5(image)));

    std::vector<size_t> progress;
    // The callback's first argument is a running total, not the size of the latest piece, so the
    // last value must equal the image size.
    Bytes back = stub->read_flash(0x1000, static_cast<uint32_t>(image.size()),
                                  [&](size_t done, size_t) { progress.push_back(done); });
    EXPECT_EQ(back, image);
    EXPECT_EQ(progress.back(), image.size());

    stub->hard_reset();
    EXPECT_EQ(port->board().state(), sim::VirtualBoard::State::App);
}

TEST_F(SimFixture, StubEraseFlashAndStatusRegister) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    auto port = board(sim::Chip::ESP32);
    auto stub = connected_stub(port);
    stub->erase_flash();
    EXPECT_EQ(stub->read_flash(0, 16), Bytes(16, 0xFF));
    // Writes two status bytes. The check masks with 0xFF00 because the low byte also carries state
    // that this write does not settle.
    stub->write_status(0x0200, 2);
    EXPECT_EQ(stub->read_status(2) & 0xFF00, 0x0200u);
}

TEST_F(SimFixture, Esp32S2OverUsb) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32S2;
    config.usb = true;
    auto port = board(config);
    auto esp = ESPLoader::detect_chip(port, ESP_ROM_BAUD, "default_reset", false, 7, clock);
    EXPECT_EQ(esp->ESP_RAM_BLOCK, 0x800u);
    // Calls run_stub directly, bypassing the choice made by run_stub_or_rom, to check that the
    // reduced USB block size passes from the ROM loader to the stub loader.
    auto stub = esp->run_stub();
    EXPECT_EQ(stub->FLASH_WRITE_SIZE, 0x800u);
    EXPECT_EQ(stub->ESP_RAM_BLOCK, 0x800u);
}

TEST_F(SimFixture, Esp8266StubWritesPlainBlocks) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    auto port = board(sim::Chip::ESP8266);
    ESP8266ROM rom(port, ESP_ROM_BAUD, false, clock);
    rom.connect();
    // Asked before the stub runs, the digest is refused by name; the same call succeeds at the end
    // of the test, once the stub has taken over.
    EXPECT_EQ(fatal_text([&] { rom.flash_md5sum(0, 16); }), "ESP8266 ROM does not support function flash_md5sum.");
    auto stub = rom.run_stub();
    ASSERT_NE(dynamic_cast<ESP8266StubLoader*>(stub.get()), nullptr);
    // 0x4000 bytes fill exactly one stub block, hence the block count of 1 and no padding.
    Bytes data(0x4000, 0xA5);
    stub->erase_region(0, 0x4000);
    EXPECT_EQ(stub->flash_begin(0x4000, 0), 1u);
    stub->flash_block(data, 0);
    stub->flash_finish(false);
    EXPECT_EQ(stub->flash_md5sum(0, 0x4000), platform::to_hex(platform::md5(data)));
}

TEST_F(SimFixture, FaultsSurfaceAsLinkFailures) {
    sim::BoardConfig config;
    auto port = board(config);
    ESP32ROM esp(port, ESP_ROM_BAUD, false, clock);
    esp.connect();
    // Injected only after connect(), so the handshake is not disturbed. The 0x07 given here comes
    // back as the second byte of the reported result 01070000.
    port->board().faults().refusals.push_back({ESPLoader::ESP_SPI_ATTACH, 0x07, 1});
    EXPECT_EQ(fatal_text([&] { esp.flash_spi_attach(0); }), "Failed to configure SPI flash pins (result was 01070000)");
    // Loses a single answer: the first register read times out and the repeat below gets its
    // value.
    port->board().faults().drop_responses = 1;
    EXPECT_EQ(fatal_text([&] { esp.read_reg(CHIP_DETECT_MAGIC_REG_ADDR); }), "Timed out waiting for packet header");
    EXPECT_EQ(esp.read_reg(CHIP_DETECT_MAGIC_REG_ADDR), 0x00F01D83u);  // the link stays usable
}

}  // namespace

namespace {

// Every ESP32-C3 silicon revision is detected (each detection word), and its flash is reached
// through the SPI controller where the C3 has it (0x60002000, data buffer at +0x58).
TEST_F(SimFixture, Esp32C3EveryRevisionDetectedAndFlashIdRead) {
    const std::pair<unsigned, uint32_t> revisions[] = {
        {0, 0x6921506F}, {3, 0x1B31506F}, {4, 0x4881606F}, {5, 0x4361606F}};
    for (auto [rev, magic] : revisions) {
        // Adds the revision to a failure message, as the checks are the same for each pass of the
        // loop.
        SCOPED_TRACE(rev);
        sim::BoardConfig config;
        config.chip = sim::Chip::ESP32C3;
        config.chip_rev = rev;
        auto port = board(config);
        auto esp = ESPLoader::detect_chip(port, ESP_ROM_BAUD, "default_reset", false, 7, clock);
        EXPECT_EQ(esp->chip_name(), "ESP32-C3");
        EXPECT_EQ(esp->read_reg(sim::CHIP_DETECT_MAGIC_REG_ADDR), magic);
        EXPECT_EQ(esp->constants().SPI_REG_BASE, 0x60002000u);
        esp->flash_spi_attach(0);
        EXPECT_EQ(esp->flash_id() >> 16, 0x16u);  // 4 MB
    }
}

}  // namespace

namespace {

// The stub speaks on UART0 only: over the ESP32-S2's own USB port the host stays with the ROM.
TEST_F(SimFixture, Esp32S2OverUsbStaysWithTheRomLoader) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32S2;
    config.usb = true;
    auto port = board(config);
    auto esp = ESPLoader::detect_chip(port, ESP_ROM_BAUD, "default_reset", false, 7, clock);
    sink->clear();
    // A null result means no stub was started, and the caller goes on with the ROM loader it
    // already holds.
    EXPECT_EQ(run_stub_or_rom(*esp), nullptr);
    EXPECT_EQ(sink->text(),
              "WARNING: The flasher stub cannot talk over the ESP32-S2's own USB port; staying with the ROM "
              "bootloader (slower).\n");
    // Without a stub the flash still has to be attached before its ID can be read, as
    // Esp32ChipSummaryReads shows for the ESP32.
    attach_flash_for_rom(*esp);
    EXPECT_EQ(esp->flash_id() >> 16, 0x16u);
}

}  // namespace
