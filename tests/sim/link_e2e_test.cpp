// The bootloader library driving the virtual board end to end: the two were written
// independently from the protocol, so each checks the other.
#include <gtest/gtest.h>

#include <sstream>

#include "brennix/flash/flash_ops.hpp"
#include "brennix/link/esploader.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps what the library prints, in order, so that a test can search it for a message and show all
// of it when the check fails.
class CapturedOutput : public platform::OutputSink {
public:
    void write(std::string_view text) override { text_ += text; }
    std::string text_;
};

// One virtual board with its serial port, a fake clock and a captured output. The output sink is
// swapped through a platform-wide call, so the destructor has to put the former one back; this
// also happens when a failed ASSERT or an exception leaves the test early.
struct Session {
    std::shared_ptr<sim::VirtualBoard> board;
    std::shared_ptr<sim::SimPort> port;
    platform::FakeClock clock;
    std::shared_ptr<CapturedOutput> out = std::make_shared<CapturedOutput>();
    std::shared_ptr<platform::OutputSink> saved;

    explicit Session(sim::BoardConfig config) {
        board = std::make_shared<sim::VirtualBoard>(config);
        port = std::make_shared<sim::SimPort>(board);
        saved = platform::swap_output(out);
    }
    ~Session() { platform::swap_output(saved); }
};

// i * 31 repeats every 256 bytes in its low byte, so the i >> 10 term adds one for each further
// KiB: byte 0 is 0 and byte 0x400 is 1. A KiB block written in its neighbour's place therefore
// shows up in a comparison.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
    return b;
}

// The stream holds its own copy of the bytes, zeros included, so `data` may be a temporary that is
// gone before the write starts.
brennix::FlashEntry entry(uint32_t address, const Bytes& data, const std::string& name) {
    auto stream = std::make_shared<std::istringstream>(std::string(data.begin(), data.end()));
    return {address, stream, name};
}

}  // namespace

TEST(LinkOnBoard, DetectStubFlashVerifyAndReset) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    Session s({});
    auto rom = brennix::ESPLoader::detect_chip(s.port, 115200, "default_reset", false, 7, s.clock);
    EXPECT_EQ(rom->chip_name(), "ESP32");
    EXPECT_EQ(rom->read_mac(), (brennix::MacAddress{0x24, 0x0A, 0xC4, 0x01, 0x02, 0x03}));
    auto stub = rom->run_stub();
    ASSERT_TRUE(stub->is_stub());
    stub->change_baud(460800);
    // The tolerance is 0.5 %, here 2304 baud either way.
    EXPECT_NEAR(s.board->baud(), 460800.0, 460800 * 0.005);  // what the stub's divider makes
    // The top byte of the id is the capacity as a power of two: 0x16 means 1 << 22, the 4 MiB set
    // on the next line.
    EXPECT_EQ(stub->flash_id() >> 16, 0x16u);
    stub->flash_set_parameters(4 << 20);

    brennix::FlashArgs args;
    args.flash_size = "4MB";
    // A length that is a multiple neither of four nor of a sector, so the end of the image is a
    // partial piece.
    Bytes app = pattern(0x23456);
    args.addr_filename = {entry(0x10000, app, "app.bin")};
    brennix::erase_flash(*stub, args);
    brennix::write_flash(*stub, args);
    // Looks straight into the board's flash, without the link, so a mistake shared by the
    // library's write and read paths cannot hide here.
    EXPECT_EQ(s.board->flash().read(0x10000, static_cast<uint32_t>(app.size())), app);
    EXPECT_NE(s.out->text_.find("Hash of data verified."), std::string::npos) << s.out->text_;
    // 0x2800 is two and a half 4 KiB sectors, so the read stops inside a sector.
    EXPECT_EQ(stub->read_flash(0x10000, 0x2800), Bytes(app.begin(), app.begin() + 0x2800));

    stub->hard_reset();
    EXPECT_EQ(s.board->state(), sim::VirtualBoard::State::App);
}

TEST(LinkOnBoard, CorruptedBlockFailsTheMd5Check) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    sim::BoardConfig config;
    // Byte 0x10 of the image written below at 0x10000, so the damage falls inside the range that
    // the MD5 covers.
    config.corrupt_flash_at = 0x10010;
    Session s(config);
    auto rom = brennix::ESPLoader::detect_chip(s.port, 115200, "default_reset", false, 7, s.clock);
    auto stub = rom->run_stub();
    brennix::FlashArgs args;
    args.flash_size = "4MB";
    args.addr_filename = {entry(0x10000, pattern(0x1000), "app.bin")};
    try {
        brennix::write_flash(*stub, args);
        // Reached only if the write reports success despite the damage.
        ADD_FAILURE() << "written";
    } catch (const brennix::FatalError& e) {
        EXPECT_STREQ(e.what(), "MD5 of file does not match data in flash!");
    }
}

