// The real stub images running on the board's CPU models: what the host sees, and what a
// chip does when the uploaded code is wrong.
#include <gtest/gtest.h>

#include <cstring>

#include "brennix/stubs/stub_images.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "sim/cpu/machine.hpp"
#include "sim/sim_options.hpp"
#include "test_host.hpp"

using namespace simtest;
using State = sim::VirtualBoard::State;

namespace {

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

class BoardCpu : public testing::TestWithParam<sim::Chip> {
protected:
    void SetUp() override {
        if (!sim::cpu::has_core(GetParam())) GTEST_SKIP() << "no CPU model for this family yet";
    }
    sim::BoardConfig config() const {
        sim::BoardConfig c;
        c.chip = GetParam();
        return c;
    }
    void start(TestHost& host) {
        host.connect();
        auto frames = host.start_stub();
        ASSERT_FALSE(frames.empty());
        ASSERT_EQ(frames.back(), (Bytes{'O', 'H', 'A', 'I'}));
        ASSERT_NE(host.board().machine(), nullptr);
    }
};

}  // namespace

TEST_P(BoardCpu, StubWritesCompressedDataAndHashesIt) {
    TestHost host(config());
    start(host);
    ASSERT_EQ(host.command(0x0B, words({0, 4 << 20, 0x10000, 0x1000, 0x100, 0xFFFF})).status(2), 0);
    Bytes data = pattern(0x9001);
    stub_deflate_write(host, 0x21000, data, 0x4000, true);
    EXPECT_EQ(host.board().flash().read(0x21000, 0x9001), data);
    Response md5 = host.command(0x13, words({0x21000, 0x9001, 0, 0}));
    auto digest = platform::md5(data);
    EXPECT_EQ(md5.data(2), Bytes(digest.begin(), digest.end()));
}

TEST_P(BoardCpu, StubReadsRegistersAndChangesBaud) {
    TestHost host(config());
    start(host);
    uint32_t magic = host.board().traits().detect_magic;
    EXPECT_EQ(host.read_reg(0x40001000), magic);
    Response r = host.command(0x0F, words({460800, 115200}));
    EXPECT_EQ(r.status(2), 0);
    // The line runs at what the stub's divider makes: within a fraction of a percent.
    EXPECT_NEAR(host.board().baud(), 460800.0, 460800 * 0.005);
    host.port->set_baudrate(460800);
    EXPECT_EQ(host.read_reg(0x40001000), magic);
}

// A chip's divider makes any rate within a fraction of a percent, not only the usual ones,
// and a UART reads a sender within 2.5 % of its own rate: beyond that both sides see noise.
TEST_P(BoardCpu, StubTalksAtAnyRateItsDividerMakes) {
    for (unsigned baud : {1200000u, 1843200u, 1500000u, 2000000u}) {
        SCOPED_TRACE(baud);
        TestHost host(config());
        start(host);
        const uint32_t magic = host.board().traits().detect_magic;
        ASSERT_EQ(host.command(0x0F, words({baud, 115200})).status(2), 0);
        EXPECT_NEAR(host.board().baud(), baud, baud * 0.01);
        host.port->set_baudrate(baud);
        EXPECT_EQ(host.read_reg(0x40001000), magic);

        // Against the rate the divider makes.
        const unsigned made = host.board().baud();
        for (double off : {1.04, 0.96}) {
            host.port->set_baudrate(static_cast<unsigned>(made * off));
            host.send(request(0x0A, words({0x40001000})));
            for (const Bytes& frame : decode_frames(host.read_all())) {
                auto r = parse_response(frame);
                EXPECT_FALSE(r && r->op == 0x0A && r->value == magic) << "understood " << off << " x the rate";
            }
        }
        for (double off : {1.02, 0.98}) {
            host.port->set_baudrate(static_cast<unsigned>(made * off));
            host.read_all();
            EXPECT_EQ(host.read_reg(0x40001000), magic) << off << " x the rate";
        }
    }
}

TEST_P(BoardCpu, OneChangedByteAtTheEntryCrashesTheChip) {
    TestHost host(config());
    host.connect();
    brennix::StubImage image = brennix::stub_image(host.board().traits().stub_family);
    image.text[image.entry - image.text_start] ^= 0xFF;
    host.upload(image.text_start, image.text);
    host.upload(image.data_start, image.data);
    host.send(request(0x06, words({0, image.entry})));
    // The ROM answers the end command; then the chip prints its panic line, no greeting.
    std::string out = text_of(host.read_all());
    ASSERT_EQ(out.substr(0, 2), "\xC0\x01");
    size_t frame_end = out.find('\xC0', 1);
    ASSERT_NE(frame_end, std::string::npos);
    std::string panic = out.substr(frame_end + 1);
    EXPECT_NE(panic.find("Guru Meditation Error"), std::string::npos) << panic;
    EXPECT_EQ(panic.find("OHAI"), std::string::npos);
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", image.entry);
    EXPECT_NE(panic.find(pc), std::string::npos) << panic;
    // A crashed chip answers nothing more.
    host.send(request(0x0A, words({0x40001000})));
    EXPECT_EQ(host.read_all(), Bytes{});
}

