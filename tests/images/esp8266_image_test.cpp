/*
 * Reads ESP8266 images of both versions from bytes built in memory and checks fields, stream
 * position, warnings and failures. Version 1 is one header with its segments and a checksum.
 * Version 2 puts a header and a flash-mapped segment in front of such an image and a trailer
 * behind it. The loaders construct the image from a string stream, and the fixture's sink collects
 * warnings for exact comparison. Rejected input is told apart by whether a FatalError or a plain
 * runtime error is thrown.
 */
#include "brennix/images/firmware_image.hpp"
#include "image_builder.hpp"
#include "platform/output.hpp"

#include <gtest/gtest.h>

using brennix::ESP8266ROMFirmwareImage;
using brennix::ESP8266V2FirmwareImage;
using namespace testimg;

namespace {

struct Esp8266Image : ::testing::Test {
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
};

// The stream ends with this function, so callers that check the stream position construct the
// image themselves.
ESP8266ROMFirmwareImage load_v1(const Bytes& bytes) {
    auto stream = stream_of(bytes);
    return ESP8266ROMFirmwareImage(stream);
}

}  // namespace

TEST_F(Esp8266Image, ChecksumSitsAtTheEndOfTheLastSixteenByteBlock) {
    struct Case {
        size_t data_len;
        size_t image_len;
    };
    // Headers take 8 + 8 bytes. Four data bytes end at 20 and the checksum goes to 31; 16 end at
    // 32, already in the next block, so the checksum moves to 47.
    for (const Case& c : {Case{4, 32}, Case{16, 48}, Case{7, 32}}) {
        SCOPED_TRACE(c.data_len);
        ImageBytes bytes;
        bytes.header(0xE9, 1, 0x03, 0x40, 0x40100004).segment(0x3FFE8000, filled(c.data_len, 0x10)).checksum();
        ASSERT_EQ(bytes.bytes.size(), c.image_len);

        auto stream = stream_of(bytes.bytes);
        ESP8266ROMFirmwareImage image(stream);
        EXPECT_EQ(brennix::stream_position(stream), c.image_len);
        EXPECT_EQ(image.checksum, bytes.running);
        EXPECT_EQ(image.calculate_checksum(), bytes.running);
        EXPECT_EQ(image.flash_mode, 0x03);
        EXPECT_EQ(image.flash_size_freq, 0x40);
        EXPECT_EQ(image.entrypoint, 0x40100004u);
        EXPECT_EQ(image.version, 1);
        ASSERT_EQ(image.segments.size(), 1u);
        EXPECT_EQ(image.segments[0].file_offs, 8u);
        EXPECT_EQ(image.segments[0].addr, 0x3FFE8000u);
    }
    EXPECT_EQ(sink->text(), "");
}

TEST_F(Esp8266Image, NoPaddingWhenTheRecordsEndAtFifteenModuloSixteen) {
    ImageBytes bytes;
    // The checksum belongs at offset 31, exactly where the data stops, so a reader that always
    // skipped some padding would run past it.
    bytes.header(0xE9, 1).segment(0, filled(15)).checksum();  // the record ends at offset 31
    ASSERT_EQ(bytes.bytes.size(), 32u);
    auto image = load_v1(bytes.bytes);
    EXPECT_EQ(image.checksum, bytes.running);

    ImageBytes empty;
    empty.header(0xE9, 0).checksum();
    // Without data the checksum keeps its starting value, 0xEF.
    EXPECT_EQ(load_v1(empty.bytes).checksum, 0xEF);
}

TEST_F(Esp8266Image, WrongChecksumStillLoads) {
    ImageBytes bytes;
    bytes.header(0xE9, 1).segment(0x3FFE8000, {1, 2, 4, 0}).checksum(0x00);
    auto image = load_v1(bytes.bytes);
    EXPECT_EQ(image.checksum, 0x00);
    // The data gives 1 ^ 2 ^ 4 = 7, and 0xEF ^ 7 = 0xE8. Loading keeps the stored 0x00 next to it
    // and leaves the comparison to the caller.
    EXPECT_EQ(image.calculate_checksum(), 0xE8);
}

TEST_F(Esp8266Image, SixteenSegmentsLoadSeventeenFailInVerify) {
    for (int count : {16, 17}) {
        ImageBytes bytes;
        bytes.header(0xE9, static_cast<uint8_t>(count));
        for (int i = 0; i < count; ++i) bytes.segment(0x3FFE8000 + 4 * i, filled(4, static_cast<uint8_t>(i)));
        bytes.checksum();
        if (count == 16) {
            EXPECT_EQ(load_v1(bytes.bytes).segments.size(), 16u);
        } else {
            EXPECT_EQ(fatal_message([&] { load_v1(bytes.bytes); }),
                      "Invalid segment count 17 (max 16). Usually this indicates a linker script problem.");
        }
    }
    // With the 17th segment cut short, the read failure comes first: all segments are read before verify().
    ImageBytes cut;
    cut.header(0xE9, 17);
    for (int i = 0; i < 16; ++i) cut.segment(0x3FFE8000, filled(4));
    // The last record announces 4 bytes and supplies 1.
    cut.u32(0x3FFE8000).u32(4).byte(1);
    EXPECT_EQ(fatal_message([&] { load_v1(cut.bytes); }),
              "End of file reading segment 0x3ffe8000, length 4 (actual length 1)");
}

