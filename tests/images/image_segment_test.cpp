/*
 * Checks the segment type and the image-level calculations built on it, using small byte runs with
 * known contents. Segments are built directly and then copied, split, padded or printed; images
 * are filled by appending to their segment list, from which the checksum and the search for the
 * flash-mapped segment work. No files are involved. The runs made by filled count up from 0, so a
 * byte's value also tells its original position.
 */
#include "brennix/images/firmware_image.hpp"
#include "image_builder.hpp"

#include <gtest/gtest.h>

using brennix::ImageSegment;
using testimg::Bytes;
using testimg::filled;

TEST(ImageSegment, PadsToFourBytesOnlyAtNonZeroAddress) {
    EXPECT_EQ(ImageSegment(0x40080000, filled(5)).data, (Bytes{0, 1, 2, 3, 4, 0, 0, 0}));
    EXPECT_EQ(ImageSegment(0, filled(5)).data.size(), 5u);
    EXPECT_EQ(ImageSegment(0x40080000, filled(8)).data.size(), 8u);

    ImageSegment built(0x3FFB0000, filled(4));
    EXPECT_TRUE(built.include_in_checksum);
    EXPECT_FALSE(built.file_offs.has_value());
}

TEST(ImageSegment, CopyWithNewAddrPadsForTheNewAddressAndZeroesFileOffset) {
    ImageSegment zero(0, filled(5), 0x40);
    ImageSegment moved = zero.copy_with_new_addr(0x3FFB0000);
    EXPECT_EQ(moved.addr, 0x3FFB0000u);
    EXPECT_EQ(moved.data.size(), 8u);
    // The copy's offset is present and holds 0; an absent optional would not equal 0u.
    EXPECT_EQ(moved.file_offs, 0u);
    EXPECT_EQ(zero.data.size(), 5u);
}

TEST(ImageSegment, SplitImage) {
    struct Case {
        uint32_t split_len;
        size_t head_len;
        uint32_t rest_addr;
        size_t rest_len;
    };
    // Asking for 30 of 20 bytes moves everything to the head, yet the remaining segment's address
    // still advances by the full 30, to 0x3FFB001E. A split at 0 gives an empty head and keeps all
    // 20 bytes at the old address.
    for (const Case& c : {Case{8, 8, 0x3FFB0008, 12}, Case{30, 20, 0x3FFB001E, 0}, Case{0, 0, 0x3FFB0000, 20}}) {
        SCOPED_TRACE(c.split_len);
        ImageSegment segment(0x3FFB0000, filled(20), 0x100);
        segment.include_in_checksum = false;
        segment.name = ".dram0.data";
        ImageSegment head = segment.split_image(c.split_len);

        EXPECT_EQ(head.addr, 0x3FFB0000u);
        EXPECT_EQ(head.data, filled(c.head_len));
        EXPECT_FALSE(head.include_in_checksum);
        EXPECT_EQ(head.name, ".dram0.data");
        EXPECT_FALSE(head.file_offs.has_value());

        EXPECT_EQ(segment.addr, c.rest_addr);
        EXPECT_EQ(segment.data.size(), c.rest_len);
        if (c.rest_len) {
            EXPECT_EQ(segment.data.front(), c.head_len);
        }
        EXPECT_FALSE(segment.file_offs.has_value());
    }
    // Splitting never pads, even at addresses that would be padded on construction.
    ImageSegment odd(0x3FFB0000, filled(8));
    // Construction would have padded these pieces of 3 and 5 bytes to 4 and 8.
    ImageSegment head = odd.split_image(3);
    EXPECT_EQ(head.data.size(), 3u);
    EXPECT_EQ(odd.data.size(), 5u);
}

TEST(ImageSegment, PadToAlignment) {
    ImageSegment segment(0, filled(5));
    segment.pad_to_alignment(16);
    EXPECT_EQ(segment.data.size(), 16u);
    EXPECT_EQ(segment.data[15], 0);
    // Data that is already aligned gains nothing, so the call can be repeated.
    segment.pad_to_alignment(16);
    EXPECT_EQ(segment.data.size(), 16u);
}

TEST(ImageSegment, TextForm) {
    EXPECT_EQ(ImageSegment(0x40080000, filled(0x1234)).to_string(), "len 0x01234 load 0x40080000");
    EXPECT_EQ(ImageSegment(0x3FFB0000, filled(16), 0).to_string(), "len 0x00010 load 0x3ffb0000 file_offs 0x00000000");
    ImageSegment section(0x3FFB0000, filled(4), 0x18);
    section.name = ".data";
    EXPECT_EQ(section.to_string(), ".data len 0x00004 load 0x3ffb0000 file_offs 0x00000018");
}

TEST(ImageChecksums, Esp8266Crc32) {
    const std::string abc = "abc", a = "a";
    auto span_of = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    // The result is the standard CRC-32 plus 1 when its top bit is clear, as for abc with
    // 0x352441C2, and its complement when that bit is set, as for a with 0xE8B7BE43. Empty input
    // gives 0 + 1.
    EXPECT_EQ(brennix::esp8266_crc32(span_of(abc)), 0x352441C3u);
    EXPECT_EQ(brennix::esp8266_crc32(span_of(a)), 0x174841BCu);
    EXPECT_EQ(brennix::esp8266_crc32({}), 1u);
}

TEST(ImageChecksums, CalculateChecksumSkipsUncountedSegments) {
    brennix::ESP8266ROMFirmwareImage image;
    EXPECT_EQ(image.calculate_checksum(), 0xEF);
    image.segments.emplace_back(0, Bytes{0x01, 0x02, 0x04});
    // The seed 0xEF combined by exclusive or with 1, 2 and 4 gives 0xE8. Counting the 0xFF added
    // next would turn that into 0x17.
    EXPECT_EQ(image.calculate_checksum(), 0xE8);
    image.segments.emplace_back(0, Bytes{0xFF});
    image.segments.back().include_in_checksum = false;
    EXPECT_EQ(image.calculate_checksum(), 0xE8);
}

TEST(ImageIromSegments, FindsTheOneFlashMappedSegment) {
    brennix::ESP8266ROMFirmwareImage image;
    EXPECT_EQ(image.get_irom_segment(), nullptr);
    image.segments.emplace_back(0x40100000, filled(4));
    image.segments.emplace_back(0x40210000, filled(8));
    image.segments.emplace_back(0x3FFE8000, filled(4));
    ASSERT_NE(image.get_irom_segment(), nullptr);
    EXPECT_EQ(image.get_irom_segment()->addr, 0x40210000u);
    auto others = image.get_non_irom_segments();
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0]->addr, 0x40100000u);
    EXPECT_EQ(others[1]->addr, 0x3FFE8000u);

    EXPECT_TRUE(brennix::BaseFirmwareImage::is_irom_addr(0x40200000));
    EXPECT_FALSE(brennix::BaseFirmwareImage::is_irom_addr(0x40300000));

    // The flash-mapped range runs from 0x40200000 up to but not including 0x40300000, so this
    // segment is a second match, and get_non_irom_segments refuses instead of leaving both out.
    image.segments.emplace_back(0x402FFFF0, filled(4));
    try {
        image.get_non_irom_segments();
        FAIL() << "two flash-mapped segments accepted";
    } catch (const brennix::FatalError& e) {
        EXPECT_STREQ(e.what(), "Found 2 segments that could be irom0. Bad ELF file?");
    }
}
