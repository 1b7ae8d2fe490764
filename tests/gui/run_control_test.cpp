// Stopping a run: its ports and its clock end their waits once a stop is requested.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "gui/run_control.hpp"
#include "platform/testing/fake_serial.hpp"

namespace gui {
namespace {

using platform::FakeClock;
using platform::testing::FakeSerialPort;

// Declaration order matters: port is built from inner, stop and clock, so those three must stand
// before it. The constructor hands the same clock to the fake port, so time spent waiting for
// bytes shows up on clock.
struct StoppableFixture {
    FakeClock clock;
    std::shared_ptr<FakeSerialPort> inner = std::make_shared<FakeSerialPort>();
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    StoppablePort port{inner, stop, clock};
    StoppableFixture() { inner->use_clock(&clock); }
};

TEST(StoppablePort, PassesThroughUntilStoppedThenFailsEveryOperation) {
    const struct {
        const char* name;
        std::function<void(StoppablePort&)> operation;
    } operations[] = {
        {"read", [](StoppablePort& p) { p.read(4); }},
        {"read_line", [](StoppablePort& p) { p.read_line(); }},
        {"read_waiting", [](StoppablePort& p) { p.read_waiting(); }},
        {"in_waiting", [](StoppablePort& p) { p.in_waiting(); }},
        {"write", [](StoppablePort& p) { p.write(std::vector<uint8_t>{1, 2}); }},
        {"set_baudrate", [](StoppablePort& p) { p.set_baudrate(921600); }},
    };
    // Each operation gets a new fixture because a requested stop stays in force and reads use up
    // the bytes fed. With "ab\ncd" waiting, read(4) and read_line both find what they need before
    // the stop.
    for (const auto& op : operations) {
        StoppableFixture f;
        f.inner->feed("ab\ncd");
        f.port.set_timeout(0.2);
        EXPECT_NO_THROW(op.operation(f.port)) << op.name;
        f.stop->request();
        EXPECT_THROW(op.operation(f.port), RunStopped) << op.name;
        // A stop is a serial failure, so code that handles a vanished port ends the same way.
        EXPECT_THROW(op.operation(f.port), platform::SerialError) << op.name;
    }
}

TEST(StoppablePort, ReadsKeepTheirLimitAndTheirBytes) {
    StoppableFixture f;
    f.inner->feed("line one\nrest");
    f.port.set_timeout(1.0);
    EXPECT_EQ(f.port.read_line(), (platform::Bytes{'l', 'i', 'n', 'e', ' ', 'o', 'n', 'e', '\n'}));
    const double before = f.clock.monotonic();
    // Only 4 of the 10 bytes are there, so the read runs to its limit and returns what it has
    // instead of throwing.
    EXPECT_EQ(f.port.read(10), (platform::Bytes{'r', 'e', 's', 't'}));
    EXPECT_NEAR(f.clock.monotonic() - before, 1.0, 1e-9) << "the whole limit, waited in short pieces";
    EXPECT_EQ(f.port.timeout(), 1.0) << "the port's own limit is kept";
}

TEST(StoppablePort, StopEndsAReadWithoutLimitOnARealTerminal) {
    int controller = -1, device = -1;
    char name[256];
    ASSERT_EQ(::openpty(&controller, &device, name, nullptr, nullptr), 0);
    auto stop = std::make_shared<StopSignal>();
    auto port = std::make_shared<StoppablePort>(platform::open_serial_port(name, 115200), stop);
    port->set_timeout(std::nullopt);  // a log monitor's read: nothing ever arrives
    bool stopped = false;
    // The reader may reach read_line before or after the request, and either order has to end in
    // RunStopped. Since the read has no limit, a missed stop would leave join waiting forever. The
    // join also orders the write of stopped before its check, so a plain bool is enough.
    std::thread reader([&] {
        try {
            port->read_line();
        } catch (const RunStopped&) {
            stopped = true;
        }
    });
    stop->request();
    reader.join();
    EXPECT_TRUE(stopped);
    // Releases the port while both descriptors of the terminal pair are still open; they are
    // closed only afterwards.
    port.reset();
    ::close(device);
    ::close(controller);
}

TEST(StoppableClock, SleepsInPiecesAndEndsWhenStopped) {
    FakeClock fake;
    auto stop = std::make_shared<StopSignal>();
    StoppableClock clock(stop, fake);
    clock.sleep(1.0);
    EXPECT_NEAR(fake.slept(), 1.0, 1e-9);
    stop->request();
    // The stop has to be noticed before the first piece is slept, or the total checked next would
    // exceed 1.0.
    EXPECT_THROW(clock.sleep(1.0), RunStopped);
    EXPECT_NEAR(fake.slept(), 1.0, 1e-9) << "no further wait";
}

TEST(ScopedPortWrapper, WrapsThePortsOpenedOnItsThreadOnly) {
    platform::register_serial_scheme("qv-wrap-test", [](const std::string& url, unsigned baud) {
        return std::make_shared<FakeSerialPort>(url, baud);
    });
    auto stop = std::make_shared<StopSignal>();
    auto is_wrapped = [](const platform::SerialPortPtr& port) {
        return dynamic_cast<StoppablePort*>(port.get()) != nullptr;
    };
    {
        // Wrapping lasts as long as guard lives; the port opened after this block shows that it
        // ends there.
        platform::ScopedPortWrapper guard(
            [stop](platform::SerialPortPtr port) { return std::make_shared<StoppablePort>(std::move(port), stop); });
        auto port = platform::open_serial_port("qv-wrap-test://a", 115200, 0.5);
        EXPECT_TRUE(is_wrapped(port));
        EXPECT_EQ(port->name(), "qv-wrap-test://a");
        EXPECT_EQ(port->timeout(), 0.5);
        // Starts as true so that the check below fails unless the thread stores a false result.
        bool other_thread_wrapped = true;
        std::thread([&] { other_thread_wrapped = is_wrapped(platform::open_serial_port("qv-wrap-test://b", 115200)); })
            .join();
        EXPECT_FALSE(other_thread_wrapped);
    }
    EXPECT_FALSE(is_wrapped(platform::open_serial_port("qv-wrap-test://c", 115200)));
}

}  // namespace
}  // namespace gui
