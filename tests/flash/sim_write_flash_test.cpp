// The flash operations against the virtual board: the ROM, the stub and the NOR flash
// behind them, as the flashing sequence drives them.
#include "brennix/families/stub_loaders.hpp"
#include "brennix/flash/flash_ops.hpp"
#include "brennix/flash/memory_stream.hpp"
#include "brennix/link/flash_time_limits.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"
#include "platform/forwarding_port.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"
#include "tests/images/image_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

using namespace brennix;
using testimg::Bytes;

namespace {

Bytes pattern(size_t n, unsigned seed) {
    Bytes data(n);
    uint32_t x = seed;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>((x >> 24) & (seed % 2 ? 0xFF : 0x0F));  // odd seeds compress badly
    }
    return data;
}

FlashEntry entry(uint32_t address, const Bytes& data, std::string name) {
    return {address, std::make_shared<std::istringstream>(std::string(data.begin(), data.end()), std::ios::binary),
            std::move(name)};
}

struct SimWriteFlash : ::testing::Test {
    void SetUp() override {
        if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    }

    template <typename Rom = ESP32ROM>
    std::unique_ptr<ESPLoader> connect(sim::BoardConfig config = {}) {
        board = std::make_shared<sim::VirtualBoard>(config);
        auto rom = std::make_unique<Rom>(std::make_shared<sim::SimPort>(board), 115200, false, clock);
        rom->connect();
        return rom;
    }

    size_t count(const std::string& line) const {
        std::istringstream text(sink->text());
        size_t n = 0;
        for (std::string l; std::getline(text, l);) n += l == line;
        return n;
    }

    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    platform::FakeClock clock;
    std::shared_ptr<sim::VirtualBoard> board;
};

}  // namespace

TEST_F(SimWriteFlash, InstallerRoadThroughTheStub) {
    auto rom = connect();
    auto stub = rom->run_stub();
    stub->change_baud(460800);

    FlashArgs args;
    args.compress = true;
    args.flash_size = "detect";
    args.flash_mode = "dio";
    args.flash_freq = "40m";
    detect_flash_size(*stub, args);
    ASSERT_EQ(args.flash_size, "4MB");
    stub->flash_set_parameters(static_cast<uint32_t>(flash_size_bytes(args.flash_size)));

    Bytes bootloader = testimg::esp32_image({{0x3FFF0000, pattern(9000, 4)}, {0x40078000, pattern(4000, 5)}}, 0,
                                            true, 0x00, 0x0F);
    Bytes partitions = pattern(3072, 6);
    Bytes app = pattern(200000, 7);
    args.addr_filename = {entry(0x1000, bootloader, "bootloader.bin"), entry(0x8000, partitions, "partitions.bin"),
                          entry(0x10000, app, "firmware.bin")};
    erase_flash(*stub, args);
    write_flash(*stub, args);

    // Mode and size/frequency as asked, and the appended digest made anew for them.
    Bytes patched = testimg::header_patched(bootloader, 0x02, 0x20);
    EXPECT_EQ(board->flash().read(0x1000, static_cast<uint32_t>(patched.size())), patched);
    EXPECT_EQ(board->flash().read(0x8000, 3072), partitions);
    EXPECT_EQ(board->flash().read(0x10000, static_cast<uint32_t>(app.size())), app);
    EXPECT_EQ(count("Hash of data verified."), 3u);
    EXPECT_EQ(count("Flash params set to 0x0220"), 1u);
    EXPECT_EQ(board->state(), sim::VirtualBoard::State::Stub);  // still running for the reset that follows
}

TEST_F(SimWriteFlash, CorruptedFlashFailsTheDigestCheck) {
    sim::BoardConfig config;
    config.corrupt_flash_at = 0x10100;
    auto rom = connect(config);
    auto stub = rom->run_stub();
    FlashArgs args;
    args.compress = true;
    args.flash_size = "4MB";
    args.addr_filename = {entry(0x10000, pattern(0x2000, 9), "firmware.bin")};
    try {
        write_flash(*stub, args);
        FAIL() << "the damaged byte went unnoticed";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "MD5 of file does not match data in flash!");
    }
    EXPECT_EQ(count("Hash of data verified."), 0u);
    EXPECT_NE(sink->text().find("Flash md5: "), std::string::npos);
}

