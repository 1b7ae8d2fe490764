// The board's unplug fault: the bytes before the cut arrive, then the port is gone.
#include <gtest/gtest.h>

#include "platform/serial.hpp"
#include "sim/sim_options.hpp"
#include "sim/sim_port.hpp"

namespace {

TEST(UnplugFault, PortVanishesAfterTheGivenNumberOfHostBytes) {
    struct Case {
        const char* url;
        bool write_fails;  // the write of four bytes
        bool gone_after;
    } cases[] = {
        {"sim://esp32?unplug_after=10", false, false},  // six bytes to go
        {"sim://esp32?unplug_after=4", false, true},    // the last byte arrives, then the plug is out
        {"sim://esp32?unplug_after=2", true, true},     // cut halfway through the write
        {"sim://esp32?unplug_after=0", true, true},
        {"sim://esp32", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto port = sim::open_sim_port(c.url, 115200);
        std::vector<uint8_t> bytes(4, 0x55);
        if (c.write_fails) {
            EXPECT_THROW(port->write(bytes), platform::SerialError);
        } else {
            port->write(bytes);
        }
        EXPECT_EQ(port->board().unplugged(), c.gone_after);
        if (c.gone_after) {
            EXPECT_THROW(port->read(1), platform::SerialError);
            EXPECT_THROW(port->set_rts(true), platform::SerialError);
            EXPECT_THROW(port->write(bytes), platform::SerialError);
        }
    }
}

TEST(UnplugFault, BadValueIsRefused) {
    EXPECT_THROW(sim::parse_sim_url("sim://esp32?unplug_after=soon"), std::invalid_argument);
    EXPECT_EQ(sim::parse_sim_url("sim://esp32?unplug_after=0x20").config.faults.unplug_after, 32);
}

}  // namespace
