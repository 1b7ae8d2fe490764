// The flash-encryption checks before an encrypted write read each family's own eFuse words,
// and nothing where a family's layout is not known.
#include "tests/tool/tool_fixture.hpp"

namespace tooltest {
namespace {

constexpr uint32_t C3_RD_REPEAT_DATA0 = 0x60008830;  // DIS_DOWNLOAD_MANUAL_ENCRYPT: bit 20
constexpr uint32_t C3_RD_REPEAT_DATA1 = 0x60008834;  // purposes of keys 0 and 1: bits 27:24, 31:28
constexpr uint32_t C3_RD_REPEAT_DATA2 = 0x60008838;  // purposes of keys 2 to 5: 4 bits each from bit 0

// A read of the ESP32's eFuse block (0x3FF5A000..) in a trace line: the request's address
// word, little-endian.
bool reads_esp32_efuses(const ToolRun& r) {
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);) {
        if (line.find("command op=0x0a") != std::string::npos && line.find("a0f53f") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// The ESP32-C3's checks read its own eFuse controller in the ESP32-S2's word layout, through
// the stub as through the ROM: a stub never meets the ESP32's eFuse addresses (a load there
// faults on the chip).
TEST_F(ToolTest, EncryptionChecksReadTheC3sOwnEfuses) {
    const std::string image = file("app.bin", pattern(0x800, 3));
    struct Row {
        std::string what;
        uint32_t data0, data1, data2;
        bool no_stub;
        int status;
        std::vector<std::string> lines;  // expected in the output
    };
    const std::string not_programmed = "Flash encryption key is not programmed";
    const std::string refused =
        "A fatal error occurred: Can't perform encrypted flash write, consult Flash Encryption documentation for "
        "more information";
    const std::string disabled =
        "A fatal error occurred: This chip has encrypt functionality in UART download mode disabled. This is the "
        "Flash Encryption configuration for Production mode instead of Development mode.";
    const std::vector<Row> rows = {
        {"no key, stub", 0, 0, 0, false, 2, {not_programmed, refused}},
        {"no key, ROM", 0, 0, 0, true, 2, {not_programmed, refused}},
        {"XTS-AES-128 key in block 1", 0, 4u << 28, 0, true, 0, {}},
        {"XTS-AES-256 halves in blocks 2 and 5", 0, 0, 2u | 3u << 12, true, 0, {}},
        {"one XTS-AES-256 half only", 0, 2u << 24, 0, true, 2, {not_programmed, refused}},
        {"the S2's download-encrypt bit is not the C3's", 1u << 19, 4u << 24, 0, true, 0, {}},
        {"encrypted download disabled", 1u << 20, 4u << 24, 0, false, 2, {disabled}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sim::BoardConfig config;
        config.chip = sim::Chip::ESP32C3;
        sim::VirtualBoard& board = plug(config);
        board.bus().set(C3_RD_REPEAT_DATA0, row.data0);
        board.bus().set(C3_RD_REPEAT_DATA1, row.data1);
        board.bus().set(C3_RD_REPEAT_DATA2, row.data2);
        std::vector<std::string> args = {"--trace", "write_flash", "--encrypt", "0x10000", image};
        if (row.no_stub) args.insert(args.begin(), "--no-stub");
        ToolRun r = on_board(args);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        for (const std::string& line : row.lines) EXPECT_TRUE(r.has_line(line)) << line << "\n" << r.out;
        if (row.lines.empty()) {
            EXPECT_FALSE(r.says(not_programmed)) << r.out;
        }
        EXPECT_FALSE(r.says("Invalid head of packet")) << r.out;
        EXPECT_FALSE(reads_esp32_efuses(r)) << r.out;
    }
}

// The ESP32-S3 beta 2's eFuse layout is not known: nothing is read for the checks, the user is
// told that they could not be made, and the write goes on only when told to ignore them.
TEST_F(ToolTest, EncryptionChecksThatCannotBeMadeSaySo) {
    const std::string image = file("app.bin", pattern(0x800, 4));
    const std::string warning =
        "WARNING: The flash encryption eFuses of ESP32-S3(beta2) are not known: the flash encryption check could "
        "not be made";
    for (bool no_stub : {false, true}) {
        SCOPED_TRACE(no_stub ? "ROM" : "stub");
        sim::BoardConfig config;
        config.chip = sim::Chip::ESP32S3BETA2;
        plug(config);
        std::vector<std::string> args = {"--trace", "write_flash", "--encrypt", "0x10000", image};
        if (no_stub) args.insert(args.begin(), "--no-stub");
        ToolRun r = on_board(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(r.has_line(warning)) << r.out;
        EXPECT_TRUE(r.has_line("A fatal error occurred: Can't perform encrypted flash write, consult Flash "
                               "Encryption documentation for more information"))
            << r.out;
        EXPECT_FALSE(r.says("Flash encryption key is not programmed")) << r.out;
        EXPECT_FALSE(reads_esp32_efuses(r)) << r.out;
    }
}

}  // namespace tooltest
