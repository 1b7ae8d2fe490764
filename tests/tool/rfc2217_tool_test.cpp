// The chip tool on a board behind an RFC 2217 server: the same port names as the installer.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/rfc2217_board_line.hpp"
#include "tests/support/rfc2217_test_server.hpp"
#include "tool_fixture.hpp"

namespace {

using tooltest::ToolTest;

TEST_F(ToolTest, ChipToolReachesABoardBehindAnRfc2217Server) {
    sim::BoardConfig config;
    config.stub_cpu = false;
    auto board = std::make_shared<sim::SimPort>(std::make_shared<sim::VirtualBoard>(config), 115200);
    test_support::Rfc2217TestServer server(std::make_shared<test_support::BoardLine>(board));
    board->board().flash().load(tooltest::pattern(0x2000, 7));

    // The board stays in its bootloader for the next run (after a hard reset it would run
    // its application, print its log and go, as a virtual board does).
    tooltest::ToolRun mac = run({"-p", server.url(), "--after", "no_reset", "read_mac"});
    EXPECT_EQ(mac.status, 0) << mac.out << mac.err;
    EXPECT_TRUE(mac.says("MAC: ")) << mac.out;

    tooltest::ToolRun read = run({"-p", server.url(), "-b", "921600", "read_flash", "0", "0x2000", path("back.bin")});
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(read_file(path("back.bin")), tooltest::pattern(0x2000, 7));
    const auto events = server.events();
    EXPECT_NE(std::find(events.begin(), events.end(), "BAUD 921600"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "RTS 1"), events.end());
}

}  // namespace
