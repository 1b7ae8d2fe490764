// sim:// URLs: options, errors, the flash file round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/serial.hpp"
#include "sim/sim_options.hpp"
#include "sim/sim_port.hpp"
#include "test_host.hpp"

using namespace simtest;
namespace fs = std::filesystem;

namespace {

// A directory of its own for one test. The name joins the process id and the running test's name,
// so test processes running side by side do not share files. It must be made inside a test body,
// because current_test_info() is null when no test runs.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("varnix-sim-test-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again. A leftover directory of the same name would hand
        // FlashFileRoundTrip an old flash.bin where it expects erased flash.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(SimUrl, OptionsReachTheBoard) {
    // The chip is an esp32s2 because usb and secure_download are not open to every chip: the next
    // test has usb refused on esp32 and secure_download on esp8266.
    auto s = sim::parse_sim_url(
        "sim://esp32s2?flash_size=16MB&mac=02:00:00:aa:bb:cc&usb=1&secure_download=1&drop=2&corrupt=1"
        "&ignore_syncs=3&refuse=0x02:0x08:1&corrupt_flash=0x1000&spi_busy=1&flash=/tmp/f.bin&flash_pins=0x0B408446");
    EXPECT_EQ(s.config.chip, sim::Chip::ESP32S2);
    EXPECT_EQ(s.config.flash_size, 16u << 20);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(s.config.mac, (std::array<uint8_t, 6>{0x02, 0, 0, 0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(s.config.usb);
    EXPECT_TRUE(s.config.secure_download);
    EXPECT_EQ(s.config.faults.drop_responses, 2);
    EXPECT_EQ(s.config.faults.corrupt_responses, 1);
    EXPECT_EQ(s.config.faults.ignore_syncs, 3);
    // Fatal on purpose: the next lines index the first refusal, which must exist.
    ASSERT_EQ(s.config.faults.refusals.size(), 1u);
    EXPECT_EQ(s.config.faults.refusals[0].opcode, 0x02);
    EXPECT_EQ(s.config.faults.refusals[0].error, 0x08);
    EXPECT_EQ(s.config.corrupt_flash_at, 0x1000u);
    EXPECT_TRUE(s.config.spi_busy);
    EXPECT_EQ(s.config.flash_pins, 0x0B408446u);
    EXPECT_EQ(s.flash_path, "/tmp/f.bin");
    EXPECT_EQ(sim::parse_sim_url("sim://esp8266").config.chip, sim::Chip::ESP8266);
    // auto_reset is on when the URL does not name it, so only an explicit 0 turns it off.
    EXPECT_TRUE(sim::parse_sim_url("sim://esp32").config.auto_reset);
    EXPECT_FALSE(sim::parse_sim_url("sim://esp32?auto_reset=0").config.auto_reset);
    EXPECT_EQ(sim::parse_sim_url("sim://esp32?rom_baud=74880").config.rom_baud, 74880u);
    auto encrypted = sim::parse_sim_url(
        "sim://esp32c3?flash_crypt_key=00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF&flash_protect=0x1C");
    ASSERT_TRUE(encrypted.config.flash_crypt_key);
    // Two hex digits make one byte, in text order: digits 2 and 3 ("11") are byte 1, and digits 62
    // and 63 ("FF") are byte 31. The key's second half is in capitals, so both cases of letters
    // must parse.
    EXPECT_EQ((*encrypted.config.flash_crypt_key)[1], 0x11);
    EXPECT_EQ((*encrypted.config.flash_crypt_key)[31], 0xFF);
    EXPECT_EQ(encrypted.config.flash_protect, 0x1C);
    EXPECT_FALSE(sim::parse_sim_url("sim://esp32").config.flash_crypt_key);
}

TEST(SimUrl, BadUrlsAreSerialErrorsWithClearMessages) {
    sim::register_sim_scheme();
    struct Case {
        const char* url;
        // A fragment that the error text must contain, not the whole message.
        const char* words;
    };
    const Case cases[] = {
        {"sim://esp33", "unknown chip 'esp33'"},
        {"sim://esp32?colour=blue", "unknown sim option 'colour'"},
        {"sim://esp32?flash_size=3MB", "flash_size"},
        {"sim://esp32?mac=24:0a", "mac"},
        {"sim://esp32?usb=1", "esp32s2"},
        {"sim://esp8266?secure_download=1", "Secure Download"},
        {"sim://esp32?drop=many", "drop"},
        {"sim://esp8266?flash_pins=1", "fixed"},
        {"sim://esp32?flash_pins=0x40000000", "flash_pins"},
        {"sim://esp32?boot_log=/nonexistent/log.txt", "/nonexistent/log.txt"},
        {"sim://esp32?rom_baud=0", "rom_baud"},
        {"sim://esp32?auto_reset=maybe", "auto_reset"},
        {"sim://esp32?flash_crypt_key=0011", "64 hex digits"},
        {"sim://esp32?flash_crypt_key=zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "flash_crypt_key"},
        {"sim://esp8266?flash_crypt_key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
         "no flash encryption"},
        {"sim://esp32?flash_protect=0x80", "flash_protect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // EXPECT_THROW would check the type but not the text. An exception of another type is not
        // caught here and fails the test, so parse errors must arrive as SerialError, although
        // parse_sim_url itself throws std::invalid_argument.
        try {
            platform::open_serial_port(c.url, 115200);
            ADD_FAILURE() << "opened";
        } catch (const platform::SerialError& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
        }
    }
}

// The options give module sizes (1MB to 16MB); code may make a small flash chip down to 64KB,
// with the capacity byte of its size, but no size a chip cannot have.
TEST(BoardConfig, FlashSizesMadeInCode) {
    struct Case {
        uint32_t size;
        bool accepted;
    };
    // The accepted sizes are powers of two from 64 KB to 16 MB. 96 KB and 3 MB lie in that range
    // but are no powers of two; 32 KB and 32 MB are powers of two just outside it.
    const Case cases[] = {{64u << 10, true}, {128u << 10, true}, {512u << 10, true}, {16u << 20, true},
                          {32u << 10, false}, {3u << 20, false}, {96u << 10, false}, {32u << 20, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        sim::BoardConfig config;
        config.flash_size = c.size;
        if (!c.accepted) {
            EXPECT_THROW(sim::validate(config), std::invalid_argument);
            continue;
        }
        EXPECT_NO_THROW(sim::validate(config));
        sim::VirtualBoard board(config);
        EXPECT_EQ(board.flash().size(), c.size);
        // The third JEDEC byte is the base-two logarithm of the size: 64 KB is 2^16 and gives 16,
        // 16 MB is 2^24 and gives 24.
        EXPECT_EQ(1u << board.flash().jedec_id()[2], c.size);
    }
    EXPECT_EQ(sim::parse_flash_size("512KB"), std::nullopt);  // not an option
}

TEST(SimUrl, OpenedThroughTheSerialLayerItIsAWorkingBoard) {
    sim::register_sim_scheme();
    auto port = platform::open_serial_port("sim://esp32c3", 115200);
    auto* sim_port = dynamic_cast<sim::SimPort*>(port.get());
    ASSERT_NE(sim_port, nullptr);
    // The order matters: RTS holds the chip in reset while DTR pulls IO0 low, so IO0 is already
    // low when releasing RTS starts the chip. With IO0 high it would boot the app instead.
    port->set_dtr(false);
    port->set_rts(true);
    port->set_dtr(true);
    port->set_rts(false);
    // Drops the ROM's boot text, so what is read next is only the answers. One sync request draws
    // eight of them.
    port->reset_input_buffer();
    port->write(encode_frame(request(0x08, sync_body())));
    EXPECT_EQ(decode_frames(port->read(port->in_waiting())).size(), 8u);
    port->close();
    EXPECT_THROW(port->read(1), platform::SerialError);
}

TEST(SimUrl, FlashFileRoundTrip) {
    TempDir dir;
    std::string file = (dir.path / "flash.bin").string();
    std::string url = "sim://esp32?flash_size=1MB&flash=" + file;
    {
        // This port has a scope of its own, so it is closed and destroyed before the file is
        // examined and opened again.
        auto port = sim::open_sim_port(url, 115200);
        EXPECT_EQ(port->board().flash().read(0, 4), Bytes(4, 0xFF));  // no file yet: erased
        port->board().flash().erase_range(0x1000, 1);
        port->board().flash().program(0x1000, Bytes{1, 2, 3, 4});
        port->close();
    }
    // The file holds the whole flash, 1048576 bytes, though only four were programmed.
    ASSERT_EQ(fs::file_size(file), 1u << 20);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temp left
    auto again = sim::open_sim_port(url, 115200);
    EXPECT_EQ(again->board().flash().read(0x1000, 4), (Bytes{1, 2, 3, 4}));
}

TEST(SimUrl, FlashFileLargerThanTheFlashIsRefused) {
    TempDir dir;
    std::string file = (dir.path / "big.bin").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the port opens it. At 1048577 bytes it is one byte too long.
    std::ofstream(file, std::ios::binary) << std::string((1u << 20) + 1, 'x');
    try {
        sim::open_sim_port("sim://esp32?flash_size=1MB&flash=" + file, 115200);
        ADD_FAILURE() << "opened";
    } catch (const platform::SerialError& e) {
        EXPECT_NE(std::string(e.what()).find("more than"), std::string::npos) << e.what();
    }
    // A refused file keeps its size; it is not cut down to fit.
    EXPECT_EQ(fs::file_size(file), (1u << 20) + 1);
}

TEST(SimUrl, StartOptionChoosesWhatRunsFirst) {
    EXPECT_EQ(sim::open_sim_port("sim://esp32", 115200)->board().state(), sim::VirtualBoard::State::Idle);
    auto rom = sim::open_sim_port("sim://esp32?start=bootloader", 115200);
    EXPECT_EQ(rom->board().state(), sim::VirtualBoard::State::Rom);
    // The running app prints its log to a monitor at 921600, then the line ends.
    auto app = sim::open_sim_port("sim://esp32?start=app", 921600);
    // Declared outside the macro so that the text gathered before the exception can still be
    // searched after it.
    std::string log;
    EXPECT_THROW(
        for (;;) {
            Bytes line = app->read_line();
            log.append(line.begin(), line.end());
        },
        platform::SerialError);
    EXPECT_NE(log.find("varnix firmware ready\r\n"), std::string::npos);
    EXPECT_THROW(sim::open_sim_port("sim://esp32?start=later", 115200), platform::SerialError);
}

TEST(SimUrl, BootLogFileReplacesTheAppLog) {
    TempDir dir;
    std::string file = (dir.path / "log.txt").string();
    // One line ends in CRLF and one in a bare LF; both must come out with CRLF.
    std::ofstream(file) << "first line\r\nsecond line\n";
    auto port = sim::open_sim_port("sim://esp32?boot_log=" + file, 921600);
    // DTR is left alone, so IO0 stays high and the RTS pulse boots the app, not the ROM loader.
    port->set_rts(true);
    port->set_rts(false);
    // The log is 25 bytes long, so the read returns fewer than the 100 asked for.
    Bytes raw = port->read(100);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), "first line\r\nsecond line\r\n");
}