// Flash beyond the chip's end, within the size the host announced: the ROM routines the stub
// calls refuse it instead of letting the address wrap onto the start of the flash (on the
// CPU model as with the stub core built for the host), so nothing at the start is read as
// if it were there, nor erased or overwritten.
TEST_P(BoardCpu, FlashBeyondTheChipIsRefusedNotWrapped) {
    for (bool cpu : {true, false}) {
        SCOPED_TRACE(cpu ? "CPU model" : "host-built stub");
        sim::BoardConfig c = config();
        c.flash_size = 2 * 1024 * 1024;
        c.stub_cpu = cpu;
        TestHost host(c);
        host.connect();
        ASSERT_EQ(host.start_stub().back(), (Bytes{'O', 'H', 'A', 'I'}));
        const Bytes start = pattern(0x1000);
        host.board().flash().erase_sectors(0, 1);
        host.board().flash().program(0, start);
        ASSERT_EQ(host.command(0x0B, words({0, 16 << 20, 0x10000, 0x1000, 0x100, 0xFFFF})).status(2), 0);
        // A digest across the end, and one wholly beyond it.
        EXPECT_NE(host.command(0x13, words({0x1FF000, 0x2000, 0, 0})).status(2), 0);
        EXPECT_NE(host.command(0x13, words({0x200000, 0x1000, 0, 0})).status(2), 0);
        // An erase beyond the end.
        EXPECT_NE(host.command(0xD1, words({0x200000, 0x1000})).status(2), 0);
        // A write beyond the end: refused at the latest by its end command.
        Response begin = host.command(0x02, words({0x1000, 1, 0x1000, 0x200000}));
        if (begin.status(2) == 0) {
            Response data = host.data_command(0x03, 0, Bytes(0x1000, 0x00));
            Response end = host.command(0x04, words({1}));
            EXPECT_TRUE(data.status(2) != 0 || end.status(2) != 0);
        }
        EXPECT_EQ(host.board().flash().read(0, 0x1000), start);
        // The stub still serves the flash that is there.
        Response md5 = host.command(0x13, words({0, 0x1000, 0, 0}));
        ASSERT_EQ(md5.status(2), 0);
        auto digest = platform::md5(start);
        EXPECT_EQ(md5.data(2), Bytes(digest.begin(), digest.end()));
    }
}

// A RAM download over the running stub's stack (beyond what was uploaded) is refused alike
// by the image on the CPU model and by the stub core built for the host.
TEST_P(BoardCpu, DownloadOverTheStubsStackIsRefused) {
    for (bool cpu : {true, false}) {
        SCOPED_TRACE(cpu ? "CPU model" : "host-built stub");
        sim::BoardConfig c = config();
        c.stub_cpu = cpu;
        TestHost host(c);
        host.connect();
        ASSERT_EQ(host.start_stub().back(), (Bytes{'O', 'H', 'A', 'I'}));
        const brennix::StubImage& image = brennix::stub_image(host.board().traits().stub_family);
        ASSERT_EQ(host.command(0x05, words({0x100, 1, 0x100, image.ram_end - 0x100})).status(2), 0);
        Response data = host.data_command(0x07, 0, Bytes(0x100, 0x5A));
        EXPECT_EQ(data.status(2), 1);
        EXPECT_EQ(data.error(2), 0xCA);
        EXPECT_EQ(host.read_reg(0x40001000), host.board().traits().detect_magic);  // still serving
    }
}

// The stub_crash fault on the CPU model: the uploaded stub itself faults at its first
// instruction, and the chip prints its own panic line and answers nothing more.
TEST_P(BoardCpu, StubCrashFaultStopsTheUploadedStubAtItsEntry) {
    sim::BoardConfig c = config();
    c.faults.stub_crash = true;
    TestHost host(c);
    host.connect();
    brennix::StubImage image = brennix::stub_image(host.board().traits().stub_family);
    host.upload(image.text_start, image.text);
    host.upload(image.data_start, image.data);
    host.send(request(0x06, words({0, image.entry})));
    std::string out = text_of(host.read_all());
    size_t frame_end = out.find('\xC0', 1);
    ASSERT_NE(frame_end, std::string::npos) << out;  // the ROM's answer to the end command
    char line[96];
    std::snprintf(line, sizeof line, "\r\nGuru Meditation Error: Illegal instruction at pc 0x%08x", image.entry);
    EXPECT_EQ(out.substr(frame_end + 1, std::strlen(line)), line);
    EXPECT_EQ(out.find("OHAI"), std::string::npos);
    ASSERT_NE(host.board().machine(), nullptr);
    EXPECT_EQ(host.board().state(), State::UserCode);
    host.send(request(0x0A, words({0x40001000})));
    EXPECT_EQ(host.read_all(), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Families, BoardCpu,
                         testing::Values(sim::Chip::ESP8266, sim::Chip::ESP32, sim::Chip::ESP32S2,
                                         sim::Chip::ESP32S3BETA2, sim::Chip::ESP32C3),
                         [](const auto& info) { return std::string(sim::chip_traits(info.param).url_name); });

// stub_cpu=0 keeps the stub core built for the host: the same answers, without a CPU model.
TEST(BoardCpuOption, HostBuiltStubCoreOnRequest) {
    for (const char* url : {"sim://esp32c3", "sim://esp32c3?stub_cpu=0"}) {
        SCOPED_TRACE(url);
        sim::BoardSetup setup = sim::parse_sim_url(url);
        bool on_cpu = setup.config.stub_cpu;
        TestHost host(setup.config);
        host.connect();
        auto frames = host.start_stub();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), (Bytes{'O', 'H', 'A', 'I'}));
        EXPECT_EQ(host.board().machine() != nullptr, on_cpu);
        EXPECT_EQ(host.read_reg(0x40001000), host.board().traits().detect_magic);
    }
}
