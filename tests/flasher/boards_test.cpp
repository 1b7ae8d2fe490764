// Several boards in one run, in process on virtual boards: results, the report file, the
// prefixed output, stopping, and the watch's view of the ports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "flasher/board_display.hpp"
#include "flasher/boards.hpp"
#include "flasher/cli.hpp"
#include "flasher/errors.hpp"
#include "flasher/port_watch.hpp"
#include "flasher/shared_compression.hpp"
#include "platform/digest.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"
#include "platform/forwarding_port.hpp"
#include "platform/http.hpp"
#include "platform/output.hpp"
#include "platform/zip.hpp"
#include "sim/sim_port.hpp"

#include "platform/testing/local_http_server.hpp"
#include "platform/visible_text.hpp"
#include "tests/support/hidden_text.hpp"
#include "text_files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLE_PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";

using flasher::testing::slurp;
using flasher::testing::lines_of;

// A fake clock several board threads may share: sleeping advances it at once.
class SharedFakeClock : public platform::Clock {
public:
    // The lock is needed because board threads read the time while others advance it.
    double monotonic() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Takes the lock through monotonic() and not itself as well, since locking a std::mutex twice
    // on one thread is undefined behaviour.
    double wall_time() override { return monotonic(); }
    // Sleeps of different threads add up: two boards sleeping 5 seconds each move the common time
    // by 10. Zero and negative values are ignored, so the time never runs backwards.
    void sleep(double seconds) override {
        std::lock_guard lock(mutex_);
        if (seconds > 0) now_ += seconds;
    }

private:
    std::mutex mutex_;
    // wall_time() hands out the same number, so the start value has to make sense as seconds since
    // the epoch too.
    double now_ = 1.8e9;
};

