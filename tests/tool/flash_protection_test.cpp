// A flash whose status register protect bits are set keeps its old data through erases and
// writes, without an error. The chip tool clears them before erasing or writing, through the
// stub and through the ROM on every family, and says so in one line (the stubs' own clearing:
// tests/sim/stub_test.cpp). A flash that does not answer at all is named as such.
#include "tests/tool/tool_fixture.hpp"

namespace tooltest {
namespace {

const sim::Chip ALL_CHIPS[] = {sim::Chip::ESP8266, sim::Chip::ESP32, sim::Chip::ESP32S2, sim::Chip::ESP32S3BETA2,
                               sim::Chip::ESP32C3};

std::string name_of(sim::Chip chip) { return std::string(sim::chip_traits(chip).display_name); }

}  // namespace

TEST_F(ToolTest, ProtectedFlashIsUnlockedBeforeWriting) {
    const Bytes data = pattern(0x3000, 51);
    const std::string image = file("data.bin", data);
    for (sim::Chip chip : ALL_CHIPS) {
        for (bool rom : {false, true}) {
            SCOPED_TRACE(name_of(chip) + (rom ? " ROM" : " stub"));
            sim::BoardConfig config;
            config.chip = chip;
            config.flash_protect = 0x1C;  // BP0..BP2: the whole part
            plug(config);
            std::vector<std::string> args;
            if (rom) args.push_back("--no-stub");
            args.insert(args.end(), {"write_flash", "0x10000", image});
            ToolRun w = on_board(args);
            ASSERT_EQ(w.status, 0) << w.out << w.err;
            EXPECT_TRUE(w.has_line("Flash was write-protected (status register 0x1c): protect bits cleared")) << w.out;
            EXPECT_EQ(board().flash().read(0x10000, static_cast<uint32_t>(data.size())), data);
            EXPECT_EQ(board().flash().status(0) & sim::FLASH_STATUS_PROTECT_BITS, 0);

            // Unprotected now: the next write says nothing about it.
            ToolRun again = on_board(args);
            ASSERT_EQ(again.status, 0) << again.out << again.err;
            EXPECT_FALSE(again.says("write-protected")) << again.out;
        }
    }
}

TEST_F(ToolTest, FlashThatDoesNotAnswerIsNamed) {
    const std::string image = file("data.bin", pattern(0x100, 53));
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32;
    config.flash_pins = 0x0B408446;  // an ESP32-PICO: the flash is on other pins
    for (bool rom : {false, true}) {
        SCOPED_TRACE(rom ? "ROM" : "stub");
        plug(config);
        std::vector<std::string> base;
        if (rom) base.push_back("--no-stub");
        const std::string answers_not =
            "A fatal error occurred: The flash does not answer on these pins (flash ID 0xffffff): check "
            "--spi-connection";
        // Attached over the default pins, the flash reads all ones.
        const std::vector<std::string> ops[] = {
            {"read_flash", "--spi-connection", "SPI", "0", "0x100", path("back.bin")},
            {"write_flash", "--spi-connection", "SPI", "0x10000", image},
            {"erase_region", "--spi-connection", "SPI", "0x10000", "0x1000"},
        };
        for (const auto& op : ops) {
            std::vector<std::string> args = base;
            args.insert(args.end(), op.begin(), op.end());
            ToolRun r = on_board(args);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_TRUE(r.has_line(answers_not)) << r.out;
        }
        std::vector<std::string> detect = base;
        detect.insert(detect.end(), {"write_flash", "--spi-connection", "SPI", "--flash_size", "detect", "0x10000", image});
        ToolRun d = on_board(detect);
        EXPECT_EQ(d.status, 2) << d.out << d.err;
        EXPECT_TRUE(d.has_line("A fatal error occurred: flash ID 0xffffff: no flash on these pins: check --spi-connection"))
            << d.out;
        EXPECT_FALSE(std::filesystem::exists(path("back.bin")));
        EXPECT_EQ(board().flash().changes().programmed, 0u);
    }
}

// The chip's own report follows the board's options: flash pins of its own mean a package
// with the flash inside.
TEST_F(ToolTest, EmbeddedFlashBoardReportsItsPackage) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32;
    config.flash_pins = 0x0B408446;
    plug(config);
    ToolRun r = on_board({"chip_id"});
    EXPECT_TRUE(r.has_line("Chip is ESP32-PICO-V3 (revision 3)")) << r.out;
    EXPECT_TRUE(r.says("Embedded Flash")) << r.out;
}

}  // namespace tooltest
