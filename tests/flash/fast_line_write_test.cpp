// Whole-megabyte writes at 1,500,000 and 2,000,000 baud through the stub image on every
// family's CPU model, on a paced board whose UART loses what overflows its 128-byte receive
// FIFO: at 2,000,000 baud the FIFO lasts 0.64 ms, so the stub may never work longer than
// that without reading the UART, whatever the data makes it do (building the tables of a
// dynamic deflate block, copying a stored block, digesting, waiting for the flash).
//
// The data is real: the first megabyte of machine code (this test program), of text (the
// project's own sources) and a mix of stored and dynamic deflate blocks (pieces of random
// bytes between pieces of text). Every case asserts that no byte was lost and that the flash
// holds exactly the data. Minutes of CPU model time in all: labelled "slow".
#include "brennix/families/stub_loaders.hpp"
#include "brennix/flash/flash_ops.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

using namespace brennix;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t MEGABYTE = 1u << 20;
constexpr uint32_t address = 0x10000;

Bytes read_file(const std::filesystem::path& path, size_t max) {
    std::ifstream in(path, std::ios::binary);
    Bytes data;
    data.resize(max);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(max));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

// Repeats `data` until it is `n` bytes long.
Bytes to_size(Bytes data, size_t n) {
    if (data.empty()) throw std::runtime_error("no data to repeat");
    const size_t original = data.size();
    while (data.size() < n) data.push_back(data[data.size() % original]);
    data.resize(n);
    return data;
}

// The first megabyte of this program: compiled machine code with its tables.
Bytes machine_code() { return to_size(read_file("/proc/self/exe", MEGABYTE), MEGABYTE); }

// The project's C++ sources, one after another.
Bytes text() {
    static const Bytes cached = [] {
        std::vector<std::filesystem::path> files;
        for (const char* dir : {"brennix", "sim", "flasher"})
            for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(QV_SOURCE_DIR) / dir))
                if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".hpp"))
                    files.push_back(e.path());
        std::sort(files.begin(), files.end());
        Bytes all;
        for (const auto& f : files) {
            Bytes b = read_file(f, MEGABYTE);
            all.insert(all.end(), b.begin(), b.end());
            if (all.size() >= MEGABYTE) break;
        }
        return to_size(std::move(all), MEGABYTE);
    }();
    return cached;
}

// Pieces of random bytes (stored blocks) between pieces of text (dynamic blocks).
Bytes mixed() {
    Bytes data = text();
    uint32_t seed = 5;
    for (size_t piece = 0; piece < data.size(); piece += 48 * 1024) {
        size_t end = std::min(data.size(), piece + 24 * 1024);
        for (size_t i = piece; i < end; i++) {
            seed = seed * 1664525u + 1013904223u;
            data[i] = static_cast<uint8_t>(seed >> 24);
        }
    }
    return data;
}

using RomMaker = std::function<std::unique_ptr<ESPLoader>(platform::SerialPortPtr, platform::Clock&)>;

template <typename Rom>
std::unique_ptr<ESPLoader> make_rom(platform::SerialPortPtr port, platform::Clock& clock) {
    return std::make_unique<Rom>(std::move(port), 115200, false, clock);
}

struct Family {
    const char* name;
    sim::Chip chip;
    RomMaker rom;
};

const Family FAMILIES[] = {
    {"esp8266", sim::Chip::ESP8266, make_rom<ESP8266ROM>},
    {"esp32", sim::Chip::ESP32, make_rom<ESP32ROM>},
    {"esp32s2", sim::Chip::ESP32S2, make_rom<ESP32S2ROM>},
    {"esp32s3beta2", sim::Chip::ESP32S3BETA2, make_rom<ESP32S3BETA2ROM>},
    {"esp32c3", sim::Chip::ESP32C3, make_rom<ESP32C3ROM>},
};

struct Data {
    const char* name;
    Bytes (*make)();
};

const Data DATA[] = {{"code", machine_code}, {"text", text}, {"mixed", mixed}};

struct Case {
    std::string name;
    Family family;
    Data data;
    unsigned baud;
    bool compress;
    bool max_timing;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each family meets every kind of data compressed on a flash of typical timing, where the
// stub's own work is what can fall behind the wire; then plain and on a flash at its
// datasheet maximums, where the flash waits are long. The rates, and the data of the
// plain and slow-flash cases, take turns from family to family.
std::vector<Case> cases() {
    std::vector<Case> list;
    auto add = [&](const Family& f, const Data& d, unsigned baud, bool compress, bool max_timing) {
        list.push_back({std::string(f.name) + "_" + d.name + "_" + std::to_string(baud) +
                            (compress ? "_compressed" : "_plain") + (max_timing ? "_max" : "_typical"),
                        f, d, baud, compress, max_timing});
    };
    unsigned turn = 0;
    for (const Family& f : FAMILIES) {
        const unsigned fast = turn % 2 ? 1500000u : 2000000u, slow = turn % 2 ? 2000000u : 1500000u;
        add(f, DATA[0], fast, true, false);
        add(f, DATA[1], slow, true, false);
        add(f, DATA[2], fast, true, false);
        add(f, DATA[turn % 3], slow, true, true);
        add(f, DATA[(turn + 1) % 3], fast, false, true);
        add(f, DATA[(turn + 2) % 3], slow, false, false);
        ++turn;
    }
    return list;
}

class FastLine : public ::testing::TestWithParam<Case> {
protected:
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    platform::FakeClock clock;
    std::shared_ptr<sim::VirtualBoard> board;
};

TEST_P(FastLine, MegabyteLandsWithoutALostByte) {
    const Case& c = GetParam();
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    const Bytes data = c.data.make();

    sim::BoardConfig config;
    config.chip = c.family.chip;
    config.pace = true;
    config.flash_timing = c.max_timing ? sim::FlashTiming::max() : sim::FlashTiming::typical();
    board = std::make_shared<sim::VirtualBoard>(config);
    board->set_clock(clock);
    // Programmed long ago: every sector the write touches needs an erase.
    board->flash().load(Bytes(address + data.size() + 0x10000, 0x00));
    auto rom = c.family.rom(std::make_shared<sim::SimPort>(board), clock);
    rom->connect();
    auto stub = rom->run_stub();
    stub->change_baud(c.baud);

    FlashArgs args;
    args.compress = c.compress;
    args.no_compress = !c.compress;
    args.addr_filename = {{address,
                           std::make_shared<std::istringstream>(std::string(data.begin(), data.end()), std::ios::binary),
                           "firmware.bin"}};
    write_flash(*stub, args);

    ASSERT_NE(board->machine(), nullptr) << "the uploaded stub image runs on the CPU model";
    EXPECT_EQ(board->bytes_lost(), 0u);
    EXPECT_EQ(board->flash().read(address, static_cast<uint32_t>(data.size())), data);
    EXPECT_NE(sink->text().find("Hash of data verified."), std::string::npos) << sink->text();
}

INSTANTIATE_TEST_SUITE_P(Families, FastLine, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
