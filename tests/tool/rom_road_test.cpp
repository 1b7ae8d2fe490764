// The chip tool on the ROM loader: the flash attached before any flash command, with the pins
// the chip's eFuse names; what a crashed stub printed; writes the ROM cannot verify.
#include "tests/tool/tool_fixture.hpp"

namespace tooltest {
namespace {

constexpr uint32_t PICO_D4_PINS = 0x0B408446;  // CLK 6, Q 17, D 8, CS0 16, HD 11

// The opcodes of the trace's "command op=0x.." lines, in order.
std::vector<std::string> traced_commands(const ToolRun& r) {
    std::vector<std::string> ops;
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);) {
        size_t at = line.find("command op=0x");
        if (at != std::string::npos) ops.push_back(line.substr(at + 11, 4) + line.substr(line.find("data=") + 5));
    }
    return ops;
}

}  // namespace

// An ESP32 with its flash inside the package (an ESP32-PICO-D4) whose stub crashes: the ROM
// loader carries the write, and its first flash-related command is the attach with the pin
// word read from the chip's eFuse, without --spi-connection.
TEST_F(ToolTest, RomRoadAttachesTheFlashThroughTheEfusePins) {
    const Bytes data = pattern(0x2345, 31);
    const std::string data_file = file("data.bin", data);
    for (bool cpu : {true, false}) {
        SCOPED_TRACE(cpu ? "on the CPU model" : "host-built stub");
        sim::BoardConfig config;
        config.chip = sim::Chip::ESP32;
        config.flash_pins = PICO_D4_PINS;
        config.faults.stub_crash = true;
        config.stub_cpu = cpu;
        plug(config);
        ToolRun r = on_board({"--trace", "write_flash", "0x10000", data_file});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.has_line("Enabling SPI flash mode on the pins set in eFuse (0x0b408446)...")) << r.out;
        EXPECT_TRUE(r.has_line("Hash of data verified.")) << r.out;
        EXPECT_EQ(board().flash().read(0x10000, static_cast<uint32_t>(data.size())), data);

        // After the stub's failure: the attach, with the packed word and the ROM's four zero
        // bytes, comes before every command that reaches the flash.
        std::vector<std::string> ops = traced_commands(r);
        auto first = [&](const std::string& op) {
            for (size_t i = 0; i < ops.size(); ++i)
                if (ops[i].starts_with(op)) return i;
            return ops.size();
        };
        size_t attach = first("0x0d");
        ASSERT_LT(attach, ops.size()) << r.out;
        EXPECT_EQ(ops[attach], "0x0d4684400b00000000");
        for (const char* flash_op : {"0x02", "0x03", "0x0b", "0x0e", "0x10", "0x13"}) {
            EXPECT_LT(attach, first(flash_op)) << flash_op;
        }
    }
}

// The ESP8266 ROM cannot digest its flash: a write through it says that it was not verified
// instead of passing over what the flash really holds.
TEST_F(ToolTest, UnverifiedRomWriteSaysSo) {
    const Bytes data = pattern(0x1800, 33);
    const std::string data_file = file("data.bin", data);
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP8266;
    config.corrupt_flash_at = 0x10123;
    plug(config);
    ToolRun r = on_board({"--no-stub", "write_flash", "0x10000", data_file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has_line("WARNING: The 6144 bytes written at 0x00010000 were not verified: the ESP8266 ROM cannot "
                           "compute a flash digest (the flasher stub can)"))
        << r.out;
    EXPECT_FALSE(r.says("Hash of data verified.")) << r.out;
    EXPECT_NE(board().flash().read(0x10000, static_cast<uint32_t>(data.size())), data);

    // Through the stub the same damage is found.
    config.corrupt_flash_at = 0x10123;
    plug(config);
    ToolRun stub = on_board({"write_flash", "0x10000", data_file});
    EXPECT_EQ(stub.status, 2) << stub.out << stub.err;
    EXPECT_TRUE(stub.has_line("A fatal error occurred: MD5 of file does not match data in flash!")) << stub.out;
    EXPECT_FALSE(stub.says("were not verified")) << stub.out;
}

// A stub that crashes in the middle of the conversation (a load from memory the chip does not
// have) stops answering; the error quotes the panic line it printed.
TEST_F(ToolTest, CrashedStubsPanicLineIsInTheError) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32C3;
    plug(config);
    ToolRun r = on_board({"read_mem", "0x3FF5A018"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(r.says("A fatal error occurred: Invalid head of packet (0x0D): the chip printed \"Guru Meditation "
                       "Error: "))
        << r.out;
    EXPECT_TRUE(r.says("address 0x3ff5a018")) << r.out;
}

}  // namespace tooltest
