// Whole-megabyte writes through the stub onto a flash that takes its datasheet maximums
// (3 ms a page: slower than the wire at 921600 baud and above), on every family's CPU model,
// on a paced board that loses what overflows the UART's receive FIFO. The stub keeps reading
// the UART while the flash programs, and holds back its answers where the flash cannot keep
// up, so nothing may be lost and the flash must hold exactly the data. Minutes of CPU model
// time in all: labelled "slow".
#include "brennix/families/stub_loaders.hpp"
#include "brennix/flash/flash_ops.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

using namespace brennix;
using Bytes = std::vector<uint8_t>;

namespace {

// Random nibbles: compresses to about half, like machine code.
Bytes half_compressible(size_t n, uint32_t seed) {
    Bytes data(n);
    for (auto& b : data) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>((seed >> 24) & 0x0F);
    }
    return data;
}

struct Case {
    std::string name;
    sim::Chip chip;
    std::function<std::unique_ptr<ESPLoader>(platform::SerialPortPtr, platform::Clock&)> rom;
    unsigned baud;
    bool compress;
};

template <typename Rom>
std::unique_ptr<ESPLoader> make_rom(platform::SerialPortPtr port, platform::Clock& clock) {
    return std::make_unique<Rom>(std::move(port), 115200, false, clock);
}

std::vector<Case> cases() {
    struct Family {
        const char* name;
        sim::Chip chip;
        std::function<std::unique_ptr<ESPLoader>(platform::SerialPortPtr, platform::Clock&)> rom;
    };
    const Family families[] = {
        {"esp8266", sim::Chip::ESP8266, make_rom<ESP8266ROM>},
        {"esp32", sim::Chip::ESP32, make_rom<ESP32ROM>},
        {"esp32s2", sim::Chip::ESP32S2, make_rom<ESP32S2ROM>},
        {"esp32s3beta2", sim::Chip::ESP32S3BETA2, make_rom<ESP32S3BETA2ROM>},
        {"esp32c3", sim::Chip::ESP32C3, make_rom<ESP32C3ROM>},
    };
    std::vector<Case> list;
    for (const Family& f : families)
        for (unsigned baud : {921600u, 2000000u})
            for (bool compress : {true, false})
                list.push_back({std::string(f.name) + "_" + std::to_string(baud) + (compress ? "_compressed" : "_plain"),
                                f.chip, f.rom, baud, compress});
    return list;
}

constexpr uint32_t address = 0x10000;

// A paced board whose flash takes its datasheet maximums and was programmed long ago (every
// sector needs an erase); `write` puts data at `address` through the stub at `baud`.
template <typename Param>
class SlowFlash : public ::testing::TestWithParam<Param> {
protected:
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    platform::FakeClock clock;
    std::shared_ptr<sim::VirtualBoard> board;

    // Returns the seconds the write took.
    template <typename RomOf>
    double write(sim::Chip chip, const RomOf& rom_of, unsigned baud, bool compress, const Bytes& data) {
        sim::BoardConfig config;
        config.chip = chip;
        config.pace = true;
        config.flash_timing = sim::FlashTiming::max();
        board = std::make_shared<sim::VirtualBoard>(config);
        board->set_clock(clock);
        board->flash().load(Bytes(address + data.size() + 0x10000, 0x00));
        auto rom = rom_of(std::make_shared<sim::SimPort>(board), clock);
        rom->connect();
        auto stub = rom->run_stub();
        stub->change_baud(baud);

        FlashArgs args;
        args.compress = compress;
        args.no_compress = !compress;
        args.addr_filename = {{address, std::make_shared<std::istringstream>(std::string(data.begin(), data.end()),
                                                                            std::ios::binary),
                               "firmware.bin"}};
        const double start = clock.monotonic();
        write_flash(*stub, args);
        return clock.monotonic() - start;
    }
};

using MaxFlashTiming = SlowFlash<Case>;

TEST_P(MaxFlashTiming, MegabyteLandsWithoutALostByte) {
    const Case& c = GetParam();
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    const Bytes data = half_compressible(1u << 20, 7);
    const double seconds = write(c.chip, c.rom, c.baud, c.compress, data);

    ASSERT_NE(board->machine(), nullptr) << "the uploaded stub image runs on the CPU model";
    EXPECT_EQ(board->bytes_lost(), 0u);
    EXPECT_EQ(board->flash().read(address, static_cast<uint32_t>(data.size())), data);
    EXPECT_NE(sink->text().find("Hash of data verified."), std::string::npos) << sink->text();
    // The flash sets the pace, not the wire: the host waited for 4096 pages at 3 ms each.
    EXPECT_GE(seconds, 4096 * 3e-3);
}

INSTANTIATE_TEST_SUITE_P(Families, MaxFlashTiming, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Data that inflates from a few small blocks to far more than the wire carried: the flash
// work left after the last block outlasts any short command that follows, so the stub
// writes that block before answering it, and the host waits for a block as long as the
// flash may need for what it inflates to (the random part keeps the whole file's ratio low).
struct Squeezed {
    std::string name;
    sim::Chip chip;
    std::function<std::unique_ptr<ESPLoader>(platform::SerialPortPtr, platform::Clock&)> rom;
    std::function<Bytes()> data;
};

Bytes random_then_zeros() {
    Bytes data(2u << 20, 0x00);
    uint32_t seed = 11;
    for (size_t i = 0; i < (512u << 10); i++) {
        seed = seed * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>(seed >> 24);
    }
    return data;
}

using MaxFlashTimingSqueezed = SlowFlash<Squeezed>;

TEST_P(MaxFlashTimingSqueezed, LastBlockIsWrittenBeforeItsAnswer) {
    const Squeezed& c = GetParam();
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    const Bytes data = c.data();
    write(c.chip, c.rom, 921600, true, data);

    ASSERT_NE(board->machine(), nullptr) << "the uploaded stub image runs on the CPU model";
    EXPECT_EQ(board->bytes_lost(), 0u);
    EXPECT_EQ(board->flash().read(address, static_cast<uint32_t>(data.size())), data);
    EXPECT_NE(sink->text().find("Hash of data verified."), std::string::npos) << sink->text();
}

Bytes filled(uint8_t value) { return Bytes(1u << 20, value); }

INSTANTIATE_TEST_SUITE_P(
    Data, MaxFlashTimingSqueezed,
    ::testing::Values(Squeezed{"esp32_zeros", sim::Chip::ESP32, make_rom<ESP32ROM>, [] { return filled(0x00); }},
                      Squeezed{"esp32_erased", sim::Chip::ESP32, make_rom<ESP32ROM>, [] { return filled(0xFF); }},
                      Squeezed{"esp32_random_then_zeros", sim::Chip::ESP32, make_rom<ESP32ROM>, random_then_zeros},
                      Squeezed{"esp32c3_zeros", sim::Chip::ESP32C3, make_rom<ESP32C3ROM>, [] { return filled(0x00); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