TEST(LinkOnBoard, RomWritesOnEveryFamily) {
    for (sim::Chip chip : {sim::Chip::ESP8266, sim::Chip::ESP32, sim::Chip::ESP32S2, sim::Chip::ESP32S3BETA2,
                           sim::Chip::ESP32C3}) {
        SCOPED_TRACE(std::string(sim::chip_traits(chip).url_name));
        sim::BoardConfig config;
        config.chip = chip;
        Session s(config);
        auto rom = brennix::ESPLoader::detect_chip(s.port, 115200, "default_reset", false, 7, s.clock);
        EXPECT_EQ(rom->chip_name(), sim::chip_traits(chip).display_name);
        rom->flash_spi_attach(0);  // the ROM reaches the flash only once attached
        EXPECT_EQ(rom->flash_id() >> 16, 0x16u);
        brennix::FlashArgs args;
        args.flash_size = "4MB";
        // The ESP8266 takes the plain write and the other families the compressed one, so the loop
        // exercises both ROM paths.
        args.compress = chip != sim::Chip::ESP8266;
        // One byte more than 12 KiB, which leaves a single byte over after the last full KiB or
        // sector.
        Bytes data = pattern(0x3001);
        args.addr_filename = {entry(0x21000, data, "data.bin")};
        brennix::write_flash(*rom, args);
        EXPECT_EQ(s.board->flash().read(0x21000, 0x3001), data);
    }
}

TEST(LinkOnBoard, SecureDownloadModeIsRecognised) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32S2;
    config.secure_download = true;
    Session s(config);
    try {
        brennix::ESPLoader::detect_chip(s.port, 115200, "default_reset", false, 7, s.clock);
        // Detection must throw; returning a loader object is the failure.
        ADD_FAILURE() << "detected";
    } catch (const brennix::FatalError& e) {
        EXPECT_NE(std::string(e.what()).find("Secure Download Mode is enabled"), std::string::npos) << e.what();
    }
}

// The stub answers the security-info request the same way whether the board runs the uploaded
// image on its CPU model or the stub core built for the host: a board that answered where the
// chip stub refuses would hide the refusal from every host test. The stubs refuse it as a ROM
// without the command does, so the host names it as unsupported; where the ROM lacks the
// command too, the user reads the same message in either mode.
TEST(LinkOnBoard, StubAnswersSecurityInfoAsTheChipStubDoes) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    const std::string refused = "Invalid (unsupported) command 0x14";
    // Turns either outcome, the values or the exception's message, into text, so that answers from
    // different boards can be compared as strings.
    auto answer_of = [](brennix::ESPLoader& esp) -> std::string {
        try {
            brennix::SecurityInfo info = esp.get_security_info();
            return "flags " + std::to_string(info.flags) + " count " + std::to_string(info.flash_crypt_cnt);
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    for (sim::Chip chip : {sim::Chip::ESP8266, sim::Chip::ESP32, sim::Chip::ESP32S2, sim::Chip::ESP32S3BETA2,
                           sim::Chip::ESP32C3}) {
        SCOPED_TRACE(std::string(sim::chip_traits(chip).url_name));
        // Indexed by the `cpu` flag: 0 is the stub core built for the host, 1 the uploaded image
        // on the CPU model.
        std::string answers[2];
        for (bool cpu : {true, false}) {
            sim::BoardConfig config;
            config.chip = chip;
            config.stub_cpu = cpu;
            // Each mode gets a fresh board, so nothing the first stub left behind can affect the
            // second answer.
            Session s(config);
            auto rom = brennix::ESPLoader::detect_chip(s.port, 115200, "default_reset", false, 7, s.clock);
            // Asked before run_stub, while the ROM is still the one answering.
            EXPECT_EQ(answer_of(*rom), sim::chip_traits(chip).rom_security_info ? "flags 0 count 0" : refused);
            // A register read right after the request shows that even a refusal leaves the ROM
            // link in step.
            EXPECT_EQ(rom->read_reg(sim::CHIP_DETECT_MAGIC_REG_ADDR), sim::chip_traits(chip).detect_magic);
            auto stub = rom->run_stub();
            ASSERT_TRUE(stub->is_stub());
            answers[cpu] = answer_of(*stub);
            EXPECT_EQ(stub->flash_id() >> 16, 0x16u);  // the stub still answers afterwards
        }
        EXPECT_EQ(answers[0], answers[1]);
        // Equality alone would also pass if both modes gave the same wrong answer, so the text
        // itself is checked too.
        EXPECT_EQ(answers[1], refused);
    }
}