TEST_F(SimWriteFlash, RomWritesPlainAndCompressed) {
    auto rom = connect();
    rom->flash_spi_attach(0);  // the ROM reaches the flash only once attached
    Bytes first = pattern(5000, 11), second = pattern(0x3000, 12);
    FlashArgs plain;
    plain.no_stub = true;
    plain.addr_filename = {entry(0x20000, first, "first.bin")};
    write_flash(*rom, plain);
    EXPECT_EQ(plain.compress, false);

    FlashArgs compressed;
    compressed.no_stub = true;
    compressed.compress = true;
    compressed.addr_filename = {entry(0x30000, second, "second.bin")};
    write_flash(*rom, compressed);

    EXPECT_EQ(board->flash().read(0x20000, 5000), first);
    EXPECT_EQ(board->flash().read(0x30000, 0x3000), second);
    EXPECT_EQ(count("Hash of data verified."), 2u);
    EXPECT_EQ(count("Wrote 5120 bytes at 0x00020000 in 0.0 seconds..."), 1u);
    EXPECT_EQ(board->state(), sim::VirtualBoard::State::Rom);
}

TEST_F(SimWriteFlash, Esp8266RomSkipsTheDigest) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP8266;
    auto rom = connect<ESP8266ROM>(config);
    Bytes data = pattern(3000, 13);
    FlashArgs args;
    args.no_stub = true;
    args.addr_filename = {entry(0x40000, data, "user.bin")};
    write_flash(*rom, args);
    EXPECT_EQ(board->flash().read(0x40000, 3000), data);
    EXPECT_EQ(count("Hash of data verified."), 0u);
    EXPECT_EQ(count("WARNING: The 3000 bytes written at 0x00040000 were not verified: the ESP8266 ROM cannot compute "
                    "a flash digest (the flasher stub can)"),
              1u)
        << sink->text();
}

