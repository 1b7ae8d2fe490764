// Loaders of each family on a FakeChip, with captured output and a fake clock.
#pragma once

#include "brennix/families/stub_loaders.hpp"
#include "brennix/flash/flash_ops.hpp"
#include "fake_chip.hpp"
#include "platform/output.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace flashtest {

// With Stub left at void, or stub_mode false, no stub is made and loader() falls back to the ROM
// loader.
template <typename Rom, typename Stub = void>
struct Board {
    explicit Board(bool stub_mode, platform::FakeClock& clock) : chip(stub_mode, 4 * 1024 * 1024, &clock) {
        rom = std::make_unique<Rom>(chip.port, 115200, false, clock);
        // make_unique<void> would not compile, so this branch must be dropped at compile time. The
        // stub is built from *rom, which therefore has to exist first.
        if constexpr (!std::is_void_v<Stub>) {
            if (stub_mode) stub = std::make_unique<Stub>(*rom);
        }
    }
    brennix::ESPLoader& loader() { return stub ? *stub : *rom; }

    // Members are destroyed in reverse order, stub, rom, then chip, so the loaders are gone before
    // the chip whose port they were built on.
    FakeChip chip;
    std::unique_ptr<brennix::ESPLoader> rom;
    std::unique_ptr<brennix::ESPLoader> stub;
};

struct FlashFixture : ::testing::Test {
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    // Initialized from sink, so it must stay declared after it.
    platform::ScopedOutput guard{sink};
    platform::FakeClock clock;

    static brennix::FlashEntry entry(uint32_t address, const Bytes& data, std::string name = "file.bin") {
        auto stream = std::make_shared<std::istringstream>(std::string(data.begin(), data.end()), std::ios::binary);
        return brennix::FlashEntry{address, stream, std::move(name)};
    }
    // The lines written so far, without their line ends.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream text(sink->text());
        for (std::string line; std::getline(text, line);) result.push_back(line);
        return result;
    }
    // Matches a whole line, not a part of one.
    bool printed(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

// Deterministic bytes that zlib cannot shrink much.
inline Bytes noise(size_t n, uint32_t seed = 12345) {
    Bytes data(n);
    for (auto& b : data) {
        // Unsigned arithmetic wraps, so a given seed yields the same bytes on every run. Bits 16
        // to 23 are taken because the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return data;
}

}  // namespace flashtest
