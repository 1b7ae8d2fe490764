/*
 * Pins down the arithmetic helpers behind flash writing, with no chip or port involved: size
 * names, padding, rounded-up division, the table of detected sizes and stream alignment. The cases
 * sit mostly on block boundaries and one step beside them.
 */
#include "brennix/flash/flash_util.hpp"
#include "brennix/link/errors.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace brennix;

TEST(FlashSizeBytes, NamesToBytes) {
    struct Case {
        const char* name;
        uint64_t bytes;
    };
    // Units are powers of 1024, and a "-c1" suffix does not change the size.
    for (const Case& c : {Case{"256KB", 262144}, Case{"512KB", 524288}, Case{"1MB", 1048576},
                          Case{"4MB", 4194304}, Case{"16MB", 16777216}, Case{"2MB-c1", 2097152},
                          Case{"4MB-c1", 4194304}}) {
        EXPECT_EQ(flash_size_bytes(c.name), c.bytes) << c.name;
    }
    // Names are case-sensitive and must start with a number; "keep" and "detect" are no sizes here
    // either.
    for (const char* bad : {"keep", "detect", "MB", "", "x4MB", "4mb"}) {
        try {
            flash_size_bytes(bad);
            ADD_FAILURE() << bad;
        } catch (const FatalError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown size ") + bad);
        }
    }
}

TEST(FlashUtil, PadTo) {
    using B = std::vector<uint8_t>;
    EXPECT_EQ(pad_to(B{1, 2, 3, 4, 5}, 4), (B{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pad_to(B{1, 2, 3, 4, 5}, 4, 0x00), (B{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(pad_to(B{1, 2, 3, 4}, 4), (B{1, 2, 3, 4}));
    // Empty data already counts as aligned and gains no padding block.
    EXPECT_EQ(pad_to(B{}, 32), B{});
    EXPECT_EQ(pad_to(B(33, 0), 32).size(), 64u);
}

TEST(FlashUtil, DivRoundupAndDetectedSizes) {
    // 0x2001 is eight blocks of 0x400 and one byte more, hence nine.
    EXPECT_EQ(div_roundup(0x2001, 0x400), 9u);
    EXPECT_EQ(div_roundup(0x2000, 0x400), 8u);
    EXPECT_EQ(div_roundup(0, 0x400), 0u);
    // The codes are powers of two: 0x12 is 18, and 2^18 bytes are 256KB.
    EXPECT_EQ(DETECTED_FLASH_SIZES.at(0x12), "256KB");
    EXPECT_EQ(DETECTED_FLASH_SIZES.at(0x16), "4MB");
    EXPECT_EQ(DETECTED_FLASH_SIZES.at(0x18), "16MB");
    EXPECT_EQ(DETECTED_FLASH_SIZES.count(0x19), 0u);
}

TEST(FlashUtil, AlignFilePositionLandsOnTheLastByteOfTheBlock) {
    std::istringstream stream(std::string(64, 'x'));
    // From 20 the block of 16 starts at 16 and ends at 31; a position already on a last byte stays
    // put.
    for (auto [from, to] : {std::pair{0, 15}, {15, 15}, {16, 31}, {20, 31}, {47, 47}}) {
        stream.seekg(from);
        EXPECT_TRUE(align_file_position(stream, 16));
        EXPECT_EQ(stream.tellg(), to) << from;
    }
    stream.seekg(50);
    EXPECT_TRUE(align_file_position(stream, 32));
    EXPECT_EQ(stream.tellg(), 63);
    stream.seekg(50);
    EXPECT_FALSE(align_file_position(stream, 128));  // offset 127 lies past the end of the data
}