class TempDir {
public:
    // Can be built only while a test runs, because the name of the current test becomes part of
    // the path.
    TempDir() {
        path = fs::temp_directory_path() /
               ("qv-boards-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        // The overloads taking an error code do not report failures by throwing; an exception
        // leaving a destructor would end the test program.
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Unpacks one file of the example package as the expected content. The archive is read anew on
// each call, which keeps the helper free of shared state.
std::string member(const std::string& name) {
    std::string zip = slurp(EXAMPLE_PACKAGE);
    platform::ZipArchive archive(std::vector<uint8_t>(zip.begin(), zip.end()));
    auto bytes = archive.read(name);
    return {bytes.begin(), bytes.end()};
}

// The flash holds the example package: every image at its offset (the bootloader's header
// bytes set for the chip, its digest made anew for them), nothing elsewhere.
void expect_example_package(const fs::path& flash_file) {
    std::string flash = slurp(flash_file);
    // The offsets below rely on this size. A failure returns from this helper while the calling
    // test goes on.
    ASSERT_EQ(flash.size(), 4u * 1024 * 1024) << flash_file;
    std::string bootloader = member("bootloader.bin"), partitions = member("partitions.bin"),
                firmware = member("firmware.bin");
    // Bytes 2 and 3 of the header are left out of both comparisons, as these are the ones set for
    // the chip.
    EXPECT_EQ(flash.substr(0x1000, 2), bootloader.substr(0, 2));
    // All but its appended digest, which is made anew for the new header bytes and so covers them.
    EXPECT_EQ(flash.substr(0x1004, bootloader.size() - 36), bootloader.substr(4, bootloader.size() - 36));
    // The SHA-256 is computed over the image as it lies in flash, with the changed header, up to
    // the digest itself. Comparing with the digest in the package would fail whenever the header
    // bytes differ.
    const std::vector<uint8_t> written(flash.begin() + 0x1000, flash.begin() + 0x1000 + bootloader.size() - 32);
    const auto digest = platform::sha256(written);
    EXPECT_EQ(flash.substr(0x1000 + bootloader.size() - 32, 32), std::string(digest.begin(), digest.end()));
    EXPECT_EQ(flash.substr(0x8000, partitions.size()), partitions);
    EXPECT_EQ(flash.substr(0x10000, firmware.size()), firmware);
    // The first byte that is not erased may not lie below the bootloader, and the next check finds
    // none behind the end of the firmware.
    EXPECT_GE(flash.find_first_not_of('\xff'), 0x1000u);
    EXPECT_EQ(flash.find_first_not_of('\xff', 0x10000 + firmware.size()), std::string::npos);
}

class SeveralBoards : public ::testing::Test {
protected:
    void SetUp() override { sim::register_sim_scheme(); }

    // Builds the port address of a virtual board whose flash is NAME.bin in the temporary
    // directory. Extra settings are appended as they are, so they must begin with '&'.
    std::string board(const std::string& name, const std::string& mac, const std::string& extra = "") {
        return "sim://esp32?stub_cpu=0&mac=" + mac + "&flash=" + (dir.path / (name + ".bin")).string() + extra;
    }

    TempDir dir;
    SharedFakeClock clock;
};

// Two boards work, one never answers and one loses its line midway. The failures must stay with
// their boards and still make the run as a whole not ok.
TEST_F(SeveralBoards, FaultyBoardsFailAloneAndEveryBoardIsReported) {
    const std::string good1 = board("good1", "24:0a:c4:00:00:01"), good2 = board("good2", "24:0a:c4:00:00:02");
    const std::string silent = board("silent", "24:0a:c4:00:00:03", "&silent=1");
    // The line holds long enough for the MAC to be read, which the report check below relies on,
    // and breaks before the flashing is done.
    const std::string unplugged = board("unplugged", "24:0a:c4:00:00:04", "&unplug_after=60000");
    flasher::FlasherOptions options;
    options.port = good1;
    // The first port has a field of its own and the others follow in this list.
    options.more_ports = {silent, good2, unplugged};
    options.package = EXAMPLE_PACKAGE.string();
    options.report = (dir.path / "report.jsonl").string();
    // A line the report already holds stays.
    std::ofstream(*options.report) << "{\"earlier\": true}\n";

    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    flasher::BoardsControl control;
    control.catch_interrupt = false;
    flasher::BoardsOutcome outcome = flasher::run_boards(options, clock, control);
    const std::string out = sink->text();

    EXPECT_EQ(outcome.ok, 2) << out;
    EXPECT_EQ(outcome.failed, 2) << out;
    EXPECT_EQ(outcome.stopped, 0);
    EXPECT_FALSE(outcome.all_ok());
    expect_example_package(dir.path / "good1.bin");
    expect_example_package(dir.path / "good2.bin");

    auto report = lines_of(slurp(*options.report));
    // One line that was there before and one for each of the four boards.
    ASSERT_EQ(report.size(), 5u) << slurp(*options.report);
    EXPECT_EQ(report[0], "{\"earlier\": true}");
    std::map<std::string, nlohmann::json> by_port;
    for (size_t i = 1; i < report.size(); ++i) {
        auto record = nlohmann::json::parse(report[i]);
        // Boards finish in no fixed order, so the records are found by port. Four different keys
        // then also show that no board was reported twice.
        by_port[record.at("port").get<std::string>()] = record;
    }
    ASSERT_EQ(by_port.size(), 4u);
    for (const auto& [port, mac] : std::vector<std::pair<std::string, std::string>>{
             {good1, "24:0A:C4:00:00:01"}, {good2, "24:0A:C4:00:00:02"}}) {
        const auto& r = by_port.at(port);
        EXPECT_EQ(r.at("result"), "ok");
        EXPECT_EQ(r.at("mac"), mac);
        EXPECT_EQ(r.at("flash_size"), "4MB");
        EXPECT_EQ(r.at("varnix_version"), "1.0.0");
        EXPECT_EQ(r.at("package"), EXAMPLE_PACKAGE.string());
        EXPECT_EQ(r.at("package_sha256").get<std::string>().size(), 64u);
        ASSERT_EQ(r.at("images").size(), 3u);
        EXPECT_EQ(r.at("images")[2].at("offset"), "0x10000");
        EXPECT_EQ(r.at("images")[2].at("md5").get<std::string>().size(), 32u);
        EXPECT_EQ(r.at("message"), "");
        EXPECT_TRUE(r.at("start").get<std::string>().ends_with("Z"));
    }
    const auto& s = by_port.at(silent);
    EXPECT_EQ(s.at("result"), "failed");
    // This chip gave no answer, so there was no MAC to read; the report says null and not an empty
    // text.
    EXPECT_TRUE(s.at("mac").is_null());
    EXPECT_TRUE(s.at("message").get<std::string>().starts_with("Error connecting to ESP: ")) << s;
    const auto& u = by_port.at(unplugged);
    EXPECT_EQ(u.at("result"), "failed");
    EXPECT_EQ(u.at("mac"), "24:0A:C4:00:00:04");  // read before the line went
    EXPECT_FALSE(u.at("message").get<std::string>().empty());

    // Not a terminal: every board line carries its board's name and no other's.
    const std::vector<std::string> ports = {good1, silent, good2, unplugged};
    // Lines before the first one starting with '[' belong to the run as a whole and are not
    // checked. From there up to "Summary:" each line that is not empty must carry a board's
    // prefix.
    bool in_boards = false;
    int writing_lines = 0;
    for (const std::string& line : lines_of(out)) {
        if (line.empty() || line == "Summary:") {
            if (line == "Summary:") in_boards = false;
            continue;
        }
        if (line.starts_with("[")) in_boards = true;
        if (!in_boards) continue;
        int prefixes = 0;
        // The bracket and space after the port are part of the match, so a port that merely begins
        // like another would not count.
        for (const std::string& port : ports) prefixes += line.starts_with("[" + port + "] ");
        EXPECT_EQ(prefixes, 1) << line;
        for (const std::string& port : ports) {
            if (!line.starts_with("[" + port + "] ")) {
                // Looks through the whole line and not just its start, which catches two boards'
                // texts mixed into one line.
                EXPECT_EQ(line.find(port), std::string::npos) << line;
            }
        }
        if (line.find("] Writing ") != std::string::npos) {
            ++writing_lines;
            // The 10 characters skipped are the length of "] Writing ", which leaves for example
            // "25 %".
            const std::string percent = line.substr(line.find("] Writing ") + 10);
            EXPECT_TRUE(percent == "0 %" || percent == "25 %" || percent == "50 %" || percent == "75 %" || percent == "100 %")
                << line;
        }
    }
    // Two good boards with five steps each give 10. The unplugged board may add some before it
    // fails, hence a lower bound.
    EXPECT_GE(writing_lines, 10);  // two boards, 0 to 100 % in quarters
    // The board's own narration stays out; the package is read once.
    EXPECT_EQ(out.find("Hash of data verified."), std::string::npos) << out;
    // Equal first and last positions mean that the text does not occur twice.
    EXPECT_EQ(out.find("Varnix Version: 1.0.0"), out.rfind("Varnix Version: 1.0.0"));
    EXPECT_NE(out.find("4 boards: 2 ok, 2 failed, 0 stopped."), std::string::npos) << out;
}

TEST_F(SeveralBoards, UnwritableReportIsRefusedBeforeAnyBoard) {
    fs::create_directories(dir.path / "locked");
    // Without the write permission no file can be created in this directory.
    fs::permissions(dir.path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // Three ways to be unwritable: the parent directory is missing, it may not be written to, or
    // the path is itself a directory.
    for (const fs::path& report : {dir.path / "missing" / "report.jsonl", dir.path / "locked" / "report.jsonl",
                                   dir.path}) {
        if (::geteuid() == 0 && report.parent_path() == dir.path / "locked") continue;  // root writes anyway
        SCOPED_TRACE(report);
        flasher::FlasherOptions options;
        options.port = board("b1", "24:0a:c4:00:00:01");
        options.more_ports = {board("b2", "24:0a:c4:00:00:02")};
        options.package = EXAMPLE_PACKAGE.string();
        options.report = report.string();
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput capture(sink);
        flasher::BoardsControl control;
        control.catch_interrupt = false;
        try {
            flasher::run_boards(options, clock, control);
            ADD_FAILURE() << "ran";
        } catch (const flasher::QuorvinflasherError& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot write the report file"), std::string::npos) << e.what();
        }
        // The refusal comes before the run prints its first line, and the reason travels in the
        // exception.
        EXPECT_EQ(sink->text(), "");
        EXPECT_FALSE(fs::exists(dir.path / "b1.bin"));  // the board was never opened
        EXPECT_FALSE(fs::exists(dir.path / "b2.bin"));
    }
}

// A disk that fills up while the k-th line is written: half of it reaches the file, then
// every further write of that line fails; the lines after it find room again.
flasher::BoardReport::WriteFn disk_full_at(size_t k) {
    // Both values sit behind shared pointers because a lambda's copied captures are const, and
    // because copies of the function must go on counting together. They have no lock, so lines
    // have to be written one at a time.
    auto line = std::make_shared<size_t>(0);
    auto failing = std::make_shared<bool>(false);
    return [=](int fd, const void* data, size_t size) -> ssize_t {
        if (*failing) {
            *failing = false;
            // Moves past line k, so that the failure does not start again with the next line.
            ++*line;
            errno = ENOSPC;
            return -1;
        }
        if (*line == k) {
            *failing = true;
            // A short write is no error by itself. The caller learns from the smaller count that
            // half is missing and tries again, which leads to the error above.
            return ::write(fd, data, size / 2);
        }
        // One call counts as one line, which holds as long as the report hands over a line in a
        // single write.
        ++*line;
        return ::write(fd, data, size);
    };
}

// The number becomes the last digit of both port and MAC, so it should stay between 0 and 9 for
// the MAC to keep its form.
flasher::BoardState finished_board(int i) {
    flasher::BoardState board;
    board.port = "/dev/ttyUSB" + std::to_string(i);
    board.result = flasher::BoardResult::ok;
    board.mac = "24:0A:C4:00:00:0" + std::to_string(i);
    return board;
}

// Loses the first, the middle and the last line in turn. In each case the half-written line must
// vanish from the file, so that later lines do not get appended to a fragment.
TEST(BoardReportFile, DiskFullAtEachLineKeepsWholeLinesAndCountsTheLoss) {
    TempDir dir;
    const flasher::BoardReport::Package package{"p.zip", std::string(64, 'a'), "1.0.0"};
    constexpr int BOARDS = 3;
    for (size_t k = 0; k < BOARDS; ++k) {
        SCOPED_TRACE("disk full at line " + std::to_string(k));
        const fs::path path = dir.path / ("report-" + std::to_string(k) + ".jsonl");
        std::ofstream(path) << "{\"earlier\": true}\n";
        {
            // The block ends the report's life before the file is read back.
            flasher::BoardReport report(path.string(), disk_full_at(k));
            for (int i = 0; i < BOARDS; ++i) {
                std::string warning = report.append(finished_board(i), package);
                if (static_cast<size_t>(i) == k) {
                    // append() reports a loss through its return value and does not throw; an
                    // empty text means that the line was kept.
                    EXPECT_EQ(warning, "WARNING: Could not write the report line of /dev/ttyUSB" + std::to_string(i) +
                                           " to '" + path.string() +
                                           "': No space left on device. The report does not hold this board.");
                } else {
                    EXPECT_EQ(warning, "");
                }
            }
            EXPECT_EQ(report.lost(), 1);
        }
        const std::string text = slurp(path);
        ASSERT_TRUE(text.ends_with("\n")) << text;
        auto lines = lines_of(text);
        ASSERT_EQ(lines.size(), static_cast<size_t>(BOARDS)) << text;  // the earlier line and the two kept
        std::vector<std::string> ports;
        for (const std::string& line : lines) {
            // parse() throws on a fragment, which fails the test.
            auto record = nlohmann::json::parse(line);  // every line is whole
            if (record.contains("port")) ports.push_back(record.at("port"));
        }
        EXPECT_EQ(std::find(ports.begin(), ports.end(), "/dev/ttyUSB" + std::to_string(k)), ports.end());
    }
}

TEST(BoardReportFile, FragmentOfAnEarlierRunIsCutBeforeTheNextLine) {
    TempDir dir;
    const fs::path path = dir.path / "report.jsonl";
    const flasher::BoardReport::Package package{"p.zip", std::string(64, 'a'), "1.0.0"};
    struct Case {
        std::string before, kept;
        bool warned;
    };
    // Each case gives the file's content before, the part that must survive, and whether a warning
    // is due. Only complete lines survive: a file holding nothing but a fragment ends up with just
    // the new line.
    const std::vector<Case> cases = {
        {"", "", false},
        {"{\"a\": 1}\n", "{\"a\": 1}\n", false},
        {"{\"a\": 1}\n{\"port\": \"/dev/tty", "{\"a\": 1}\n", true},
        {"{\"port\": \"/dev/tty", "", true},
        {"{\"a\": 1}\n" + std::string(10000, 'x'), "{\"a\": 1}\n", true},  // longer than one look back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before.substr(0, 40));
        std::ofstream(path, std::ios::trunc) << c.before;
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput capture(sink);
        {
            flasher::BoardReport report(path.string());
            // The fragment belongs to an earlier run, so cutting it is no loss for this board and
            // the returned warning is empty.
            EXPECT_EQ(report.append(finished_board(1), package), "");
        }
        const std::string text = slurp(path);
        ASSERT_TRUE(text.starts_with(c.kept)) << text;
        // What follows the kept part must be exactly one JSON document; a left-over fragment in
        // front of it would make parse() throw.
        EXPECT_NO_THROW((void)nlohmann::json::parse(text.substr(c.kept.size())));
        // Compares two truths, so a warning without a fragment fails just as a missing one does.
        EXPECT_EQ(sink->text().find("ended in an incomplete line") != std::string::npos, c.warned) << sink->text();
    }
}

// A report line read on a terminal shows what it holds: the characters that would make
// a text show as other text are JSON escapes there, and the values read back unchanged.
TEST(BoardReportFile, HiddenCharactersInEveryTextFieldAreEscaped) {
    // The character is put into every text field in turn of the same record, so one field left
    // unescaped is enough to fail the case.
    for (const std::string& hidden : qvtest::hidden_characters()) {
        SCOPED_TRACE(qvtest::hex_of(hidden));
        flasher::BoardState board = finished_board(1);
        board.port = "/dev/tty" + hidden + "USB0";
        board.serial_number = "SN" + hidden;
        board.chip = "ESP32" + hidden;
        board.flash_size = "4MB" + hidden;
        // After a character that reverses the reading direction, "nib.toob" would be shown as
        // "boot.bin".
        board.message = "Error while writing flash: " + hidden + "nib.toob";
        const flasher::BoardReport::Package package{"https://host/" + hidden + ".zip", std::string(64, 'a'),
                                                    "1.0" + hidden};
        const std::string line = flasher::BoardReport::line(board, package);
        EXPECT_EQ(qvtest::first_hidden(line), "") << line;
        const auto record = nlohmann::json::parse(line);
        // Bytes from 0xC0 up begin a sequence of several bytes in UTF-8. For hidden texts that
        // start lower, the test asks only that the line parses and shows nothing hidden.
        if (static_cast<unsigned char>(hidden[0]) >= 0xC0) {  // UTF-8: kept as it was
            EXPECT_EQ(record.at("port"), board.port);
            EXPECT_EQ(record.at("message"), board.message);
            EXPECT_EQ(record.at("varnix_version"), package.version);
            EXPECT_EQ(record.at("package"), package.source);
        }
    }
}

// A package URL's password is neither shown nor kept in the report.
TEST_F(SeveralBoards, PasswordOfThePackageUrlIsNeitherShownNorKept) {
    platform::testing::LocalHttpServer server;
    server.route("/p.zip", slurp(EXAMPLE_PACKAGE));
    // A name with a dot, as the installer takes for a URL, that leads to the local server.
    const std::string host = "pkg.varnix.test:" + std::to_string(server.port());
    platform::set_http_host_overrides({host + ":127.0.0.1"});
    struct Case {
        std::string userinfo, shown;
    };
    // A user name alone stays readable; a password becomes three stars whether or not a name
    // stands before it.
    const std::vector<Case> cases = {
        {"", ""}, {"ann@", "ann@"}, {":s3cret@", ":***@"}, {"ann:s3cret@", "ann:***@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userinfo);
        for (const std::string path : {"/p.zip", "/missing.zip"}) {
            const std::string shown = "http://" + c.shown + host + path;
            flasher::FlasherOptions options;
            // The length of the user part (0, 4, 8 or 11) gives each case a board with a flash
            // file of its own.
            options.port = board("b-" + std::to_string(c.userinfo.size()), "24:0a:c4:00:00:01");
            options.package = "http://" + c.userinfo + host + path;
            options.no_erase = true;
            options.report = (dir.path / "report.jsonl").string();
            auto sink = std::make_shared<platform::StringSink>();
            platform::ScopedOutput capture(sink);
            flasher::BoardsControl control;
            control.catch_interrupt = false;
            std::string error;
            // The missing package makes the run throw, so the message is kept and searched for the
            // password together with the output.
            try {
                EXPECT_TRUE(flasher::run_boards(options, clock, control).all_ok()) << sink->text();
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_NE(sink->text().find("Getting firmware: " + shown + "\n"), std::string::npos) << sink->text();
            EXPECT_EQ((sink->text() + error).find("s3cret"), std::string::npos) << sink->text() << error;
            if (path == "/missing.zip") {
                EXPECT_NE(error.find(shown), std::string::npos) << error;
            } else {
                EXPECT_EQ(error, "");
                // The report grows over the cases, so the record of this run is the last line.
                auto lines = lines_of(slurp(*options.report));
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(nlohmann::json::parse(lines.back()).at("package"), shown);
            }
        }
    }
    // The override applies beyond this test's objects and has to be taken back, or later tests
    // would inherit it.
    platform::set_http_host_overrides({});
    EXPECT_EQ(slurp(dir.path / "report.jsonl").find("s3cret"), std::string::npos);
}

// Both boards are flashed well, and still the run may not count as all ok, because its record is
// incomplete.
TEST_F(SeveralBoards, ReportThatCannotBeKeptFailsTheRun) {
    struct Case {
        std::string name;
        std::string report;
        flasher::BoardReport::WriteFn write;
        int lost;
    };
    const std::vector<Case> cases = {
        {"a full device", "/dev/full", {}, 2},
        {"a disk that fills at the first line", (dir.path / "r.jsonl").string(), disk_full_at(0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flasher::FlasherOptions options;
        // New boards for each case: a board that already holds the package verifies nothing.
        options.port = board("b1-" + std::to_string(c.lost), "24:0a:c4:00:00:01");
        // The loss count differs between the cases and so serves to give them different flash
        // files.
        options.more_ports = {board("b2-" + std::to_string(c.lost), "24:0a:c4:00:00:02")};
        options.package = EXAMPLE_PACKAGE.string();
        options.no_erase = true;
        options.report = c.report;
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput capture(sink);
        flasher::BoardsControl control;
        control.catch_interrupt = false;
        control.report_write = c.write;
        flasher::BoardsOutcome outcome = flasher::run_boards(options, clock, control);
        EXPECT_EQ(outcome.ok, 2) << sink->text();
        EXPECT_EQ(outcome.report_lost, c.lost);
        EXPECT_FALSE(outcome.all_ok());
        EXPECT_NE(sink->text().find("WARNING: The report file '" + c.report + "' lacks " + std::to_string(c.lost) +
                                    " of these boards"),
                  std::string::npos)
            << sink->text();
    }
}

// Opening a named pipe for writing normally blocks until someone reads it, so a run that simply
// opened the report would hang here. It has to notice this and refuse before a board is opened.
TEST_F(SeveralBoards, NamedPipeWithoutReaderIsRefusedAsReport) {
    const fs::path fifo = dir.path / "report.pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    flasher::FlasherOptions options;
    options.port = board("b1", "24:0a:c4:00:00:01");
    options.package = EXAMPLE_PACKAGE.string();
    options.report = fifo.string();
    flasher::BoardsControl control;
    control.catch_interrupt = false;
    try {
        flasher::run_boards(options, clock, control);
        ADD_FAILURE() << "ran";
    } catch (const flasher::QuorvinflasherError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write the report file '" + fifo.string() +
                                             "': it is a named pipe that no program reads. No board was touched.");
    }
    EXPECT_FALSE(fs::exists(dir.path / "b1.bin"));
}

// Counts the ports open through it, so that a test sees every one closed.
std::atomic<int> open_ports{0};

class CountedPort : public platform::ForwardingPort {
public:
    // Counts the object's lifetime: a port is freed in the sense of this test when its last owner
    // lets go of it, not when some method is called.
    explicit CountedPort(platform::SerialPortPtr inner) : ForwardingPort(std::move(inner)) { ++open_ports; }
    ~CountedPort() override { --open_ports; }
};

TEST_F(SeveralBoards, StopEndsEveryBoardAndFreesItsPort) {
    platform::register_serial_scheme("counted", [](const std::string& url, unsigned baud) {
        // Dropping the 7 letters of "counted" leaves "://esp32?...", which with "sim" in front
        // becomes an ordinary simulator address.
        return std::make_shared<CountedPort>(sim::open_sim_port("sim" + url.substr(7), baud));
    });
    flasher::FlasherOptions options;
    // Silent chips: the run keeps trying to connect until it is stopped.
    options.port = "counted://esp32?silent=1&mac=24:0a:c4:00:00:01";
    options.more_ports = {"counted://esp32?silent=1&mac=24:0a:c4:00:00:02"};
    options.package = EXAMPLE_PACKAGE.string();
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    flasher::BoardsControl control;
    control.catch_interrupt = false;
    // Waits until both ports are open before asking for the stop; an earlier request could end the
    // run with a port that was never opened, and its release would not be tested.
    std::thread stopper([&] {
        while (open_ports.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        control.stop->request();
    });
    // Needs the real clock. On the fake one the connection timeouts would pass at once, and the
    // boards could fail before the stop arrives.
    flasher::BoardsOutcome outcome = flasher::run_boards(options, platform::real_clock(), control);
    stopper.join();
    EXPECT_EQ(outcome.stopped, 2) << sink->text();
    // run_boards() has returned by now, so a count above zero would mean that something still
    // holds a port.
    EXPECT_EQ(open_ports.load(), 0);
    EXPECT_NE(sink->text().find("2 boards: 0 ok, 0 failed, 2 stopped."), std::string::npos) << sink->text();
}

// Boards asking for the same image at once get one compression between them, each its own
// copy of the stream; another image is compressed apart; a failure reaches every asker.
// A backup with several boards: a folder takes one file per board, named after it, made
// before the board's flash is erased; one file for every board is refused before any board.
TEST_F(SeveralBoards, EveryBoardIsBackedUpIntoAFolderOrNoneIsTouched) {
    // Uses the same two boards for each call, so the refused runs and the good one differ only in
    // the backup path.
    const auto options_for = [&](const fs::path& backup) {
        flasher::FlasherOptions options;
        options.port = board("b1", "24:0a:c4:00:00:01", "&flash_size=1MB");
        options.more_ports = {board("b2", "24:0a:c4:00:00:02", "&flash_size=1MB")};
        options.package = EXAMPLE_PACKAGE.string();
        options.backup = backup.string();
        return options;
    };
    flasher::BoardsControl control;
    control.catch_interrupt = false;
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    // A path that is not an existing folder is taken as one file, whether or not its parent
    // exists.
    for (const fs::path& file : {dir.path / "one.bin", dir.path / "missing" / "one.bin"}) {
        SCOPED_TRACE(file);
        try {
            flasher::run_boards(options_for(file), clock, control);
            ADD_FAILURE() << "ran";
        } catch (const flasher::QuorvinflasherError& e) {
            EXPECT_NE(std::string(e.what()).find("Several boards cannot share the backup file"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(fs::exists(dir.path / "b1.bin"));  // no board was opened
        EXPECT_FALSE(fs::exists(file));
    }

    std::string before[2];
    for (int b = 0; b < 2; ++b) {
        // Fills 1 MiB with 0x11 for the first board and 0x22 for the second, so that a backup
        // stored under the wrong board's name is noticed.
        before[b] = std::string(1u << 20, static_cast<char>(0x11 * (b + 1)));
        std::ofstream(dir.path / ("b" + std::to_string(b + 1) + ".bin"), std::ios::binary) << before[b];
    }
    fs::create_directories(dir.path / "backups");
    const flasher::BoardsOutcome outcome = flasher::run_boards(options_for(dir.path / "backups"), clock, control);
    EXPECT_EQ(outcome.ok, 2) << sink->text();
    for (int b = 0; b < 2; ++b) {
        // Backup names carry the MAC in upper case without colons: 24:0a:c4:00:00:01 becomes
        // 240AC4000001.
        const std::string mac = "240AC400000" + std::to_string(b + 1);
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir.path / "backups"))
            if (entry.path().filename().string().find(mac) != std::string::npos) found.push_back(entry.path());
        ASSERT_EQ(found.size(), 1u) << mac;
        // Equality with the old filling proves that the backup was taken before the first change
        // to the flash.
        EXPECT_TRUE(slurp(found[0]) == before[b]) << "the board's own flash, before the package";
        // The flash must differ now, or the check above would also pass for a board that was not
        // written at all.
        EXPECT_FALSE(slurp(dir.path / ("b" + std::to_string(b + 1) + ".bin")) == before[b]);
    }
}

TEST(SharedCompression, EachDistinctImageIsCompressedOnce) {
    std::atomic<int> calls{0};
    flasher::SharedCompression shared([&](std::span<const uint8_t> image) {
        ++calls;
        // Keeps the first compression going long enough for other threads to ask for the same
        // image while it is unfinished.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // others arrive meanwhile
        if (!image.empty() && image[0] == 0xEE) throw std::runtime_error("cannot compress");
        return platform::zlib_compress_best_block(image);
    });
    const std::vector<uint8_t> firmware(100000, 0x5A), bootloader(3000, 0x11), broken(10, 0xEE);
    // The vectors have their full size before the threads start, so each thread writes to its own
    // element and no lock is needed.
    std::vector<platform::ByteBlock> streams(6);
    std::vector<std::string> failures(6);
    std::vector<std::thread> boards;
    for (size_t i = 0; i < streams.size(); ++i) {
        // The index is captured by value, because the loop changes it while the thread is running.
        boards.emplace_back([&, i] {
            streams[i] = shared.compressor()(firmware);
            try {
                shared.compress(broken);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (auto& board : boards) board.join();
    // Twelve requests lead to two compressions, one for each image. The failure is shared as well:
    // the broken image is not tried again for each asker.
    EXPECT_EQ(calls, 2);
    std::set<const uint8_t*> copies;
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(platform::zlib_decompress(streams[i].bytes()), firmware) << "board " << i;
        // Collects the addresses of the streams; if two boards shared one buffer, the set would be
        // smaller than the number of boards.
        copies.insert(streams[i].data());
        EXPECT_EQ(failures[i], "cannot compress");
    }
    EXPECT_EQ(copies.size(), streams.size()) << "each board holds its own copy";
    // An image not seen before costs one more call, which brings the count to 3.
    EXPECT_EQ(platform::zlib_decompress(shared.compress(bootloader).bytes()), bootloader);
    EXPECT_EQ(calls, 3);
}

TEST(BoardOutput, ThreadsWriteToTheirOwnSinkAndQuietCallsStayThere) {
    auto shared = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(shared);
    auto own = std::make_shared<platform::StringSink>();
    std::thread board([&] {
        // Holds for this thread alone; the capture set up by the main thread goes on receiving
        // what the main thread says.
        platform::ScopedThreadOutput mine(own);
        say("board line");
        {
            platform::ScopedOutput quiet(platform::null_sink());  // swaps this thread's sink only
            say("silenced");
        }
        // The quiet scope has ended, so this line must reach the thread's own sink again and not
        // the shared one.
        say("board again");
    });
    board.join();
    say("main line");
    EXPECT_EQ(own->text(), "board line\nboard again\n");
    EXPECT_EQ(shared->text(), "main line\n");
}

TEST(BoardOutput, TerminalRedrawsOneLinePerBoardThenTheSummary) {
    auto sink = std::make_shared<platform::StringSink>();
    // Makes the sink count as a terminal, which selects lines redrawn in place instead of prefixed
    // lines.
    sink->terminal = true;
    flasher::BoardDisplay display(sink, false);
    flasher::BoardState a, b;
    a.id = 1;
    a.port = "/dev/ttyUSB0";
    a.name = "ttyUSB0";
    b.id = 2;
    b.port = "/dev/ttyUSB1";
    b.name = "ttyUSB1";
    display.board_started(a);
    display.board_started(b);
    display.tick();
    a.phase = flasher::RunPhase::writing;
    a.chip = "ESP32-D0WD (revision 1)";
    a.mac = "24:0A:C4:00:00:01";
    a.done = 50;
    a.total = 100;
    display.board_changed(a);
    // The first tick drew two lines; this one has a change to show and therefore moves back over
    // them first.
    display.tick();
    display.tick();  // nothing changed: nothing written
    const std::string drawn = sink->text();
    // The escape sequence ESC [ 2 F puts the cursor at the start of the line two rows up.
    EXPECT_NE(drawn.find("\x1b[2F"), std::string::npos);  // back over the two lines
    // 50 of 100 fills 10 of the bar's 20 cells.
    EXPECT_NE(drawn.find("[##########----------] Writing 50 %"), std::string::npos) << drawn;
    b.result = flasher::BoardResult::failed;
    b.message = "Error connecting to ESP: no answer\nThe board was disconnected.";  // one line wherever shown
    // The second board finishes before the first, yet the summary below lists them in the order
    // they are handed over.
    display.board_finished(b);
    a.result = flasher::BoardResult::ok;
    a.flash_size = "4MB";
    display.board_finished(a);
    display.summary({a, b});
    const std::string out = sink->text();
    // ESC [ 31 m switches to red, so the failure is coloured from its first word on.
    EXPECT_NE(out.find("\x1b[31mfailed: Error connecting to ESP: no answer"), std::string::npos) << out;
    EXPECT_NE(out.find("2 boards: 1 ok, 1 failed, 0 stopped."), std::string::npos) << out;
    auto lines = flasher::BoardDisplay::summary_lines({a, b});
    // The boards' rows are the third and fourth of the five lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[2].find("ttyUSB0"), std::string::npos);
    EXPECT_NE(lines[2].find("ok"), std::string::npos);
    // The line break within the message has become a space, since a second line would break the
    // table.
    EXPECT_TRUE(lines[3].ends_with("Error connecting to ESP: no answer The board was disconnected.")) << lines[3];
}

// A board's live line never wraps, and the step or the failure stays readable on a narrow
// terminal: the chip and MAC columns give way first, then the bar shrinks.
TEST(BoardOutput, LiveLinesKeepTheStepAndTheMessageOnNarrowTerminals) {
    flasher::BoardState writing;
    writing.name = "ttyUSB0";
    writing.chip = "ESP32-D0WD-V3 (revision 3)";
    writing.mac = "24:0A:C4:00:00:01";
    writing.phase = flasher::RunPhase::writing;
    writing.done = 50;
    writing.total = 100;
    // Starts as a copy, so the failed board still has its phase and progress; the result has to
    // win over them in the line.
    flasher::BoardState failed = writing;
    failed.result = flasher::BoardResult::failed;
    failed.message = "Error connecting to ESP: Failed to connect to ESP32: No serial data received.";
    struct Case {
        const flasher::BoardState* board;
        size_t width;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    // At 30 columns the bar has 3 cells, of which 50 % fills one. At 26 the bar is gone and name,
    // gap and step take 7 + 4 + 12 = 23. The failed text has 85 characters with its "failed: ", so
    // at width 100 the 17 of the MAC no longer fit beside it.
    const Case cases[] = {
        {&writing, 120, {"24:0A:C4:00:00:01", "[##########----------] Writing 50 %"}, {}},
        {&writing, 80, {"ttyUSB0", "[##########----------] Writing 50 %"}, {"24:0A:C4"}},
        {&writing, 30, {"ttyUSB0", "[#--] Writing 50 %"}, {}},
        {&writing, 26, {"ttyUSB0    Writing 50 %"}, {"["}},
        {&failed, 160, {"24:0A:C4:00:00:01", failed.message}, {}},
        {&failed, 100, {"failed: " + failed.message}, {"24:0A:C4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        std::string line = flasher::BoardDisplay::live_line(*c.board, c.width);
        std::string visible = line;
        // Colour codes take no room on the screen, so they are removed before the length is
        // measured.
        for (const char* colour : {"\x1b[31m", "\x1b[0m"})
            if (size_t at = visible.find(colour); at != std::string::npos) visible.erase(at, std::string(colour).size());
        // Strictly less: the last column stays free, as a terminal may wrap once it is filled.
        // Bytes equal columns here because the texts are ASCII.
        EXPECT_LT(visible.size(), c.width) << line;
        for (const auto& text : c.shown) EXPECT_NE(line.find(text), std::string::npos) << text << "\n" << line;
        for (const auto& text : c.hidden) EXPECT_EQ(line.find(text), std::string::npos) << text << "\n" << line;
    }
}

TEST(PortWatch, SeesPortsAppearAndComeBack) {
    TempDir dir;
    // The watch looks at the pattern at each call of appeared() and returns what is new since the
    // call before.
    flasher::PortWatch watch({}, {(dir.path / "board*").string()});
    EXPECT_TRUE(watch.appeared().empty());
    // The link leads to a character device, which is enough to pass as a port without real
    // hardware.
    fs::create_symlink("/dev/null", dir.path / "board1");
    fs::create_symlink("/nonexistent", dir.path / "board2");  // a link to nothing is no port
    std::ofstream(dir.path / "board3") << "a file is no port";
    EXPECT_EQ(watch.appeared(), std::vector<std::string>{(dir.path / "board1").string()});
    EXPECT_TRUE(watch.appeared().empty());  // still there: not new
    fs::remove(dir.path / "board1");
    // This call lets the watch see that the port is gone; that is what makes the same path count
    // as new when it returns.
    EXPECT_TRUE(watch.appeared().empty());
    fs::create_symlink("/dev/null", dir.path / "board1");
    EXPECT_EQ(watch.appeared(), std::vector<std::string>{(dir.path / "board1").string()});  // plugged in again
}

TEST(ParseArgs, SeveralBoardsOptions) {
    auto o = flasher::parse_args({"qv", "-p", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "-p", "/dev/ttyUSB2",
                                  "--report", "r.jsonl", "p.zip"});
    // The first port given goes to port, later ones to more_ports in their order, whichever
    // spelling of the option is used.
    EXPECT_EQ(o.port, "/dev/ttyUSB0");
    EXPECT_EQ(o.more_ports, (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB2"}));
    EXPECT_EQ(o.report, "r.jsonl");
    EXPECT_TRUE(flasher::runs_several_boards(o));
    // "--watch-g" is accepted as a shortened "--watch-glob", while "--watch" itself is taken as
    // the exact option although it begins the longer name too. Repeated patterns add up.
    o = flasher::parse_args({"qv", "--watch", "--watch-glob", "/tmp/a*", "--watch-g", "/tmp/b*", "p.zip"});
    EXPECT_TRUE(o.watch);
    EXPECT_EQ(o.watch_globs, (std::vector<std::string>{"/tmp/a*", "/tmp/b*"}));
    EXPECT_TRUE(flasher::parse_args({"qv", "--all-ports", "p.zip"}).all_ports);
    // A single port stays an ordinary run.
    EXPECT_FALSE(flasher::runs_several_boards(flasher::parse_args({"qv", "-p", "/dev/ttyUSB0", "p.zip"})));

    // Refused are showing logs together with several boards, in each of the three ways to ask for
    // them, a watch pattern without --watch, and a value given to an option that takes none.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"qv", "-p", "a", "-p", "b", "--show-logs", "p.zip"},
             {"qv", "--all-ports", "--show-logs", "p.zip"},
             {"qv", "--watch", "--show-logs", "p.zip"},
             {"qv", "--watch-glob", "/tmp/a*", "p.zip"},
             {"qv", "--all-ports=1", "p.zip"},
         }) {
        try {
            flasher::parse_args(argv);
            ADD_FAILURE() << argv[3];
        } catch (const flasher::CommandLineExit& e) {
            // Status 2 marks a wrong command line, apart from the 1 of a run whose boards did not
            // all succeed.
            EXPECT_EQ(e.status, 2) << e.what();
        }
    }
}

}  // namespace
