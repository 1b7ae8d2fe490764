// Time on the virtual board: the paced line, the chip's receive FIFO, the flash's busy
// times, and a paced board seen through its port on a fake clock.
#include <gtest/gtest.h>

#include "brennix/families/esp32.hpp"
#include "platform/clock.hpp"
#include "sim/serial_line.hpp"
#include "sim/sim_options.hpp"
#include "sim/sim_port.hpp"
#include "sim/slip.hpp"
#include "sim/spi_controller.hpp"

namespace {

using sim::Bytes;

TEST(PacedLine, BytesArriveOneByteTimeApartAfterWhatIsAlreadyOnTheLine) {
    struct Case {
        const char* name;
        unsigned baud;
        double second_send_at;  // the second send starts then, or when the line is free
        double first_of_second; // arrival of its first byte
    };
    const Case cases[] = {
        {"back_to_back", 115200, 0.0, 11 * 10.0 / 115200},
        {"after_a_pause", 460800, 1.0, 1.0 + 10.0 / 460800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SerialLine line;
        const double bt = sim::byte_time(c.baud);
        line.send(Bytes(10, 0x55), c.baud, 0.0, bt);
        line.send(Bytes(5, 0x66), c.baud, c.second_send_at, bt);
        EXPECT_EQ(line.pending(bt * 0.99), 0u);
        EXPECT_EQ(line.pending(bt * 3.5), 3u);
        EXPECT_EQ(line.take(100, c.baud, bt * 3.5), Bytes(3, 0x55));
        EXPECT_DOUBLE_EQ(line.next_arrival(), 4 * bt);
        EXPECT_NEAR(line.free_at(), c.first_of_second + 4 * bt, 1e-12);
        EXPECT_EQ(line.take(100, c.baud, c.first_of_second - 1e-9).size(), 7u);
        EXPECT_EQ(line.take(100, c.baud, c.first_of_second + 1e-9), Bytes(1, 0x66));
        // A receiver at another rate hears noise, paced or not.
        EXPECT_NE(line.take(100, c.baud * 2, sim::END_OF_TIME), Bytes(4, 0x66));
    }
}

// What the chip keeps when its firmware reads late: the FIFO's worth, in order.
TEST(UartReceiver, FifoOverflowLosesWhatArrivesWhileItIsFull) {
    struct Case {
        const char* name;
        size_t sent;
        double first_read_after;  // bytes' worth of time before the firmware reads
        size_t lost;
    };
    const Case cases[] = {
        {"read_in_time", 100, 200, 0},
        {"exactly_full", 128, 200, 0},
        {"busy_too_long", 300, 300, 172},
        {"busy_while_part_arrives", 300, 200, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::UartReceiver rx;
        const double bt = sim::byte_time(460800);
        Bytes data(c.sent);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
        rx.line().send(data, 460800, 0.0, bt);
        double t = c.first_read_after * bt;
        Bytes got;
        while (auto b = rx.read(t, 460800)) {
            got.push_back(*b);
            t = std::max(t, rx.next_byte_at());
        }
        EXPECT_EQ(rx.lost(), c.lost);
        EXPECT_EQ(got.size(), c.sent - c.lost);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 128 < got.end() ? got.begin() + 128 : got.end()),
                  Bytes(data.begin(), data.begin() + std::min<size_t>(128, got.size())));
    }
}

TEST(FlashTiming, TypicalTimesAndTheBusyBit) {
    sim::FlashChip flash(4u << 20);
    flash.set_timing(sim::FlashTiming::typical());
    struct Case {
        const char* name;
        double seconds;
        double expected;
    };
    const Case cases[] = {
        // The ROM's write routine programs 32 bytes a command; each pays the first byte's 30 us
        // and 2.5 us for every further byte: a page costs 0.86 ms, not a whole page's 0.4 ms.
        {"one_page", flash.program_time(256), 8 * 107.5e-6},
        {"partial_page", flash.program_time(4), 37.5e-6},
        {"16k", flash.program_time(0x4000), 512 * 107.5e-6},
        {"one_command_of_a_page", flash.program_op_time(256), 0.4e-3},  // the page's own bound
        {"sector", flash.erase_time(0x1000), 45e-3},
        {"block32", flash.erase_time(0x8000), 120e-3},
        {"block64", flash.erase_time(0x10000), 150e-3},
        {"chip_4mb", flash.erase_time(4u << 20), 10.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(c.seconds, c.expected, 1e-9) << c.name;
    double now = 5.0;
    flash.set_clock(&now);
    EXPECT_DOUBLE_EQ(flash.occupy(now, 0.045), 5.045);
    EXPECT_EQ(flash.spi_command(sim::SPIFLASH_RDSR, {}, 1)[0] & 1, 1);
    now = 5.046;
    EXPECT_EQ(flash.spi_command(sim::SPIFLASH_RDSR, {}, 1)[0] & 1, 0);
    // An operation started while busy starts when the flash is free.
    EXPECT_DOUBLE_EQ(flash.occupy(5.0, 0.01), 5.055);
}

// The page-program command as the controller's command bits send it: only after a write
// enable, wrapping within its page, the chip busy for the first byte's time and the further
// bytes' and deaf meanwhile to anything but status reads.
TEST(FlashTiming, PageProgramThroughTheControllerNeedsWriteEnableAndTakesItsTime) {
    sim::FlashChip flash(1u << 20);
    flash.set_timing(sim::FlashTiming::max());
    double now = 1.0;
    flash.set_clock(&now);
    flash.erase_sectors(0, 1);
    sim::SpiController spi(sim::chip_traits(sim::Chip::ESP32).spi, flash);
    const uint32_t base = 0x3FF42000;
    auto program = [&](uint32_t addr, uint32_t word) {
        spi.write(base + 0x80, word);
        spi.write(base + 0x04, addr | (4u << 24));
        spi.write(base, sim::SpiController::SPI_CMD_PP);
        EXPECT_EQ(spi.read(base), 0u);  // the command has gone out
    };
    auto status = [&] {
        spi.write(base + 0x10, 0);
        spi.write(base, sim::SpiController::SPI_CMD_RDSR);
        return spi.read(base + 0x10);
    };
    program(0x100, 0x11223344);
    EXPECT_EQ(flash.read(0x100, 4), Bytes(4, 0xFF));  // no write enable: ignored
    spi.write(base, sim::SpiController::SPI_CMD_WREN);
    EXPECT_EQ(status(), 0x02u);
    program(0x1FE, 0x11223344);  // two bytes at the page's end, two wrapped to its start
    EXPECT_EQ(flash.read(0x1FE, 2), (Bytes{0x44, 0x33}));
    EXPECT_EQ(flash.read(0x100, 2), (Bytes{0x22, 0x11}));
    EXPECT_EQ(status(), 0x01u);  // busy, write enable cleared
    spi.write(base, sim::SpiController::SPI_CMD_WREN);  // not heard while busy
    const double four_bytes = 50e-6 + 3 * 12e-6;  // first byte, three more, at the maximums
    now += four_bytes * 0.99;
    EXPECT_EQ(status(), 0x01u);
    now += four_bytes * 0.02;
    EXPECT_EQ(status(), 0x00u);
    // Eight 32-byte commands of one page: 3.4 ms at the maximums, against 3 ms in one command.
    EXPECT_NEAR(8 * flash.program_op_time(32), 3.376e-3, 1e-9);
    EXPECT_DOUBLE_EQ(flash.program_op_time(256), 3e-3);
}

TEST(PacedBoard, OptionsReachTheBoard) {
    sim::BoardSetup setup = sim::parse_sim_url("sim://esp32?pace=1&flash_timing=typical");
    EXPECT_TRUE(setup.config.pace);
    EXPECT_DOUBLE_EQ(setup.config.flash_timing.chip_erase_per_mb, 2.5);
    EXPECT_DOUBLE_EQ(sim::parse_sim_url("sim://esp32?flash_timing=max").config.flash_timing.page_program, 3e-3);
    EXPECT_FALSE(sim::parse_sim_url("sim://esp32").config.pace);
    EXPECT_THROW(sim::parse_sim_url("sim://esp32?flash_timing=slow"), std::invalid_argument);
}

struct PacedPort : ::testing::Test {
    void SetUp() override {
        sim::BoardConfig config;
        config.pace = true;
        config.flash_timing = sim::FlashTiming::typical();
        board = std::make_shared<sim::VirtualBoard>(config);
        board->set_clock(clock);
        board->boot(true);
        port = std::make_shared<sim::SimPort>(board);
        port->set_timeout(3.0);
        clock.sleep(1.0);
        port->read(port->in_waiting());  // the ROM's boot text
    }
    static Bytes request(uint8_t op, Bytes body) {
        Bytes p{0x00, op, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8), 0, 0, 0, 0};
        p.insert(p.end(), body.begin(), body.end());
        return sim::slip_encode(p);
    }
    platform::FakeClock clock;
    std::shared_ptr<sim::VirtualBoard> board;
    std::shared_ptr<sim::SimPort> port;
};

// A request and its answer each take their bytes' time on the wire; the read waits.
TEST_F(PacedPort, ReadWaitsForTheAnswerToCrossTheWire) {
    Bytes body{0x07, 0x07, 0x12, 0x20};
    body.insert(body.end(), 32, 0x55);
    Bytes req = request(0x08, body);  // sync: the first of its answers
    double start = clock.monotonic();
    port->write(req);
    EXPECT_EQ(port->in_waiting(), 0u);
    Bytes answer;
    while (answer.size() < 2 || answer.back() != 0xC0) {
        Bytes got = port->read(1);
        ASSERT_FALSE(got.empty()) << "timed out";
        answer.insert(answer.end(), got.begin(), got.end());
    }
    double wire = static_cast<double>(req.size() + answer.size()) * sim::byte_time(115200);
    EXPECT_NEAR(clock.monotonic() - start, wire, 1e-6);
    // Nothing more comes once the sync's answers are read: a read waits out its time limit.
    clock.sleep(1.0);
    port->read(port->in_waiting());
    double before = clock.monotonic();
    EXPECT_TRUE(port->read(1).empty());
    EXPECT_NEAR(clock.monotonic() - before, 3.0, 1e-6);
}

}  // namespace
