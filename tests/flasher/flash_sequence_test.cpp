// The whole flashing run against a virtual ESP32: package, chip summary, stub, erase,
// write, verification, reset and the board's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "brennix/families/esp32.hpp"
#include "flasher/chip.hpp"
#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "flasher/run.hpp"
#include "package_builder.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"
#include "platform/zip.hpp"
#include "sim/sim_port.hpp"

#include "captured_run.hpp"
#include "text_files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLE_PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";

using flasher::testing::slurp;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FlashSequence : public ::testing::Test {
protected:
    void SetUp() override {
        sim::register_sim_scheme();
        flash_file = fs::temp_directory_path() / ("qv-flash-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove(flash_file);
    }
    void TearDown() override { fs::remove(flash_file); }

    // Runs the installer on a virtual board; returns what it wrote.
    std::string run(const std::string& chip = "esp32", const std::string& extra_options = "",
                    int upload_baud_rate = 460800, bool no_erase = false) {
        flasher::FlasherSettings settings;
        settings.port = "sim://" + chip + "?flash=" + flash_file.string() + extra_options;
        settings.upload_baud_rate = upload_baud_rate;
        settings.no_erase = no_erase;
        settings.package = package;
        return flasher::testing::run_captured(settings, clock, output);
    }

    std::string member(const std::string& name) {
        std::string zip = slurp(EXAMPLE_PACKAGE);
        platform::ZipArchive archive(std::vector<uint8_t>(zip.begin(), zip.end()));
        auto bytes = archive.read(name);
        return {bytes.begin(), bytes.end()};
    }

    platform::FakeClock clock;
    fs::path flash_file;
    std::string output;
    flasher::PackageSource package = EXAMPLE_PACKAGE.string();
};

TEST_F(FlashSequence, WritesEveryImageAndShowsTheBoardLog) {
    std::string out = run();

    for (const char* line : {"Starting firmware upgrade...\n", "File 1: bootloader.bin, Offset: 0x1000\n",
                             "File 3: firmware.bin, Offset: 0x10000\n", "\nChip Info:\n",
                             " - Chip Family: ESP32\n", " - Number of Cores: 2\n", " - MAC Address: 24:0A:C4:01:02:03\n",
                             "Stub running...\n", " - Flash Size: 4MB\n", " - Flash Mode: dio\n",
                             " - Flash Frequency: 40MHz\n", "Hard Resetting...\n",
                             "Done! Flashing is complete!\n\nShowing logs:\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
    }
    EXPECT_EQ(count(out, "Hash of data verified."), 3u);
    EXPECT_NE(out.find("Changing baud rate to 460800"), std::string::npos);
    EXPECT_NE(out.find("] varnix firmware ready\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("Serial port closed!\n")) << out;

    std::string flash = slurp(flash_file);
    ASSERT_EQ(flash.size(), 4u * 1024 * 1024);
    std::string bootloader = member("bootloader.bin");
    std::string partitions = member("partitions.bin");
    std::string firmware = member("firmware.bin");
    // The bootloader's header takes the application's mode and frequency and the detected size.
    EXPECT_EQ(static_cast<uint8_t>(bootloader[2]), 0x00);
    EXPECT_EQ(static_cast<uint8_t>(flash[0x1002]), 0x02);
    EXPECT_EQ(static_cast<uint8_t>(flash[0x1003]), 0x20);
    // Everything else stays but the appended digest, which is made anew for the new header, so
    // that the written image still checks out.
    EXPECT_EQ(flash.substr(0x1004, bootloader.size() - 36), bootloader.substr(4, bootloader.size() - 36));
    const std::vector<uint8_t> written(flash.begin() + 0x1000, flash.begin() + 0x1000 + bootloader.size() - 32);
    const auto digest = platform::sha256(written);
    EXPECT_EQ(flash.substr(0x1000 + bootloader.size() - 32, 32), std::string(digest.begin(), digest.end()));
    EXPECT_NE(out.find("Appended SHA-256 digest of the image updated for the new header\n"), std::string::npos);
    EXPECT_EQ(flash.substr(0x8000, partitions.size()), partitions);
    EXPECT_EQ(flash.substr(0x10000, firmware.size()), firmware);
    auto erased = [&](size_t from, size_t to) {
        return flash.find_first_not_of('\xff', from) >= to;
    };
    EXPECT_TRUE(erased(0, 0x1000));
    EXPECT_TRUE(erased(0x1000 + bootloader.size(), 0x8000));
    EXPECT_TRUE(erased(0x8000 + partitions.size(), 0x10000));
    EXPECT_EQ(flash.find_first_not_of('\xff', 0x10000 + firmware.size()), std::string::npos);
}

TEST_F(FlashSequence, UploadRateDecidesTheBaudChangeAndTheLogMonitorSwitch) {
    std::string at_rom_rate = run("esp32", "", 115200);
    EXPECT_EQ(at_rom_rate.find("Changing baud rate"), std::string::npos);
    EXPECT_NE(at_rom_rate.find("] varnix firmware ready\n"), std::string::npos) << at_rom_rate;

    double before = clock.slept();
    std::string at_log_rate = run("esp32", "", 921600);
    EXPECT_NE(at_log_rate.find("Changing baud rate to 921600"), std::string::npos);
    EXPECT_NE(at_log_rate.find("] varnix firmware ready\n"), std::string::npos) << at_log_rate;
    EXPECT_GT(clock.slept(), before);
}

TEST_F(FlashSequence, NoEraseSkipsOnlyTheWholeChipErase) {
    std::string out = run("esp32", "", 460800, true);
    EXPECT_EQ(out.find("Erasing flash"), std::string::npos);
    EXPECT_EQ(count(out, "Hash of data verified."), 3u);
}

TEST_F(FlashSequence, FailuresNameTheirStep) {
    struct Case {
        const char* chip;
        const char* options;
        const char* message;
    } cases[] = {
        {"esp8266", "", "Error connecting to ESP: This chip is ESP8266 not ESP32. Wrong --chip argument?"},
        {"esp32", "&corrupt_flash=0x20000", "Error while writing flash: MD5 of file does not match data in flash!"},
        {"esp32", "&silent=1", "Error connecting to ESP: Failed to connect to ESP32: Timed out waiting for packet header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + c.options);
        try {
            run(c.chip, c.options);
            ADD_FAILURE() << "the run succeeded";
        } catch (const flasher::QuorvinflasherError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST_F(FlashSequence, DigestMismatchPrintsTheThreeDigestsBeforeFailing) {
    EXPECT_THROW(run("esp32", "&corrupt_flash=0x20000"), flasher::QuorvinflasherError);
    size_t file = output.find("File  md5: ");
    size_t flash = output.find("Flash md5: ");
    size_t erased = output.find("MD5 of 0xFF is ");
    ASSERT_NE(file, std::string::npos) << output;
    EXPECT_LT(file, flash);
    EXPECT_LT(flash, erased);
    EXPECT_EQ(count(output, "Hash of data verified."), 2u);
    EXPECT_EQ(output.find("Hard Resetting..."), std::string::npos);
}

// When the stub fails, the run goes on with the ROM bootloader: the flash ends up as with the
// stub, and one warning says what happened.
TEST_F(FlashSequence, StubFailureFallsBackToTheRomLoader) {
    struct Case {
        const char* options;
        const char* warning;
    } cases[] = {
        // The stub's panic line is all that comes back, and the warning quotes it: the CPU
        // model's own, which starts on a new line, or the canned one of the stub core built for
        // the host.
        {"&stub_crash=1",
         "WARNING: The flasher stub did not start (Invalid head of packet (0x0D): the chip printed \"Guru Meditation "
         "Error: "},
        {"&stub_crash=1&stub_cpu=0",
         "WARNING: The flasher stub did not start (Invalid head of packet (0x47): the chip printed \"Guru Meditation "
         "Error: Core  0 panic'ed (IllegalInstruction)\")"},
        // The stub refuses the baud change and stays at the old rate: it no longer hears the host.
        {"&refuse=0x0F:0x06:1",
         "WARNING: The flasher stub stopped answering (Reading chip details failed: Timed out waiting for packet "
         "header)"},
    };
    std::string expected_flash;
    {
        run();
        expected_flash = slurp(flash_file);
        fs::remove(flash_file);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string out = run("esp32", c.options);
        EXPECT_EQ(count(out, "WARNING: "), 1u) << out;
        EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        EXPECT_NE(out.find("going on with the ROM bootloader"), std::string::npos) << out;
        EXPECT_NE(out.find("Chip erase completed successfully"), std::string::npos) << out;
        EXPECT_EQ(count(out, "Hash of data verified."), 3u) << out;
        EXPECT_NE(out.find("Done! Flashing is complete!"), std::string::npos) << out;
        EXPECT_EQ(slurp(flash_file), expected_flash);
        fs::remove(flash_file);
    }
}

// A chip with the flash inside its package (pins named in eFuse): the stub attaches the flash
// through those pins, on the CPU model and as the host-built stub alike. With a stub that does
// not start, the ROM loader attaches the flash through the pins it reads from the chip's eFuse
// before anything reaches the flash (the board's flash answers nothing before an attach), and
// the run ends as with the stub.
TEST_F(FlashSequence, EmbeddedFlashChipFlashesAndVerifies) {
    std::string expected_flash;
    {
        run();
        expected_flash = slurp(flash_file);
        fs::remove(flash_file);
    }
    const std::string pins = "&flash_pins=0x0B408446";
    for (const std::string& options : {pins, pins + "&stub_cpu=0", pins + "&stub_crash=1",
                                       pins + "&stub_crash=1&stub_cpu=0"}) {
        SCOPED_TRACE(options);
        const bool rom_road = options.find("stub_crash") != std::string::npos;
        std::string out = run("esp32", options);
        EXPECT_EQ(out.find("going on with the ROM bootloader") != std::string::npos, rom_road) << out;
        EXPECT_EQ(out.find("Enabling SPI flash mode on the pins set in eFuse (0x0b408446)...\n") != std::string::npos,
                  rom_road)
            << out;
        EXPECT_NE(out.find(" - Flash Size: 4MB\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Chip erase completed successfully"), std::string::npos) << out;
        EXPECT_EQ(count(out, "Hash of data verified."), 3u) << out;
        EXPECT_NE(out.find("Done! Flashing is complete!"), std::string::npos) << out;
        EXPECT_EQ(slurp(flash_file), expected_flash);
        fs::remove(flash_file);
    }
}

// A flash left write-protected by an application: the run clears the protect bits before it
// erases, says so in one line, and writes what a clean flash gets.
TEST_F(FlashSequence, ProtectedFlashIsUnlockedBeforeTheErase) {
    run();
    const std::string clean = slurp(flash_file);
    fs::remove(flash_file);

    std::string out = run("esp32", "&flash_protect=0x1C");
    EXPECT_EQ(count(out, "Flash was write-protected (status register 0x1c): protect bits cleared\n"), 1u) << out;
    EXPECT_EQ(count(out, "Hash of data verified."), 3u) << out;
    EXPECT_EQ(slurp(flash_file), clean);
    fs::remove(flash_file);
}

// A flash identification of all ones is the idle bus: nothing answers on the flash pins (here
// a ROM loader that has not attached the flash). The size is not guessed: the run ends there,
// before anything is erased, naming the cause.
TEST_F(FlashSequence, FlashThatDoesNotAnswerIsNotGivenASize) {
    auto board = std::make_shared<sim::VirtualBoard>(sim::BoardConfig{});
    brennix::ESP32ROM rom(std::make_shared<sim::SimPort>(board), 115200, false, clock);
    rom.connect();
    try {
        flasher::detect_flash_size(rom);
        FAIL() << "no failure";
    } catch (const flasher::NoFlashError& e) {
        EXPECT_STREQ(e.what(),
                     "Error detecting the flash: flash ID 0xffffff: no flash on these pins. Nothing was written or erased.");
    }
    EXPECT_EQ(board->flash().changes().erased, 0u);
}

TEST_F(FlashSequence, BadPackageNeverTouchesTheChip) {
    flasher::FlasherSettings settings;
    settings.port = "sim://esp32?silent=1";
    settings.package = (fs::temp_directory_path() / "no-such-package.zip").string();
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    EXPECT_THROW(flasher::run_quorvinflasher_settings(settings, clock), flasher::QuorvinflasherError);
    EXPECT_EQ(sink->text().find("Connecting..."), std::string::npos);
}

// A package that cannot fit the detected flash is refused before the whole-chip erase, and
// the board keeps what it held.
TEST_F(FlashSequence, PackageBeyondTheFlashIsRefusedBeforeTheErase) {
    std::string old_content(4u << 20, '\0');
    for (size_t i = 0; i < old_content.size(); ++i) old_content[i] = static_cast<char>(i * 13 + (i >> 12));
    struct Case {
        const char* offset;
        size_t length;
        const char* named;  // in the message: name, length and offset
    } cases[] = {
        {"3F0000", 0x10001, "File firmware.bin (length 65537) at offset 0x3F0000 will not fit in 4194304 bytes"},
        {"FFFFFFFF", 64, "File firmware.bin (length 64) at offset 0xFFFFFFFF will not fit in 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::ofstream(flash_file, std::ios::binary | std::ios::trunc) << old_content;
        std::string image = qvtest::image(0xE9, 2, 0x20, c.length - 4);
        package = std::shared_ptr<std::istream>(std::make_shared<std::istringstream>(qvtest::zip_in_memory(
            {{"release.json",
              std::string(R"({"files": [{"filename": "firmware.bin", "offset": ")") + c.offset + "\"}]}"},
             {"firmware.bin", image}})));
        try {
            run();
            ADD_FAILURE() << "the run succeeded";
        } catch (const flasher::QuorvinflasherError& error) {
            std::string message = error.what();
            EXPECT_NE(message.find(c.named), std::string::npos) << message;
            EXPECT_NE(message.find("This package does not fit this board's flash"), std::string::npos) << message;
            EXPECT_EQ(message.find("--flash-size"), std::string::npos) << message;
        }
        EXPECT_EQ(output.find("Erasing flash"), std::string::npos) << output;
        EXPECT_EQ(output.find("Writing at"), std::string::npos) << output;
        EXPECT_TRUE(slurp(flash_file) == old_content) << "the board's flash changed";
    }
}

}  // namespace
