// Port listing and choice, and the quiet call.
#include <gtest/gtest.h>

#include "flasher/errors.hpp"
#include "flasher/helpers.hpp"
#include "platform/output.hpp"

namespace {

using flasher::SerialPortEntry;
using platform::PortInfo;

// Lives as a local in a test: the destructor also runs when an ASSERT returns early, so a fixed
// port list does not reach the next test.
struct Ports {
    explicit Ports(std::vector<PortInfo> ports) {
        // The lambda keeps its own copy of the list, since the parameter is gone once the
        // constructor returns.
        platform::set_port_enumerator([ports] { return ports; });
    }
    ~Ports() { platform::set_port_enumerator({}); }
};

// The sink must be declared before the guard: members are built in this order, and the guard is
// constructed from the sink.
struct Captured {
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    std::string text() const { return sink->text(); }
};

PortInfo usb(std::string device, std::string description) {
    return {std::move(device), std::move(description), "USB VID:PID=10C4:EA60 SER=0001 LOCATION=1-1.2"};
}

TEST(ListSerialPorts, KeepsUsbAdaptersSortedWithShortenedDescriptions) {
    Ports ports({usb("/dev/ttyUSB2", "CP2102 USB to UART - CP2102 USB to UART"),
                 {"/dev/ttyS0", "ttyS0", "n/a"},
                 usb("", "nameless"),
                 usb("/dev/ttyUSB10", "FT232R - Serial"),
                 usb("/dev/ttyACM0", "X - X - X"),
                 usb("/dev/ttyUSB10", "A")});
    // Names compare as text, so ttyUSB10 comes before ttyUSB2, and equal names are ordered by
    // description. A description is cut only when its two halves match: "X - X - X" stays whole.
    // The "n/a" port and the nameless adapter drop out.
    EXPECT_EQ(flasher::list_serial_ports(),
              (std::vector<SerialPortEntry>{{"/dev/ttyACM0", "X - X - X"},
                                            {"/dev/ttyUSB10", "A"},
                                            {"/dev/ttyUSB10", "FT232R - Serial"},
                                            {"/dev/ttyUSB2", "CP2102 USB to UART"}}));
}

TEST(SelectPort, GivenPortIsUsedAsIsEvenWhenEmpty) {
    Ports ports({});
    // An empty name still counts as a given port. With no ports listed, falling back to detection
    // would end in an error instead.
    for (std::string name : {"/dev/ttyUSB7", ""}) {
        Captured out;
        flasher::FlasherOptions options;
        options.port = name;
        EXPECT_EQ(flasher::select_port(options), name);
        EXPECT_EQ(out.text(), "Using '" + name + "' as serial port.\n");
    }
}

TEST(SelectPort, ChoosesTheOnlyAdapterOrExplainsWhyNot) {
    struct Case {
        std::vector<PortInfo> ports;
        std::string output;
        // An empty string is not the same as absent: with two adapters the call must throw with an
        // empty message, the explanation having already been printed.
        std::optional<std::string> error;  // absent: success
    };
    const std::vector<Case> cases = {
        {{usb("/dev/ttyUSB0", "CP2102"), {"/dev/ttyS0", "ttyS0", "n/a"}},
         "Auto-detected serial port: /dev/ttyUSB0\n", std::nullopt},
        {{{"/dev/ttyS0", "ttyS0", "n/a"}}, "", "No serial port found!"},
        {{usb("/dev/ttyUSB1", "B - B"), usb("/dev/ttyUSB0", "A")},
         "Found more than one serial port:\n * /dev/ttyUSB0 (A)\n * /dev/ttyUSB1 (B)\n"
         "Please choose one with the --port argument.\n",
         ""},
    };
    for (const auto& c : cases) {
        Ports ports(c.ports);
        Captured out;
        try {
            std::string chosen = flasher::select_port({});
            EXPECT_FALSE(c.error) << chosen;
        } catch (const flasher::QuorvinflasherError& e) {
            // Guards the dereference below; a failure here leaves the whole test, not just this
            // case.
            ASSERT_TRUE(c.error);
            EXPECT_EQ(e.what(), *c.error);
        }
        EXPECT_EQ(out.text(), c.output);
    }
}

TEST(PreventPrint, SilencesTheCallAndAlwaysRestoresOutput) {
    Captured out;
    int result = flasher::prevent_print([](int a, int b) {
        say("hidden");
        return a + b;
    }, 2, 3);
    EXPECT_EQ(result, 5);
    // Other exceptions keep their type, whereas a SerialError is turned into a
    // QuorvinflasherError.
    EXPECT_THROW(flasher::prevent_print([] { say("hidden"); throw std::logic_error("boom"); }), std::logic_error);
    try {
        flasher::prevent_print([] { throw platform::SerialError("device disconnected"); });
        ADD_FAILURE();
    } catch (const flasher::QuorvinflasherError& e) {
        EXPECT_STREQ(e.what(), "Serial port closed: device disconnected\nThe board was disconnected.");
    }
    say("visible");
    // Shows both that "hidden" was never captured and that output came back after the normal
    // return and both throws.
    EXPECT_EQ(out.text(), "visible\n");
}

}  // namespace