TEST_F(Esp8266Image, SuspiciousSegmentWarnings) {
    struct Case {
        uint32_t addr;
        size_t len;
        bool warns;
    };
    // The first two cases sit on the accepted limits: 0x40200000 with 65536 bytes, and 0x3FFE0000.
    // The others each cross one limit: an address above the range, an address below it, or a
    // length one byte too large.
    for (const Case& c : {Case{0x40200000, 65536, false}, Case{0x3FFE0000, 4, false}, Case{0x40200004, 4, true},
                          Case{0x3FFDFFFC, 4, true}, Case{0x3FFE8000, 65537, true}}) {
        SCOPED_TRACE(c.addr);
        sink->clear();
        ImageBytes bytes;
        bytes.header(0xE9, 1).segment(c.addr, filled(c.len)).checksum();
        load_v1(bytes.bytes);
        std::string expected = fmt::format("WARNING: Suspicious segment 0x{:x}, length {}\n", c.addr, c.len);
        EXPECT_EQ(sink->text(), c.warns ? expected : "");
    }
}

TEST_F(Esp8266Image, MalformedInput) {
    // 0xEA is the magic of a version 2 first header, but the version 1 reader does not accept it.
    EXPECT_EQ(fatal_message([] { load_v1({0xEA, 0, 0, 0, 0, 0, 0, 0}); }), "Invalid firmware image magic=0xea");

    ImageBytes no_checksum;
    no_checksum.header(0xE9, 1).segment(0x3FFE8000, filled(4));
    // The cuts leave nothing, part of the file header, part of the segment header, and finally a
    // whole segment with no checksum after it.
    for (size_t keep : {0ul, 5ul, 12ul, no_checksum.bytes.size()}) {
        SCOPED_TRACE(keep);
        Bytes cut(no_checksum.bytes.begin(), no_checksum.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_TRUE(fails_plainly([&] { load_v1(cut); }));
    }
    // A huge length in a segment header reads only what is there.
    ImageBytes huge;
    huge.header(0xE9, 1).u32(0x3FFE8000).u32(0xFFFFFFF0).raw(filled(10));
    EXPECT_EQ(fatal_message([&] { load_v1(huge.bytes); }),
              "End of file reading segment 0x3ffe8000, length 4294967280 (actual length 10)");
}

namespace {

// Lays out the first header at 0, the flash-mapped record at 8, the second header at 48 and its
// records at 56 and 72, with the checksum at 95. The flash-mapped data is not counted into the
// checksum. The parameters change the first header alone, so it can be made to disagree with the
// second.
ImageBytes v2_image(uint8_t count_byte = 4, uint8_t first_mode = 0x02, uint32_t first_entry = 0x40100004) {
    ImageBytes bytes;
    bytes.header(0xEA, count_byte, first_mode, 0x40, first_entry);
    bytes.segment(0x40201010, filled(32, 0x80), false);
    bytes.header(0xE9, 2, 0x02, 0x40, 0x40100004);
    bytes.segment(0x40100000, filled(8, 1)).segment(0x3FFE8000, filled(4, 9)).checksum();
    bytes.u32(0xDEADBEEF);  // the CRC trailer, which the reader leaves alone
    return bytes;
}

}  // namespace

TEST_F(Esp8266Image, LoadsVersionTwo) {
    ImageBytes bytes = v2_image();
    auto stream = stream_of(bytes.bytes);
    ESP8266V2FirmwareImage image(stream);
    EXPECT_EQ(image.version, 2);
    ASSERT_EQ(image.segments.size(), 3u);
    // The record holds address 0x40201010, but the loaded segment reports 0.
    EXPECT_EQ(image.segments[0].addr, 0u);
    EXPECT_FALSE(image.segments[0].include_in_checksum);
    EXPECT_EQ(image.segments[0].data.size(), 32u);
    EXPECT_EQ(image.segments[1].file_offs, 56u);
    EXPECT_EQ(image.checksum, bytes.running);
    EXPECT_EQ(image.calculate_checksum(), bytes.running);
    // Reading stops at 96, right after the checksum and before the 4-byte trailer.
    EXPECT_EQ(brennix::stream_position(stream), bytes.bytes.size() - 4);
    EXPECT_EQ(sink->text(), "");  // the flash-mapped segment never draws the suspicious-segment warning
}

TEST_F(Esp8266Image, VersionTwoHeaderWarnings) {
    auto load = [](const ImageBytes& bytes) {
        auto stream = stream_of(bytes.bytes);
        return ESP8266V2FirmwareImage(stream);
    };
    load(v2_image(5));
    EXPECT_EQ(sink->text(), "Warning: V2 header has unexpected \"segment\" count 5 (usually 4)\n");

    sink->clear();
    // Mode and entry point differ from the second header at once, so both warnings appear, in this
    // order, and the image still loads.
    auto image = load(v2_image(4, 0x00, 0x40100000));
    EXPECT_EQ(image.flash_mode, 0x02);
    EXPECT_EQ(image.entrypoint, 0x40100004u);
    EXPECT_EQ(sink->text(),
              "WARNING: Flash mode value in first header (0x00) disagrees with second (0x02). Using second value.\n"
              "WARNING: Entrypoint address in first header (0x40100000) disagrees with second header (0x40100004). "
              "Using second value.\n");

    ImageBytes bad_second;
    // The second header has to carry 0xE9; repeating the first header's magic is fatal.
    bad_second.header(0xEA, 4).segment(0x40201010, filled(16), false).header(0xEA, 0);
    EXPECT_EQ(fatal_message([&] { load(bad_second); }), "Invalid firmware image magic=0xea");
}
