// A loader of one family on a scripted chip whose registers the test sets.
#pragma once

#include <gtest/gtest.h>

#include "brennix/families/stub_loaders.hpp"
#include "platform/output.hpp"
#include "tests/support/fake_port.hpp"

template <typename Loader, unsigned StatusLength = 4>
struct FamilyFixture : ::testing::Test {
    // Members are built in this order and destroyed in reverse: the chip needs the port, and the
    // loader needs the clock and must live inside the output capture.
    std::shared_ptr<testing_support::FakePort> port = std::make_shared<testing_support::FakePort>();
    testing_support::FakeChip chip{*port, StatusLength};
    platform::FakeClock clock;
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    Loader esp{port, brennix::ESP_ROM_BAUD, false, clock};

    void set(uint32_t addr, uint32_t value) { chip.registers[addr] = value; }
};

template <typename F>
std::string fatal_text(F&& f) {
    try {
        f();
    } catch (const brennix::FatalError& e) {
        return e.what();
    }
    // A text no error is expected to have, so a call that wrongly succeeds fails the comparison.
    return "<no failure>";
}