namespace {

// A board whose wire runs at the baud rate and whose flash takes its typical times, on the
// test's fake clock (the loader's clock too, so every wait is instant).
sim::BoardConfig paced(sim::Chip chip) {
    sim::BoardConfig config;
    config.chip = chip;
    config.pace = true;
    config.flash_timing = sim::FlashTiming::typical();
    return config;
}

struct PacedFamily {
    const char* name;
    sim::Chip chip;
    std::function<std::unique_ptr<ESPLoader>(platform::SerialPortPtr, platform::Clock&)> rom;
    bool chip_erase;  // else the write erases as it goes, over old contents
};

size_t count_lines(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

template <typename Rom>
std::unique_ptr<ESPLoader> make_rom(platform::SerialPortPtr port, platform::Clock& clock) {
    return std::make_unique<Rom>(std::move(port), 115200, false, clock);
}

class PacedWrite : public ::testing::TestWithParam<PacedFamily> {
protected:
    void SetUp() override {
        if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    }
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    platform::FakeClock clock;
};

}  // namespace

// The stub answers each block before writing it and works while the next one arrives; on
// a board that loses what overflows its UART FIFO, nothing may be lost, and what lands must
// be exactly the data, on every family, whether or not the chip was erased first.
TEST_P(PacedWrite, BlocksOverlapTheWireWithoutLosingBytes) {
    const PacedFamily& c = GetParam();
    auto board = std::make_shared<sim::VirtualBoard>(paced(c.chip));
    board->set_clock(clock);
    std::vector<uint8_t> old(0x80000, 0x00);  // programmed long ago: every sector needs an erase
    board->flash().load(old);
    auto rom = c.rom(std::make_shared<sim::SimPort>(board), clock);
    rom->connect();
    auto stub = rom->run_stub();
    stub->change_baud(921600);
    FlashArgs args;
    args.compress = true;
    Bytes code = pattern(150000, 4);  // compresses well: several flash pages per block byte
    Bytes noise = pattern(70000, 5);  // does not
    args.addr_filename = {entry(0x10000, code, "firmware.bin"), entry(0x40000, noise, "data.bin")};
    if (c.chip_erase) erase_flash(*stub, args);
    write_flash(*stub, args);
    ASSERT_NE(board->machine(), nullptr) << "the uploaded stub image runs on the CPU model";
    EXPECT_EQ(board->bytes_lost(), 0u);
    EXPECT_EQ(board->flash().read(0x10000, static_cast<uint32_t>(code.size())), code);
    EXPECT_EQ(board->flash().read(0x40000, static_cast<uint32_t>(noise.size())), noise);
    EXPECT_EQ(count_lines(sink->text(), "Hash of data verified."), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Families, PacedWrite,
    ::testing::Values(PacedFamily{"esp8266", sim::Chip::ESP8266, make_rom<ESP8266ROM>, false},
                      PacedFamily{"esp32_after_chip_erase", sim::Chip::ESP32, make_rom<ESP32ROM>, true},
                      PacedFamily{"esp32", sim::Chip::ESP32, make_rom<ESP32ROM>, false},
                      PacedFamily{"esp32s2", sim::Chip::ESP32S2, make_rom<ESP32S2ROM>, false},
                      PacedFamily{"esp32s3beta2", sim::Chip::ESP32S3BETA2, make_rom<ESP32S3BETA2ROM>, true},
                      PacedFamily{"esp32c3", sim::Chip::ESP32C3, make_rom<ESP32C3ROM>, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that does not wait for the answer to a chip erase outruns the chip: the UART
// keeps 128 bytes of what it sends meanwhile and loses the rest, as on a chip.
TEST_F(SimWriteFlash, HostThatOutrunsTheChipLosesBytes) {
    auto board = std::make_shared<sim::VirtualBoard>(paced(sim::Chip::ESP32));
    board->set_clock(clock);
    auto rom = std::make_unique<ESP32ROM>(std::make_shared<sim::SimPort>(board), 115200, false, clock);
    rom->connect();
    auto stub = rom->run_stub();
    Bytes erase{0x00, 0xD0, 0, 0, 0, 0, 0, 0};
    Bytes regs{0x00, 0x09, 0x40, 0x01, 0, 0, 0, 0};  // 20 register writes in one request
    for (int i = 0; i < 20; ++i) {
        for (uint32_t w : {0x3FF00010u, 0x12345678u, 0xFFFFFFFFu, 0u})
            for (int b = 0; b < 4; ++b) regs.push_back(static_cast<uint8_t>(w >> (8 * b)));
    }
    stub->write(erase);
    stub->write(regs);  // at once, while the chip erases
    double start = clock.monotonic();
    // Mid-erase the board counts as busy, so that a host waiting for the answer is not
    // taken for one that has gone quiet (the pseudo-terminal board's reset rule).
    clock.sleep(1.5);
    board->advance();
    EXPECT_GT(board->busy_until(), clock.monotonic() + 8.0);
    Bytes answer = stub->read();
    EXPECT_EQ(answer[1], 0xD0);
    EXPECT_GE(clock.monotonic() - start, 10.0);  // the 4 MB chip erase
    EXPECT_EQ(board->bytes_lost(), regs.size() + 2 - 128);
    // The damaged request is never carried out: no answer that says it was.
    stub->_port->set_timeout(1.0);
    EXPECT_THROW(stub->read(), FatalError);
    EXPECT_EQ(board->bytes_lost(), regs.size() + 2 - 128);
}

namespace {

// A flash inside the chip package, wired as the eFuse pin word says (CLK 6, Q 17, D 8, HD 11,
// CS 16): only an attach with this word reaches it.
constexpr uint32_t EMBEDDED_FLASH_PINS = 0x0B408446;

}  // namespace

TEST_F(SimWriteFlash, EmbeddedFlashIsReachedOnlyThroughItsEfusePins) {
    struct Case {
        sim::Chip chip;
        bool stub_reads_efuse;  // else the host must name the pins itself
    } cases[] = {
        {sim::Chip::ESP32, true},
        {sim::Chip::ESP32S2, true},
        {sim::Chip::ESP32C3, true},
        {sim::Chip::ESP32S3BETA2, false},
    };
    for (const Case& c : cases) {
        for (bool cpu : {true, false}) {
            SCOPED_TRACE(std::string(sim::chip_traits(c.chip).url_name) + (cpu ? " on the CPU model" : " host-built"));
            sim::BoardConfig config;
            config.chip = c.chip;
            config.flash_pins = EMBEDDED_FLASH_PINS;
            config.stub_cpu = cpu;
            board = std::make_shared<sim::VirtualBoard>(config);
            auto rom = ESPLoader::detect_chip(std::make_shared<sim::SimPort>(board), 115200, "default_reset", false,
                                              7, clock);
            auto stub = rom->run_stub();
            ASSERT_TRUE(stub->is_stub());
            auto write = [&](uint32_t addr, const Bytes& data) {
                FlashArgs args;
                args.compress = true;
                args.flash_size = "keep";
                args.addr_filename = {entry(addr, data, "app.bin")};
                write_flash(*stub, args);
            };
            const uint32_t real_id = 0x1640EF;
            if (!c.stub_reads_efuse) {
                EXPECT_EQ(stub->flash_id(), 0xFFFFFFu);  // the default pins lead nowhere
                EXPECT_THROW(write(0x10000, pattern(0x1800, 21)), FatalError);
                stub->flash_spi_attach(EMBEDDED_FLASH_PINS);
            }
            EXPECT_EQ(stub->flash_id(), real_id);
            Bytes app = pattern(0x5000, 23);
            write(0x10000, app);
            EXPECT_EQ(board->flash().read(0x10000, static_cast<uint32_t>(app.size())), app);

            // The host's attach overrides the eFuse's word: the default pins reach nothing.
            stub->flash_spi_attach(0);
            EXPECT_EQ(stub->flash_id(), 0xFFFFFFu);
            EXPECT_THROW(write(0x40000, pattern(0x1800, 25)), FatalError);
            EXPECT_EQ(board->flash().read(0x40000, 0x1800), Bytes(0x1800, 0xFF));
            stub->flash_spi_attach(EMBEDDED_FLASH_PINS);
            write(0x40000, app);
            EXPECT_EQ(board->flash().read(0x40000, static_cast<uint32_t>(app.size())), app);
        }
    }
}

TEST_F(SimWriteFlash, RomAttachedToOtherPinsReadsNothingAndWritesNothing) {
    sim::BoardConfig config;
    config.flash_pins = EMBEDDED_FLASH_PINS;
    auto rom = connect(config);
    Bytes data = pattern(0x1000, 27);
    board->flash().load(data);
    FlashArgs args;
    args.no_stub = true;
    args.addr_filename = {entry(0x20000, data, "data.bin")};

    rom->flash_spi_attach(0);
    EXPECT_EQ(rom->flash_id(), 0xFFFFFFu);
    EXPECT_EQ(rom->flash_md5sum(0, 0x1000), rom->flash_md5sum(0x100000, 0x1000));  // all ones
    EXPECT_THROW(write_flash(*rom, args), FatalError);
    EXPECT_EQ(board->flash().read(0x20000, 0x1000), Bytes(0x1000, 0xFF));

    rom->flash_spi_attach(EMBEDDED_FLASH_PINS);
    EXPECT_EQ(rom->flash_id(), 0x1640EFu);
    args.addr_filename = {entry(0x20000, data, "data.bin")};
    write_flash(*rom, args);
    EXPECT_EQ(board->flash().read(0x20000, 0x1000), data);
    EXPECT_EQ(rom->flash_md5sum(0, 0x1000), rom->flash_md5sum(0x20000, 0x1000));
}

namespace {

// A fake clock that the compression's worker thread may move forward while the loader
// looks at it.
class SharedFakeClock : public platform::Clock {
public:
    double monotonic() override { return now_.load(); }
    double wall_time() override { return now_.load(); }
    void sleep(double seconds) override { advance(seconds); }
    void advance(double seconds) {
        if (seconds > 0) now_.fetch_add(seconds);
    }

private:
    std::atomic<double> now_{1000.0};
};

// The board's port, counting the host's register reads of the chip-detect word: the
// write path's keep-alive.
class KeepAliveCounter : public platform::ForwardingPort {
public:
    using ForwardingPort::ForwardingPort;
    void write(std::span<const uint8_t> data) override {
        // SLIP frame: C0, direction 00, READ_REG 0A, length, checksum, address.
        static const uint8_t read_magic[] = {0xC0, 0x00, 0x0A, 0x04, 0x00, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x40};
        bool keep_alive = data.size() >= sizeof read_magic && data[0] == 0xC0 && data[1] == 0x00 &&
                          data[2] == 0x0A && std::equal(read_magic + 9, std::end(read_magic), data.begin() + 9);
        inner_->write(data);
        if (keep_alive) {
            std::lock_guard lock(mutex_);
            ++keep_alives_;
            changed_.notify_all();
        }
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return keep_alives_;
    }
    // Waits up to `limit` until `n` keep-alives have been written.
    bool wait_for(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return keep_alives_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t keep_alives_ = 0;
};

}  // namespace

// While the host waits for its own compression it speaks to the stub each time its clock
// says 0.4 s have passed in silence (a board that takes silence for a gone host must not
// reset). The compressor here moves the clock on and waits until it hears a keep-alive,
// twice; the images are then written and verified as usual. Both ways to the
// compressed stream are covered: made ahead on the pipeline (the application) and made on
// the spot for a bootloader whose header the write patches.
TEST_F(SimWriteFlash, HostSpeaksToTheStubWhileItsCompressionIsSlow) {
    struct Case {
        const char* name;
        uint32_t address;
        Bytes image;
    };
    const Case cases[] = {
        {"application", 0x10000, pattern(60000, 4)},
        {"bootloader", 0x1000,
         testimg::esp32_image({{0x3FFF0000, pattern(9000, 4)}}, 0, true, 0x00, 0x0F)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFakeClock shared_clock;
        board = std::make_shared<sim::VirtualBoard>(sim::BoardConfig{});
        auto port = std::make_shared<KeepAliveCounter>(std::make_shared<sim::SimPort>(board));
        auto rom = std::make_unique<ESP32ROM>(port, 115200, false, shared_clock);
        rom->connect();
        auto stub = rom->run_stub();

        FlashArgs args;
        args.compress = true;
        args.flash_size = "4MB";
        args.flash_mode = "dio";
        args.flash_freq = "40m";
        args.addr_filename = {{c.address, std::make_shared<SpanStream>(c.image), "image.bin"}};
        bool heard = true;
        size_t before = 0;
        // Only the stream that is sent is slow: for the bootloader that is the patched copy,
        // compressed on the spot (the pipeline's stream of the original goes unused).
        const bool patched = c.address == 0x1000;
        args.compressor = [&](std::span<const uint8_t> image) {
            if ((image.data() == c.image.data()) == patched) return platform::zlib_compress_best_block(image);
            before = port->count();
            for (size_t n = 1; n <= 2; ++n) {
                // Half a second passes on the clock until the host speaks (it may not have
                // begun to wait yet when the clock first moves). The bound on the rounds
                // only ends the test should the host never speak.
                bool spoke = false;
                for (int round = 0; round < 100 && !spoke; ++round) {
                    shared_clock.advance(0.5);
                    spoke = port->wait_for(before + n, std::chrono::milliseconds(50));
                }
                heard = heard && spoke;
            }
            return platform::zlib_compress_best_block(image);
        };
        write_flash(*stub, args);

        EXPECT_TRUE(heard);
        EXPECT_GE(port->count() - before, 2u);
        Bytes expected = c.image;
        if (c.address == 0x1000) expected = testimg::header_patched(c.image, 0x02, 0x20);  // dio, 4MB, 40m
        EXPECT_EQ(board->flash().read(c.address, static_cast<uint32_t>(expected.size())), expected);
        EXPECT_EQ(count("Hash of data verified."), 1u);
        sink->clear();
    }
}

// The ROM loader waits for the flash before it answers, as a chip's ROM does: its erase at
// flash-begin (sector by sector to a 64 KiB boundary, then whole blocks), its programming of
// each block, and its digest. The host's timing line and its time-outs meet the flash's time.
TEST_F(SimWriteFlash, RomCommandsTakeTheFlashsTime) {
    sim::BoardConfig config = paced(sim::Chip::ESP32);
    config.flash_timing = sim::FlashTiming::max();
    board = std::make_shared<sim::VirtualBoard>(config);
    board->set_clock(clock);
    auto rom = std::make_unique<ESP32ROM>(std::make_shared<sim::SimPort>(board), 115200, false, clock);
    rom->connect();
    attach_flash_for_rom(*rom);

    double start = clock.monotonic();
    uint32_t blocks = rom->flash_begin(0x11000, 0x10000);  // one 64 KiB block and one sector
    const double erase = clock.monotonic() - start;
    EXPECT_GE(erase, 2.4);
    EXPECT_LT(erase, 2.5);
    EXPECT_NE(sink->text().find("Took 2.4"), std::string::npos) << sink->text();

    start = clock.monotonic();
    rom->flash_block(pattern(0x400, 7), 0);
    // 32 program commands of 32 bytes at their maximum, 0.42 ms each, and the wire's time.
    EXPECT_GE(clock.monotonic() - start, 32 * 422e-6);
    for (uint32_t seq = 1; seq < blocks; ++seq) rom->flash_block(Bytes(0x400, 0xFF), seq);

    start = clock.monotonic();
    rom->flash_md5sum(0, 0x100000);
    EXPECT_GE(clock.monotonic() - start, 1.0);  // the board's ROM digests 1 MiB a second
}

namespace {

// A paced ESP32 board whose flash takes its datasheet maximums and was programmed long ago
// (every sector needs an erase), with the stub running at 921600 baud. The stub core built
// for the host does the work (the time limits are the host's); the flash's times are the
// board's, in virtual time.
struct SlowestFlash : ::testing::TestWithParam<uint32_t> {
    void SetUp() override {
        if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
        sim::BoardConfig config = paced(sim::Chip::ESP32);
        config.flash_timing = sim::FlashTiming::max();
        config.flash_size = GetParam();
        config.stub_cpu = false;
        board = std::make_shared<sim::VirtualBoard>(config);
        board->set_clock(clock);
        board->flash().load(Bytes(GetParam(), 0x00));
        auto port = std::make_shared<sim::SimPort>(board);
        rom = std::make_unique<ESP32ROM>(port, 115200, false, clock);
        rom->connect();
        stub = rom->run_stub();
        stub->change_baud(921600);
        stub->flash_set_parameters(GetParam());
    }

    // Mostly erased: a little firmware at the start, the rest 0xFF, as a backup of a board
    // with a small application looks.
    static Bytes mostly_empty(size_t n) {
        Bytes data(n, 0xFF);
        Bytes head = pattern(0x8000, 2);
        std::copy(head.begin(), head.end(), data.begin());
        return data;
    }

    double timed(const std::function<void()>& work) {
        const double start = clock.monotonic();
        work();
        return clock.monotonic() - start;
    }

    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    platform::FakeClock clock;
    std::shared_ptr<sim::VirtualBoard> board;
    std::unique_ptr<ESPLoader> rom, stub;
};

}  // namespace

// A chip erase takes 12.5 s per MB at the worst: 200 s on a 16 MB part, beyond the fixed
// two minutes.
TEST_P(SlowestFlash, ChipEraseWithinTheDatasheetSucceeds) {
    const double seconds = timed([&] { stub->erase_flash(); });
    EXPECT_GE(seconds, GetParam() / double(1u << 20) * 12.5);
    EXPECT_EQ(board->flash().read(0, 0x1000), Bytes(0x1000, 0xFF));
}

// 16 blocks of 64 KiB at 2 s each: longer than 30 s per MB.
TEST_P(SlowestFlash, RegionEraseOfAMegabyteSucceeds) {
    const double seconds = timed([&] { stub->erase_region(0x100000, 0x100000); });
    EXPECT_GE(seconds, 16 * 2.0);
    EXPECT_EQ(board->flash().read(0x100000, 0x100000), Bytes(0x100000, 0xFF));
    EXPECT_EQ(board->flash().read(0xFF000, 0x1000), Bytes(0x1000, 0x00));
}

// The blocks of a mostly empty 4 MB image inflate several hundredfold; the stub erases the
// region ahead of them while the host waits for one answer, as long as 64 blocks take at the
// worst.
TEST_P(SlowestFlash, RestoreOfAMostlyEmptyImageSucceeds) {
    const Bytes data = mostly_empty(4u << 20);
    FlashArgs args;
    args.compress = true;
    args.addr_filename = {entry(0, data, "backup.bin")};
    write_flash(*stub, args);
    EXPECT_EQ(board->flash().read(0, static_cast<uint32_t>(data.size())), data);
    EXPECT_NE(sink->text().find("Hash of data verified."), std::string::npos) << sink->text();
}

INSTANTIATE_TEST_SUITE_P(Sizes, SlowestFlash, ::testing::Values(4u << 20, 16u << 20),
                         [](const auto& info) { return std::to_string(info.param >> 20) + "MB"; });

namespace {

// Once armed, lets the board's answers through until the host has sent `bytes` more; from
// then on the board answers nothing, as a chip that hangs.
class HangsAfterBytes : public platform::ForwardingPort {
public:
    HangsAfterBytes(platform::SerialPortPtr inner, std::shared_ptr<sim::VirtualBoard> board)
        : ForwardingPort(std::move(inner)), board_(std::move(board)) {}
    void arm(size_t bytes) { left_ = static_cast<int64_t>(bytes); }
    void write(std::span<const uint8_t> data) override {
        if (left_ >= 0) {
            left_ -= static_cast<int64_t>(data.size());
            if (left_ < 0) board_->faults().drop_responses = 1'000'000;
        }
        inner_->write(data);
    }

private:
    std::shared_ptr<sim::VirtualBoard> board_;
    int64_t left_ = -1;
};

}  // namespace

// A board that stops answering in the middle of a restore whose blocks inflate several
// hundredfold is given up within the worst case of the block's flash work (and minutes, not
// the hour and more that a limit scaled by the compression ratio would give).
TEST_F(SimWriteFlash, HungBoardFailsWithinTheFlashWorstCase) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    sim::BoardConfig config = paced(sim::Chip::ESP32);
    config.flash_timing = sim::FlashTiming::max();
    config.stub_cpu = false;
    board = std::make_shared<sim::VirtualBoard>(config);
    board->set_clock(clock);
    auto port = std::make_shared<HangsAfterBytes>(std::make_shared<sim::SimPort>(board), board);
    auto rom = std::make_unique<ESP32ROM>(port, 115200, false, clock);
    rom->connect();
    auto stub = rom->run_stub();
    stub->change_baud(921600);
    Bytes data(4u << 20, 0xFF);
    Bytes head = pattern(0x8000, 2);
    std::copy(head.begin(), head.end(), data.begin());
    for (size_t i = 0; i < data.size(); i += 0x10000) data[i] = 0x5A;  // a few bytes in every block
    FlashArgs args;
    args.compress = true;
    args.addr_filename = {entry(0, data, "backup.bin")};
    port->arm(18000);  // past the first block of about 16 KiB: the second one goes unanswered
    const double start = clock.monotonic();
    std::string message;
    try {
        write_flash(*stub, args);
    } catch (const FatalError& e) {
        message = e.what();
    }
    const double waited = clock.monotonic() - start;
    EXPECT_NE(message.find("Timed out"), std::string::npos) << message << sink->text();
    EXPECT_LE(waited, flash_time_limit(flash_write_worst(data.size())) + 60) << message;
    EXPECT_LE(waited, 5 * 60.0);
}
