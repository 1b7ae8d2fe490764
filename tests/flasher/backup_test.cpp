// A way back for the board's flash: the backup before a run changes it (and every way it can
// fail without losing anything), the restore of a backup, and the re-flash that writes only
// the pieces that changed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "flasher/backup.hpp"
#include "flasher/errors.hpp"
#include "flasher/run.hpp"
#include "captured_run.hpp"
#include "package_builder.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "platform/zip.hpp"
#include "sim/sim_port.hpp"

namespace {

namespace fs = std::filesystem;
using flasher::RunPhase;

const fs::path EXAMPLE_PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";
constexpr size_t FLASH_SIZE = 1u << 20;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string contents(const sim::VirtualBoard& board) {
    const auto& bytes = board.flash().contents();
    return {bytes.begin(), bytes.end()};
}

// Flash content nobody would write by chance.
std::string known_data(size_t size) {
    std::mt19937 rng(7);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

std::string example_member(const std::string& name) {
    std::string zip = slurp(EXAMPLE_PACKAGE);
    platform::ZipArchive archive(std::vector<uint8_t>(zip.begin(), zip.end()));
    auto bytes = archive.read(name);
    return {bytes.begin(), bytes.end()};
}

// The run's phases and backup progress reach the test, which may hurt the board there.
class Hooks : public flasher::RunObserver {
public:
    std::function<void(RunPhase)> on_phase;
    std::function<void(uint64_t, uint64_t)> on_backed_up;
    void phase(RunPhase phase) override {
        if (on_phase) on_phase(phase);
    }
    void backed_up(uint64_t done, uint64_t total) override {
        if (on_backed_up) on_backed_up(done, total);
    }
};

// Boards on "kept://CHIP?OPTIONS": a "sim://" board the test keeps hold of, its flash
// loaded with `preload` when that is set.
std::shared_ptr<sim::VirtualBoard> kept_board;
std::string preload;

class FlashBackup : public ::testing::Test {
protected:
    void SetUp() override {
        platform::register_serial_scheme("kept", [](const std::string& url, unsigned baud) -> platform::SerialPortPtr {
            auto port = sim::open_sim_port("sim" + url.substr(4), baud);
            kept_board = port->board_ptr();
            if (!preload.empty()) kept_board->flash().load(std::vector<uint8_t>(preload.begin(), preload.end()));
            return port;
        });
        kept_board.reset();
        preload = known_data(FLASH_SIZE);
        dir = fs::temp_directory_path() / ("qv-backup-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        settings.port = "kept://esp32?flash_size=1MB";
        settings.package = EXAMPLE_PACKAGE.string();
        settings.observer = hooks;
    }
    void TearDown() override {
        fs::remove_all(dir);
        kept_board.reset();
        preload.clear();
    }

    // Runs the installer; returns what it wrote (also kept in `output` when it fails).
    std::string run() {
        return flasher::testing::run_captured(settings, clock, output);
    }

    // Runs a backup that must fail; returns its message.
    std::string failing_run() {
        try {
            run();
        } catch (const flasher::QuorvinflasherError& error) {
            return error.what();
        }
        ADD_FAILURE() << "the run succeeded:\n" << output;
        return "";
    }

    // Nothing was erased or programmed and the flash holds what it held.
    void expect_flash_untouched(const std::string& before) {
        ASSERT_TRUE(kept_board);
        EXPECT_EQ(kept_board->flash().changes().programmed, 0u);
        EXPECT_EQ(kept_board->flash().changes().erased, 0u);
        EXPECT_TRUE(contents(*kept_board) == before) << "the flash changed";
    }

    // Only the target's directory was there before: no file, no temporary file.
    void expect_no_file_left() {
        EXPECT_TRUE(fs::is_empty(dir)) << fs::directory_iterator(dir)->path();
    }

    platform::FakeClock clock;
    fs::path dir;
    std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
    flasher::FlasherSettings settings;
    std::string output;
};

TEST_F(FlashBackup, BacksUpBeforeTheEraseAndRestoresByteForByte) {
    const std::string original = preload;
    fs::path backup = dir / "board.bin";
    settings.backup = backup.string();
    size_t erasing_at = std::string::npos;
    hooks->on_phase = [&](RunPhase phase) {
        if (phase == RunPhase::erasing) erasing_at = kept_board->flash().changes().erased;
    };
    std::string out = run();
    EXPECT_EQ(erasing_at, 0u);
    EXPECT_TRUE(slurp(backup) == original) << "the backup differs from the flash";
    size_t backing_up = out.find("Backing up 1048576 bytes of flash to '" + backup.string() + "'...\n");
    size_t saved = out.find("Backup saved to '" + backup.string() + "'");
    size_t erase = out.find("Erasing flash");
    ASSERT_NE(backing_up, std::string::npos) << out;
    EXPECT_LT(out.find(" - Flash Size: 1MB\n"), backing_up);
    EXPECT_NE(out.find("Reading at 0x00004000... (1 %)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Reading at 0x00100000... (100 %)\n"), std::string::npos) << out;
    EXPECT_LT(backing_up, saved);
    EXPECT_LT(saved, erase);
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::others_read, fs::perms::none);

    // The package is on the board now; the backup puts back what was there.
    std::string flashed = contents(*kept_board);
    ASSERT_FALSE(flashed == original);
    preload = flashed;
    settings.backup.reset();
    settings.restore = backup.string();
    settings.package = "";
    out = run();
    EXPECT_TRUE(contents(*kept_board) == original) << "the restore is not byte-exact";
    EXPECT_NE(out.find("Starting firmware upgrade...\nRestoring a flash image of 1048576 bytes\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Varnix Version"), std::string::npos) << out;
    EXPECT_EQ(out.find("File 1:"), std::string::npos) << out;
    EXPECT_EQ(out.find(" - Flash Mode:"), std::string::npos) << out;
    EXPECT_NE(out.find("Hash of data verified."), std::string::npos) << out;
    EXPECT_NE(out.find("Done! Flashing is complete!"), std::string::npos) << out;
}

// A whole 4 MB flash written back: the board answers every block of a correct host at every
// rate, however long the stub works on one.
class WholeFlashRestore : public FlashBackup {
protected:
    static constexpr size_t FOUR_MB = 4u << 20;

    void restore(const std::string& image_data, int rate) {
        fs::path image = dir / "image.bin";
        std::ofstream(image, std::ios::binary).write(image_data.data(), static_cast<std::streamsize>(image_data.size()));
        preload = known_data(FOUR_MB / 2);  // the board's flash holds something else
        settings.port = "kept://esp32";
        settings.package = "";
        settings.restore = image.string();
        settings.upload_baud_rate = rate;
        std::string out;
        try {
            out = run();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << "\n" << output;
            return;
        }
        ASSERT_TRUE(kept_board);
        EXPECT_TRUE(contents(*kept_board) == image_data) << "the restore is not byte-exact";
        EXPECT_NE(out.find("Hash of data verified."), std::string::npos) << out;
        EXPECT_NE(out.find("Done! Flashing is complete!"), std::string::npos) << out;
    }
};

// A backup of a mostly empty board compresses to almost nothing and keeps the stub inflating
// long after the last block went out.
TEST_F(WholeFlashRestore, MostlyEmptyImageAtEveryRate) {
    std::string sparse(FOUR_MB, '\xff');
    const std::string code = known_data(4096);
    sparse.replace(0x1000, code.size(), code);
    for (int rate : {115200, 921600}) {
        SCOPED_TRACE(rate);
        restore(sparse, rate);
    }
}

// Data that does not compress: every block is a full one for the stub.
TEST_F(WholeFlashRestore, RandomImage) { restore(known_data(FOUR_MB), 921600); }

// Given a directory, the backup is named after the board and the time.
TEST_F(FlashBackup, ADirectoryTargetNamesTheFileAfterTheBoard) {
    const std::string original = preload;
    settings.backup = dir.string();
    run();
    std::vector<fs::path> files(fs::directory_iterator(dir), {});
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(backup-ESP32-240AC4010203-\d{8}-\d{6}\.bin)"))) << name;
    EXPECT_TRUE(slurp(files[0]) == original);
    EXPECT_NE(output.find("Backing up 1048576 bytes of flash to '" + files[0].string() + "'..."), std::string::npos)
        << output;

    const char* tz = std::getenv("TZ");
    const std::string previous_tz = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(flasher::default_backup_name("ESP32", "24:0A:C4:01:02:03", 1797384600),
              "backup-ESP32-240AC4010203-20261216-013000.bin");
    if (tz) ::setenv("TZ", previous_tz.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

// Whatever goes wrong while the backup is made, the run ends before the erase: the flash
// keeps what it held and no file is left, under the target's name or any other.
TEST_F(FlashBackup, AFailedBackupEndsTheRunWithTheFlashUntouched) {
    struct Case {
        const char* name;
        std::function<void()> hurt;  // arms the fault as the backup starts
        const char* says;
    } cases[] = {
        {"unplugged during the read",
         [&] {
             hooks->on_backed_up = [&](uint64_t done, uint64_t) {
                 if (done >= 0x20000 && kept_board->faults().unplug_after < 0) kept_board->faults().unplug_after = 30;
             };
         },
         "the device was unplugged"},
        {"line noise during the read",
         [&] {
             hooks->on_backed_up = [&](uint64_t done, uint64_t) {
                 if (done == 0x40000) kept_board->faults().corrupt_responses = 2;
             };
         },
         "Error while backing up flash: "},
        {"the chip refuses the read", [&] { kept_board->faults().refusals.push_back({0xD2, 0x05, 1}); },
         "Error while backing up flash: Failed to read flash"},
        {"the flash changes under the read",
         [&] {
             hooks->on_backed_up = [&](uint64_t done, uint64_t total) {
                 if (done == total) {
                     const uint8_t zero = 0;
                     kept_board->flash().program(0x1234, std::span<const uint8_t>(&zero, 1));
                 }
             };
         },
         "differs from the flash's MD5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preload = known_data(FLASH_SIZE);
        hooks->on_backed_up = {};
        hooks->on_phase = [&](RunPhase phase) {
            if (phase == RunPhase::backing_up) c.hurt();
        };
        settings.backup = (dir / "board.bin").string();
        std::string message = failing_run();
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        // A lost port is told in the same words as at every other step.
        const bool unplugged = std::string(c.name) == "unplugged during the read";
        EXPECT_TRUE(message.ends_with(unplugged ? "Nothing was erased or written.\nThe board was disconnected."
                                                : "Nothing was erased or written."))
            << message;
        EXPECT_EQ(output.find("Erasing flash"), std::string::npos) << output;
        EXPECT_EQ(output.find("Writing at"), std::string::npos) << output;
        std::string expected = preload;
        if (std::string(c.name) == "the flash changes under the read") {
            expected[0x1234] = 0;
            EXPECT_EQ(kept_board->flash().changes().programmed, 1u);
        } else {
            expect_flash_untouched(expected);
        }
        EXPECT_TRUE(contents(*kept_board) == expected);
        expect_no_file_left();
    }
}

// A disk that fills up: the file size limit stands in for it.
TEST_F(FlashBackup, AFullDiskEndsTheRunBeforeTheErase) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    settings.backup = (dir / "board.bin").string();
    std::string message = failing_run();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_NE(message.find("Error while saving the backup to '" + *settings.backup + "': writing: File too large"),
              std::string::npos)
        << message;
    EXPECT_EQ(output.find("Erasing flash"), std::string::npos) << output;
    expect_flash_untouched(preload);
    expect_no_file_left();
}

// A backup that cannot be written is refused before the port is opened, and a backup never
// replaces a file.
TEST_F(FlashBackup, AnUnwritableTargetIsRefusedBeforeTheChipIsTouched) {
    fs::path plain_file = dir / "notes.txt";
    std::ofstream(plain_file) << "keep me";
    struct Case {
        fs::path target;
        const char* says;
    } cases[] = {
        {dir / "missing" / "board.bin", "No such file or directory"},
        {plain_file / "board.bin", "Not a directory"},
        {"/proc/qv-board.bin", "Cannot write the backup file '/proc/qv-board.bin' in '/proc'"},
        {plain_file, "already exists"},
        {"", "No backup file name given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        settings.backup = c.target.string();
        std::string message = failing_run();
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with("Nothing was erased or written.")) << message;
        EXPECT_FALSE(kept_board) << "the port was opened";
        EXPECT_EQ(output, "Using '" + settings.port.value() + "' as serial port.\nStarting firmware upgrade...\n");
    }
    EXPECT_EQ(slurp(plain_file), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
}

// Only an image of exactly the flash's size is restored; anything else is refused before
// the erase.
TEST_F(FlashBackup, RestoreRefusesAnImageThatIsNotTheWholeFlash) {
    struct Case {
        const char* name;
        std::string image;
        size_t size;
    } cases[] = {
        {"one sector short", known_data(FLASH_SIZE - 4096), FLASH_SIZE - 4096},
        {"one sector over", known_data(FLASH_SIZE + 4096), FLASH_SIZE + 4096},
        {"the example's firmware", example_member("firmware.bin"), 262240},
    };
    settings.package = "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path image = dir / "image.bin";
        std::ofstream(image, std::ios::binary | std::ios::trunc) << c.image;
        settings.restore = image.string();
        std::string message = failing_run();
        EXPECT_EQ(message, "The file '" + image.string() + "' holds " + std::to_string(c.size) +
                               " bytes, but this board's flash holds 1048576 bytes: only a backup of the whole flash "
                               "can be restored. Nothing was erased or written.");
        expect_flash_untouched(preload);
    }

    settings.restore = (dir / "no-such.bin").string();
    kept_board.reset();
    EXPECT_NE(failing_run().find("Error opening backup '" + *settings.restore + "'"), std::string::npos);
    EXPECT_FALSE(kept_board) << "the port was opened";
}

// An image to restore is read from whatever the name leads to, a pipe included, and never
// more of it than the largest flash.
TEST(RestoreImage, ReadFromFilesPipesAndDevicesUpToTheLargestFlash) {
    const fs::path dir = fs::temp_directory_path() / ("qv-restore-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string image = known_data(FLASH_SIZE);
    std::ofstream(dir / "board.bin", std::ios::binary) << image;
    auto sized = [&](const char* name, uint64_t size) {
        const fs::path p = dir / name;
        std::ofstream(p).close();
        fs::resize_file(p, size);  // sparse
        return p.string();
    };
    auto read = [](const std::string& path, std::string& message) {
        try {
            auto bytes = flasher::read_restore_image(path);
            return std::string(bytes.begin(), bytes.end());
        } catch (const flasher::QuorvinflasherError& e) {
            message = e.what();
        }
        return std::string();
    };
    struct Case {
        std::string name, path, says;  // says: "" when read whole
    };
    const std::vector<Case> cases = {
        {"a file", (dir / "board.bin").string(), ""},
        {"a sparse file of 3 GB", sized("big.bin", 3ull << 30), "holds 3221225472 bytes, more than any flash"},
        {"one byte over the largest flash", sized("over.bin", (16u << 20) + 1), "holds 16777217 bytes, more than any flash"},
        {"exactly the largest flash", sized("exact.bin", 16u << 20), ""},
        {"an endless device", "/dev/zero", "holds over 16777216 bytes, more than any flash"},
        {"a directory", dir.string(), "Is a directory"},
        {"a missing file", (dir / "none.bin").string(), "Error opening backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        const std::string got = read(c.path, message);
        if (c.says.empty()) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(got.size(), fs::file_size(c.path));
        } else {
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }

    // A pipe, as a shell's "<(cat board.bin)" gives it.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
        EXPECT_EQ(::write(ends[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
        ::close(ends[1]);
    });
    std::string message;
    EXPECT_TRUE(read("/dev/fd/" + std::to_string(ends[0]), message) == image) << message;
    writer.join();
    ::close(ends[0]);

    // A named pipe: what is awaited is said before the wait.
    const fs::path fifo = dir / "board.pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    std::thread named_writer([&] {
        std::ofstream(fifo, std::ios::binary) << image;
    });
    EXPECT_TRUE(read(fifo.string(), message) == image) << message;
    named_writer.join();
    EXPECT_EQ(sink->text(), "Waiting for a program to write the backup into '" + fifo.string() + "'...\n");
    fs::remove_all(dir);
}

// Ctrl+C ends the program at once; the interrupt handler removes the unfinished file first.
TEST(BackupInterrupt, TheUnfinishedFileIsRemoved) {
    const fs::path dir = fs::temp_directory_path() / ("qv-interrupt-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        flasher::BackupFile file((dir / "board.bin").string());
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);  // board.bin.part-XXXXXX
        flasher::discard_unfinished_backup();
        EXPECT_TRUE(fs::is_empty(dir));
    }
    {
        flasher::BackupFile file((dir / "kept.bin").string());
        file.write(std::vector<uint8_t>{1, 2, 3});
        file.keep();
        flasher::discard_unfinished_backup();  // nothing unfinished: the kept file stays
        EXPECT_TRUE(fs::exists(dir / "kept.bin"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
    }
    fs::remove_all(dir);
}

// Without the whole-chip erase only the 64 KiB pieces that differ from the flash are written.
TEST_F(FlashBackup, NoEraseRunWritesOnlyTheChangedPieces) {
    run();  // the example package on the board
    const std::string flashed = contents(*kept_board);
    settings.no_erase = true;

    preload = flashed;
    std::string out = run();
    EXPECT_EQ(kept_board->flash().changes().programmed, 0u) << out;
    EXPECT_EQ(kept_board->flash().changes().erased, 0u) << out;
    EXPECT_TRUE(contents(*kept_board) == flashed);
    for (const char* line : {"Skipping 0x00001000..0x0000705f: unchanged\n", "Skipping 0x00008000..0x00008bff: unchanged\n",
                             "Skipping 0x00010000..0x0001ffff: unchanged\n", "Skipping 0x00040000..0x0004ffff: unchanged\n",
                             "Skipping 0x00050000..0x0005005f: unchanged\n",
                             "Nothing to write: the flash already holds every image.\n", "Hard Resetting...\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    }
    EXPECT_EQ(out.find("Writing at"), std::string::npos) << out;

    // One byte of the firmware differs: its piece alone is written, and verified.
    std::string firmware = example_member("firmware.bin");
    firmware[0x20000 - 0x10000 + 0x1234] ^= 0x5A;
    settings.package = std::shared_ptr<std::istream>(std::make_shared<std::istringstream>(qvtest::zip_in_memory(
        {{"release.json", example_member("release.json")},
         {"bootloader.bin", example_member("bootloader.bin")},
         {"partitions.bin", example_member("partitions.bin")},
         {"firmware.bin", firmware}})));
    out = run();
    const auto& changes = kept_board->flash().changes();
    // Erased and programmed: that piece and nothing else (the stub may program a page twice).
    EXPECT_GE(changes.programmed, 0x10000u) << out;
    EXPECT_EQ(changes.erased, 0x10000u) << out;
    EXPECT_EQ(changes.lowest, 0x20000u);
    EXPECT_EQ(changes.end, 0x30000u);
    std::string expected = flashed;
    expected.replace(0x10000, firmware.size(), firmware);
    EXPECT_TRUE(contents(*kept_board) == expected) << "the flash is not the changed package";
    EXPECT_EQ(out.find("Skipping 0x00020000"), std::string::npos) << out;
    EXPECT_NE(out.find("Skipping 0x00030000..0x0003ffff: unchanged\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Writing at 0x00020000"), std::string::npos) << out;
    EXPECT_NE(out.find("Hash of data verified."), std::string::npos) << out;
}

}  // namespace
