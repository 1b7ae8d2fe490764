/*
 * Loads ESP32-class images from bytes built in memory and checks the parsed fields, the warnings
 * and the failures. A test puts the bytes together with the image builder, wraps them in a string
 * stream and constructs an image class from it, so parsing happens in the constructor. Warnings
 * land in a sink owned by the fixture, where their text is compared exactly. The last test
 * constructs images without input and checks defaults and flash address ranges instead.
 */
#include "brennix/images/firmware_image.hpp"
#include "image_builder.hpp"
#include "platform/output.hpp"

#include <gtest/gtest.h>

using namespace brennix;
using namespace testimg;

namespace {

struct Esp32Image : ::testing::Test {
    // The sink has to be declared before the guard, which is initialised from it; members are
    // built in this order and destroyed in reverse.
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
};

template <typename Image = ESP32FirmwareImage>
Image load(const Bytes& bytes) {
    auto stream = stream_of(bytes);
    return Image(stream);
}

}  // namespace

// Offsets follow from the 24 header bytes: the first record takes 24 to 43 (8 + 12), the second 44
// to 59 (8 + 8), and zero padding puts the checksum at 63, so the image ends at 64.
TEST_F(Esp32Image, LoadsHeadersSegmentsAndDigest) {
    ImageBytes bytes;
    bytes.header(0xE9, 2, 0x02, 0x2F, 0x40081234)
        .extended(0, 1, 0x05, {0x21, 0x43, 0x65})
        .segment(0x3F400020, filled(12, 3))
        .segment(0x40080000, filled(8, 7))
        .checksum();
    size_t image_end = bytes.bytes.size();
    bytes.sha256_of_all();
    bytes.raw({0xAA, 0xBB});  // whatever follows the digest is not read

    auto stream = stream_of(bytes.bytes);
    ESP32FirmwareImage image(stream);
    EXPECT_EQ(image.entrypoint, 0x40081234u);
    EXPECT_EQ(image.flash_size_freq, 0x2F);
    EXPECT_EQ(image.wp_pin, 0x05);
    // The drive bytes are split low nibble first: 0x21 gives clk_drv 1 and q_drv 2.
    EXPECT_EQ(std::vector<int>({image.clk_drv, image.q_drv, image.d_drv, image.cs_drv, image.hd_drv, image.wp_drv}),
              std::vector<int>({1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(image.append_digest);
    ASSERT_EQ(image.segments.size(), 2u);
    EXPECT_EQ(image.segments[0].file_offs, 24u);
    EXPECT_EQ(image.segments[1].file_offs, 44u);
    EXPECT_EQ(image.checksum, bytes.running);
    ASSERT_TRUE(image.stored_digest && image.calc_digest);
    EXPECT_EQ(*image.stored_digest, Bytes(image.calc_digest->begin(), image.calc_digest->end()));
    EXPECT_EQ(*image.calc_digest, platform::sha256(std::span(bytes.bytes.data(), image_end)));
    // The digest has been read by now, yet the stream is left at its start, 64, and not behind it.
    EXPECT_EQ(stream_position(stream), image_end);
    EXPECT_EQ(sink->text(), "");
}

TEST_F(Esp32Image, DigestAndChecksumAreNotComparedOnLoad) {
    Bytes bytes = esp32_image({{0x40080000, filled(16)}});
    bytes.back() ^= 0xFF;                 // wrong digest
    // The file has 96 bytes, so this is byte 63, the last one before the 32-byte digest.
    bytes[bytes.size() - 33] ^= 0x5A;    // wrong checksum
    auto image = load(bytes);
    EXPECT_NE(*image.stored_digest, Bytes(image.calc_digest->begin(), image.calc_digest->end()));
    EXPECT_NE(image.checksum, image.calculate_checksum());
}

TEST_F(Esp32Image, DigestMissingOrShortIsNoFailure) {
    Bytes full = esp32_image({{0x40080000, filled(16)}});
    for (size_t kept : {0ul, 5ul}) {
        // The image proper is 64 bytes, so 64 or 69 bytes are kept. A stored_digest that is set
        // but short marks a cut file; with append_digest 0 both digests stay unset.
        Bytes cut(full.begin(), full.end() - 32 + static_cast<std::ptrdiff_t>(kept));
        auto image = load(cut);
        EXPECT_EQ(image.stored_digest->size(), kept);
    }
    auto without = load(esp32_image({{0x40080000, filled(16)}}, 0, false));
    EXPECT_FALSE(without.append_digest);
    EXPECT_FALSE(without.stored_digest.has_value());
    EXPECT_FALSE(without.calc_digest.has_value());
}

TEST_F(Esp32Image, ChipIdAndReservedFieldWarnings) {
    auto image = load(esp32_image({{0x40080000, filled(4)}}, 2));
    EXPECT_EQ(sink->text(),
              "Unexpected chip id in image. Expected 0 but value was 2. Is this image for a different chip model?\n");

    sink->clear();
    load<ESP32S2FirmwareImage>(esp32_image({{0x40080000, filled(4)}}, 2));
    load<ESP32C3FirmwareImage>(esp32_image({{0x40080000, filled(4)}}, 5));
    load<ESP32S3BETA2FirmwareImage>(esp32_image({{0x40080000, filled(4)}}, 4));
    EXPECT_EQ(sink->text(), "");

    ImageBytes reserved;
    reserved.header(0xE9, 0).extended(0, 0, 0xEE, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}).checksum();
    load(reserved.bytes);
    EXPECT_EQ(sink->text(),
              "Warning: some reserved header fields have non-zero values. This image may be from a newer brennix?\n");
}

TEST_F(Esp32Image, AppendDigestMustBeZeroOrOne) {
    ImageBytes bytes;
    bytes.header(0xE9, 0).extended(0, 2).checksum();
    std::string message;
    EXPECT_TRUE(fails_plainly([&] { load(bytes.bytes); }, &message));
    EXPECT_EQ(message, "Invalid value for append_digest field (0x02). Should be 0 or 1.");
}

TEST_F(Esp32Image, MalformedInput) {
    Bytes image = esp32_image({{0x40080000, filled(16)}}, 0, false);
    // Cut inside the common header, the extended header, the segment header and before the checksum.
    for (size_t keep : {3ul, 8ul, 20ul, 24ul, 28ul, 48ul, 63ul}) {
        SCOPED_TRACE(keep);
        Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_TRUE(fails_plainly([&] { load(cut); }));
    }
    Bytes cut_data(image.begin(), image.begin() + 40);  // 8 of the 16 data bytes
    EXPECT_EQ(fatal_message([&] { load(cut_data); }),
              "End of file reading segment 0x40080000, length 16 (actual length 8)");

    image[0] = 0xE8;
    EXPECT_EQ(fatal_message([&] { load(image); }), "Invalid firmware image magic=0xe8");
}

TEST(Esp32ImageModel, BuiltImageDefaultsAndFlashWindows) {
    ESP32FirmwareImage image;
    EXPECT_EQ(image.wp_pin, ESP32FirmwareImage::WP_PIN_DISABLED);
    EXPECT_TRUE(image.append_digest);
    EXPECT_FALSE(image.secure_pad.has_value());
    EXPECT_FALSE(image.elf_sha256.has_value());
    EXPECT_EQ(image.elf_sha256_offset, 0u);
    EXPECT_TRUE(image.segments.empty());

    struct Case {
        uint32_t addr;
        bool esp32, c3;
    };
    ESP32C3FirmwareImage c3;
    EXPECT_EQ(c3.rom_loader().CHIP_NAME, "ESP32-C3");
    EXPECT_EQ(ESP32S3BETA2FirmwareImage().rom_loader().IMAGE_CHIP_ID, 4);
    // The addresses sit on the edges of the flash windows: 0x403FFFFF is the last one inside for
    // the ESP32 and 0x40400000 the first outside. 0x40080000 is RAM for the ESP32 and lies in
    // neither chip's windows.
    for (const Case& c : {Case{0x400D0000, true, false}, Case{0x403FFFFF, true, false}, Case{0x40400000, false, false},
                          Case{0x3F400000, true, false}, Case{0x3F7FFFFF, true, false}, Case{0x3F800000, false, false},
                          Case{0x42000000, false, true}, Case{0x3C7FFFFF, false, true}, Case{0x3C800000, false, false},
                          Case{0x40080000, false, false}}) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(image.is_flash_addr(c.addr), c.esp32);
        EXPECT_EQ(c3.is_flash_addr(c.addr), c.c3);
    }
}
