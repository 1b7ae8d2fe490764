// The stored stub images: they decode to the images that were built, fit the RAM their
// linker scripts give them, and stay clear of what the ROM bootloader uses while they load.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brennix/stubs/stub_images.hpp"

using brennix::StubFamily;

namespace {

struct Range {
    uint32_t start, end;  // [start, end)
    bool contains(uint32_t s, uint32_t e) const { return s >= start && e <= end; }
    bool overlaps(uint32_t s, uint32_t e) const { return s < end && e > start; }
};

// What the ROM bootloader leaves free on each chip while it runs in download mode.
struct MemoryMap {
    StubFamily family;
    const char* dir;
    std::vector<Range> code;        // where code may be loaded
    std::vector<Range> data;        // where data, state and stack may go
    std::vector<Range> keep_clear;  // the ROM's buffers, stacks and data (as data addresses)
    uint32_t alias;                 // instruction address - data address of the same RAM, 0 if none
};

const std::vector<MemoryMap> kMaps = {
    {StubFamily::ESP8266, "esp8266", {{0x40100000, 0x40110000}}, {{0x3FFE8000, 0x3FFFC000}},
     {{0x3FFFC000, 0x40000000}}, 0},
    {StubFamily::ESP32, "esp32", {{0x40080000, 0x400A0000}}, {{0x3FFB0000, 0x3FFE0000}, {0x3FFE8000, 0x40000000}},
     {{0x3FFAE000, 0x3FFB0000}, {0x3FFE0000, 0x3FFE8000}}, 0},
    // The first 32 KiB of the ESP32-S2's RAM may be cache: not counted as free.
    {StubFamily::ESP32S2, "esp32s2", {{0x3FFC0000 + 0x70000, 0x3FFEAB00 + 0x70000}}, {{0x3FFC0000, 0x3FFEAB00}},
     {{0x3FFEAB00, 0x40000000}}, 0x70000},
    {StubFamily::ESP32S3BETA2, "esp32s3", {{0x3FC88000 + 0x6F0000, 0x3FCD7E00 + 0x6F0000}}, {{0x3FC88000, 0x3FCD7E00}},
     {{0x3FCD7E00, 0x3FD00000}}, 0x6F0000},
    {StubFamily::ESP32C3, "esp32c3", {{0x3FC80000 + 0x700000, 0x3FCCAE00 + 0x700000}}, {{0x3FC80000, 0x3FCCAE00}},
     {{0x3FCCAE00, 0x3FD00000}}, 0x700000},
};

struct Built {
    uint32_t text_start, text_size, entry, data_start, data_size, ram_end;
};

std::map<std::string, Built> read_manifest() {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/brennix/stubs/stub_images.txt");
    std::map<std::string, Built> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string family;
        Built b{};
        s >> family >> std::hex >> b.text_start >> std::dec >> b.text_size >> std::hex >> b.entry >> b.data_start >>
            std::dec >> b.data_size >> std::hex >> b.ram_end;
        out[family] = b;
    }
    return out;
}

// ORIGIN and LENGTH of the regions of a family's linker script ("name (rx) : ORIGIN = a, LENGTH = n").
std::map<std::string, Range> linker_regions(const std::string& dir) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/brennix/stubs/" + dir + "/stub.ld");
    std::map<std::string, Range> out;
    std::string line;
    while (std::getline(in, line)) {
        size_t origin = line.find("ORIGIN = "), length = line.find("LENGTH = ");
        if (origin == std::string::npos || length == std::string::npos) continue;
        std::istringstream name(line);
        std::string region;
        name >> region;
        uint32_t start = std::stoul(line.substr(origin + 9), nullptr, 16);
        uint32_t size = std::stoul(line.substr(length + 9), nullptr, 16);
        out[region] = {start, start + size};
    }
    return out;
}

bool any_contains(const std::vector<Range>& rs, uint32_t s, uint32_t e) {
    for (auto& r : rs)
        if (r.contains(s, e)) return true;
    return false;
}

TEST(StubImages, DecodeToTheBuiltImages) {
    auto manifest = read_manifest();
    ASSERT_EQ(manifest.size(), 5u);
    for (const auto& m : kMaps) {
        SCOPED_TRACE(m.dir);
        const auto& image = brennix::stub_image(m.family);
        const auto& built = manifest.at(m.dir);
        EXPECT_EQ(image.text.size(), built.text_size);
        EXPECT_EQ(image.text_start, built.text_start);
        EXPECT_EQ(image.entry, built.entry);
        EXPECT_EQ(image.data.size(), built.data_size);
        EXPECT_EQ(image.data_start, built.data_start);
        EXPECT_EQ(image.ram_end, built.ram_end);
        EXPECT_FALSE(image.data.empty());
        EXPECT_GE(image.entry, image.text_start);
        EXPECT_LT(image.entry, image.text_start + image.text.size());
        // Instruction RAM is written a word at a time.
        EXPECT_EQ(image.text.size() % 4, 0u);
        EXPECT_EQ(image.text_start % 4, 0u);
    }
}

TEST(StubImages, FitTheirLinkerRegions) {
    auto manifest = read_manifest();
    for (const auto& m : kMaps) {
        SCOPED_TRACE(m.dir);
        const auto& image = brennix::stub_image(m.family);
        auto regions = linker_regions(m.dir);
        ASSERT_EQ(regions.count("iram"), 1u);
        ASSERT_EQ(regions.count("dram"), 1u);
        EXPECT_TRUE(regions["iram"].contains(image.text_start, image.text_start + image.text.size()));
        // Data, cleared data, the core's state and the stack.
        EXPECT_TRUE(regions["dram"].contains(image.data_start, manifest.at(m.dir).ram_end));
    }
}

TEST(StubImages, StayInFreeRamAndClearOfTheRom) {
    auto manifest = read_manifest();
    for (const auto& m : kMaps) {
        SCOPED_TRACE(m.dir);
        const auto& image = brennix::stub_image(m.family);
        uint32_t text_end = image.text_start + image.text.size();
        uint32_t ram_end = manifest.at(m.dir).ram_end;
        EXPECT_TRUE(any_contains(m.code, image.text_start, text_end));
        EXPECT_TRUE(any_contains(m.data, image.data_start, ram_end));
        for (const auto& keep : m.keep_clear) {
            EXPECT_FALSE(keep.overlaps(image.data_start, ram_end));
            if (m.alias) {
                EXPECT_FALSE(keep.overlaps(image.text_start - m.alias, text_end - m.alias));
            }
        }
        if (m.alias) {
            // One memory at two addresses: code and data must not share bytes.
            Range code_as_data{image.text_start - m.alias, text_end - m.alias};
            EXPECT_FALSE(code_as_data.overlaps(image.data_start, ram_end));
        }
    }
}

}  // namespace
