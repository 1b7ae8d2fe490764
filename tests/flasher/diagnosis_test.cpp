// The diagnosis that follows a run's failure, and --diagnose, against virtual boards that do
// not answer in different ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "brennix/families/esp32.hpp"
#include "brennix/link/connect_error.hpp"
#include "flasher/cli.hpp"
#include "flasher/diagnosis.hpp"
#include "flasher/errors.hpp"
#include "flasher/run.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLE_PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";

std::string lines_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class Diagnosis : public ::testing::Test {
protected:
    void SetUp() override {
        sim::register_sim_scheme();
        // Nothing of this machine's own adapters and processes gets into the lines.
        empty_ = fs::temp_directory_path() / ("qv-diag-empty-" + std::to_string(::getpid()));
        fs::create_directories(empty_);
        platform::MachineSources sources;
        sources.sysfs_root = sources.proc_root = empty_.string();
        sources.group_file = (empty_ / "group").string();
        flasher::set_machine_sources(sources);
    }
    void TearDown() override {
        flasher::set_machine_sources(std::nullopt);
        fs::remove_all(empty_);
    }

    platform::FakeClock clock;
    fs::path empty_;
};

// The board does not answer: the run's message stands as it was, the diagnosis follows it
// and tells what came back.
TEST_F(Diagnosis, ChipsThatDoNotAnswerAreToldApart) {
    struct Case {
        const char* options;
        const char* cause;
        const char* first_bytes;  // in the "First bytes received" line; null: no such line
    };
    const Case cases[] = {
        {"silent=1", " * Nothing at all came back from the board", nullptr},
        {"start=app&auto_reset=0", "(text at another baud rate) and did not enter the bootloader", "\\x"},
        {"rom_baud=74880", " * The bootloader is \"waiting for download\" but did not answer the sync requests",
         "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT"},
    };
    for (const Case& c : cases) {
        std::string options = c.options;
        SCOPED_TRACE(options);
        flasher::FlasherSettings settings;
        settings.port = "sim://esp32?" + options;
        settings.package = EXAMPLE_PACKAGE.string();
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput capture(sink);
        try {
            flasher::run_quorvinflasher_settings(settings, clock);
            ADD_FAILURE() << "the run succeeded";
        } catch (const flasher::DiagnosedError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Error connecting to ESP: Failed to connect to ESP32: ", 0), 0u)
                << error.what();
            std::string text = lines_of(error.diagnosis);
            EXPECT_EQ(text.rfind("Diagnosis:\n", 0), 0u) << text;
            EXPECT_NE(text.find(c.cause), std::string::npos) << text;
            size_t first = text.find("   First bytes received: ");
            if (!c.first_bytes) {
                EXPECT_EQ(first, std::string::npos) << text;
            } else {
                ASSERT_NE(first, std::string::npos) << text;
                EXPECT_NE(text.find(c.first_bytes, first), std::string::npos) << text;
            }
        }
    }
}

// Without the reset circuit the modem lines do nothing: the board's application keeps
// talking through every connection attempt, and the ROM never starts.
TEST_F(Diagnosis, BoardWithoutAutoResetStaysInItsApplication) {
    auto port = platform::open_serial_port("sim://esp32?start=app&auto_reset=0", 115200, std::nullopt);
    auto* sim_port = dynamic_cast<sim::SimPort*>(port.get());
    ASSERT_NE(sim_port, nullptr);
    brennix::ESP32ROM esp(port, brennix::ESP_ROM_BAUD, false, clock);
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    try {
        esp.connect("default_reset", 1);
        ADD_FAILURE() << "connected";
    } catch (const brennix::ConnectError& error) {
        EXPECT_GT(error.received.size(), 100u);  // the log, again and again
        EXPECT_EQ(error.port, port->name());
    }
    EXPECT_EQ(sim_port->board().state(), sim::VirtualBoard::State::App);
    EXPECT_EQ(sim_port->board().rom_boots(), 0);
    // The port is the loader's own again.
    EXPECT_EQ(esp._port, port);
}

// A ROM at another rate hears, and answers, only a host at that rate.
TEST_F(Diagnosis, RomAtAnotherRateAnswersOnlyThere) {
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    brennix::ESP32ROM deaf(std::string("sim://esp32?rom_baud=74880"), brennix::ESP_ROM_BAUD, false, clock);
    EXPECT_THROW(deaf.connect("default_reset", 1), brennix::ConnectError);
    brennix::ESP32ROM heard(std::string("sim://esp32?rom_baud=74880"), 74880, false, clock);
    EXPECT_NO_THROW(heard.connect("default_reset", 1));
}

TEST_F(Diagnosis, DiagnoseEndsWithAVerdictAndTheStatus) {
    struct Case {
        const char* port;
        bool answered;
        const char* verdict;
    };
    const Case cases[] = {
        {"sim://esp32", true, "Verdict: a chip answered in its bootloader on sim://esp32 (ESP32).\n"},
        {"sim://esp32?start=app&auto_reset=0", false,
         "Verdict: no chip answered in its bootloader on sim://esp32?start=app&auto_reset=0.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        auto sink = std::make_shared<platform::StringSink>();
        platform::ScopedOutput capture(sink);
        EXPECT_EQ(flasher::diagnose_ports(std::string(c.port), clock), c.answered);
        EXPECT_NE(sink->text().find(c.verdict), std::string::npos) << sink->text();
    }
}

TEST_F(Diagnosis, DiagnoseOnTheCommandLine) {
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    // A board that answers: status 0, and no package is wanted.
    EXPECT_EQ(flasher::command_line_main({"quorvinflasher", "--diagnose", "sim://esp32"}), 0);
    EXPECT_NE(sink->text().find("Verdict: a chip answered in its bootloader on sim://esp32 (ESP32).\n"),
              std::string::npos)
        << sink->text();
    // A missing device: the open failure is the verdict, and the status is 1.
    sink->clear();
    EXPECT_EQ(flasher::command_line_main({"quorvinflasher", "--diag", "/dev/qv-no-such-tty"}), 1);
    EXPECT_NE(sink->text().find(" - opens: no: could not open port /dev/qv-no-such-tty"), std::string::npos)
        << sink->text();
    EXPECT_NE(sink->text().find(" * /dev/qv-no-such-tty does not exist.\n * No USB serial adapter is connected"),
              std::string::npos)
        << sink->text();
    // The port may also come with -p, or not at all (every adapter).
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> port;
    };
    const Case cases[] = {
        {{"qv", "-p", "sim://esp32", "--diagnose"}, "sim://esp32"},
        {{"qv", "--diagnose=/dev/ttyUSB1"}, "/dev/ttyUSB1"},
        {{"qv", "--diagnose"}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto request = flasher::parse_diagnose_args(c.argv);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->port, c.port);
    }
    EXPECT_FALSE(flasher::parse_diagnose_args({"qv", "-p", "x", "package.zip"}).has_value());
    EXPECT_THROW(flasher::parse_diagnose_args({"qv", "--diagnose", "a", "b"}), flasher::CommandLineExit);
}

}  // namespace
