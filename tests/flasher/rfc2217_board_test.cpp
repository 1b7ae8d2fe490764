// The installer flashing a virtual board behind an RFC 2217 server of our own, which hands
// DTR, RTS and the baud rate on to the board: the board is silent until the reset sequence
// reaches it and hears noise unless the baud change does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "captured_run.hpp"
#include "flasher/errors.hpp"
#include "flasher/run.hpp"
#include "platform/clock.hpp"
#include "platform/zip.hpp"
#include "sim/sim_port.hpp"
#include "tests/support/rfc2217_board_line.hpp"
#include "tests/support/rfc2217_test_server.hpp"
#include "tests/support/written_bootloader.hpp"
#include "text_files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path EXAMPLE_PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";

using test_support::BoardLine;

std::string member(const std::string& name) {
    std::string zip = flasher::testing::slurp(EXAMPLE_PACKAGE);
    platform::ZipArchive archive(std::vector<uint8_t>(zip.begin(), zip.end()));
    auto bytes = archive.read(name);
    return {bytes.begin(), bytes.end()};
}

// True when `wanted` appears in `events` in this order (other events may come between).
bool in_order(const std::vector<std::string>& events, const std::vector<std::string>& wanted) {
    auto at = events.begin();
    for (const std::string& w : wanted) {
        at = std::find(at, events.end(), w);
        if (at == events.end()) return false;
        ++at;
    }
    return true;
}

class BoardBehindServer : public ::testing::Test {
protected:
    std::shared_ptr<sim::SimPort> board_port = sim::open_sim_port("sim://esp32?stub_cpu=0", 115200);
    platform::FakeClock clock;
    std::string output;

    std::string run(const std::string& url, int upload_baud_rate) {
        flasher::FlasherSettings settings;
        settings.port = url;
        settings.upload_baud_rate = upload_baud_rate;
        settings.package = EXAMPLE_PACKAGE.string();
        return flasher::testing::run_captured(settings, clock, output);
    }
};

TEST_F(BoardBehindServer, ResetSequenceAndBaudChangeReachTheBoard) {
    test_support::Rfc2217TestServer server(std::make_shared<BoardLine>(board_port));
    std::string out = run(server.url(), 921600);
    EXPECT_NE(out.find("Changing baud rate to 921600"), std::string::npos) << out;
    EXPECT_NE(out.find("Done! Flashing is complete!"), std::string::npos) << out;
    EXPECT_NE(out.find("] varnix firmware ready"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("Serial port closed!\n")) << out;

    const auto events = server.events();
    // Into the bootloader: each RTS change is followed by DTR written again.
    EXPECT_TRUE(in_order(events, {"DTR 0", "RTS 1", "DTR 0", "DTR 1", "RTS 0", "DTR 1", "DTR 0", "PURGE 1"}))
        << ::testing::PrintToString(events);
    // The stub's rate, then the hard reset (RTS pulse), then the log monitor's rate.
    EXPECT_TRUE(in_order(events, {"BAUD 921600", "RTS 1", "RTS 0"})) << ::testing::PrintToString(events);
    EXPECT_EQ(board_port->baudrate(), 921600u);

    const platform::Bytes& flash = board_port->board().flash().contents();
    const std::string bootloader = member("bootloader.bin");
    const std::string firmware = member("firmware.bin");
    ASSERT_EQ(flash.size(), 4u << 20);
    EXPECT_TRUE(test_support::is_written_bootloader(
        std::string(flash.begin() + 0x1000, flash.begin() + 0x1000 + bootloader.size()), bootloader));
    EXPECT_EQ(std::string(flash.begin() + 0x10000, flash.begin() + 0x10000 + firmware.size()), firmware);
}

TEST_F(BoardBehindServer, AServerThatVanishesMidWriteEndsInTheStepsMessage) {
    test_support::Rfc2217TestServer::Behaviour behaviour;
    behaviour.vanish_after = 60000;  // into the firmware image
    test_support::Rfc2217TestServer server(std::make_shared<BoardLine>(board_port), behaviour);
    try {
        run(server.url(), 460800);
        ADD_FAILURE() << output;
    } catch (const flasher::QuorvinflasherError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Error while writing flash: ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("closed the connection"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(server.url()), std::string::npos) << e.what();
    }
    EXPECT_EQ(output.find("Done!"), std::string::npos) << output;
}

}  // namespace
