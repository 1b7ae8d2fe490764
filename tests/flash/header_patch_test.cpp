/*
 * Exercises _update_image_flash_params, which writes the requested flash mode into header byte 2
 * and the size and frequency into byte 3 of an image meant for the bootloader offset. The tests
 * build an image in memory, pass it with a FlashArgs and an offset, and compare the returned bytes
 * and the captured messages. An appended SHA-256 digest that matched before must match the new
 * header afterwards. Messages gather in one sink per test, so it is cleared before a later call's
 * exact text is compared.
 */
#include "loader_fixture.hpp"
#include "brennix/images/firmware_image.hpp"
#include "tests/images/image_builder.hpp"

#include <algorithm>
#include <span>

using namespace brennix;
using namespace flashtest;
using testimg::esp32_image;
using testimg::filled;

namespace {

// The base class is built before the board, so clock already exists when the esp32 initializer
// takes it. Stub mode is on, so loader() returns the stub.
struct HeaderPatch : FlashFixture {
    Board<ESP32ROM, ESP32StubLoader> esp32{true, clock};

    FlashArgs options(std::string mode, std::string freq, std::string size) {
        FlashArgs args;
        args.flash_mode = std::move(mode);
        args.flash_freq = std::move(freq);
        args.flash_size = std::move(size);
        return args;
    }
    // An ESP32 bootloader image with mode 0 and size/frequency byte 0x0F.
    Bytes bootloader() { return esp32_image({{0x3FFF0000, filled(64)}, {0x40078000, filled(32)}}, 0, true, 0x00, 0x0F); }
};

}  // namespace

TEST_F(HeaderPatch, RewritesModeAndSizeFrequencyAndTheDigestOnly) {
    const FlashArgs args = options("dio", "40m", "4MB");
    Bytes original = bootloader();
    Bytes patched = _update_image_flash_params(esp32.loader(), 0x1000, args, original);
    EXPECT_EQ(patched[2], 0x02);
    // The high nibble is the size and the low nibble the frequency: 4MB gives 2 and 40m gives 0,
    // hence 0x20. The message prints both bytes as one number, mode first: 0x0220.
    EXPECT_EQ(patched[3], 0x20);
    EXPECT_EQ(sink->text(),
              "Flash params set to 0x0220\nAppended SHA-256 digest of the image updated for the new header\n");
    // The checksum byte covers segment data only and stays; the appended digest covers the
    // header too and is made anew.
    const size_t digest = original.size() - 32;
    for (size_t i = 0; i < digest; ++i) {
        if (i != 2 && i != 3) {
            ASSERT_EQ(patched[i], original[i]) << i;
        }
    }
    // Recomputed here from the patched bytes, so a digest still made over the old header would
    // fail.
    auto expected = platform::sha256(std::span<const uint8_t>(patched.data(), digest));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), patched.begin() + static_cast<long>(digest)));

    // Written again with the same options: left as it is, without a message.
    sink->clear();
    EXPECT_EQ(_update_image_flash_params(esp32.loader(), 0x1000, args, patched), patched);
    EXPECT_EQ(sink->text(), "");
    EXPECT_TRUE(esp32.chip.requests.empty());
}

// A second-stage bootloader as the vendor's SDK builds one: three segments, the checksum, the
// appended digest, 25,024 bytes, built for "dio", 40 MHz, 2 MB. After the patch, at every
// choice of size, mode and frequency, the image still loads with a digest that matches it.
TEST_F(HeaderPatch, SdkBootloaderKeepsAValidDigestAtEveryChoice) {
    const Bytes original = esp32_image(
        {{0x3FFF0030, filled(6784, 1)}, {0x40078000, filled(12956, 2)}, {0x40080400, filled(5200, 3)}}, 0, true, 0x02,
        0x10);
    // 24 header bytes, three 8-byte segment headers and 24,940 data bytes make 24,988. Padding
    // that ends in the checksum byte brings this to 24,992, and the 32-byte digest to 25,024, so
    // the checksum is the byte 33 from the end.
    ASSERT_EQ(original.size(), 25024u);
    const uint8_t checksum = original[original.size() - 33];
    for (const char* size : {"1MB", "2MB", "4MB", "8MB", "16MB"}) {
        for (const char* mode : {"qio", "qout", "dio", "dout"}) {
            for (const char* freq : {"40m", "26m", "20m", "80m"}) {
                SCOPED_TRACE(std::string(size) + " " + mode + " " + freq);
                sink->clear();
                // Padded as an encrypted write pads it: the digest is found where the image ends.
                Bytes padded = original;
                // The filler is as long as a digest, so code that took the buffer's last 32 bytes
                // for the digest would read only 0xFF.
                padded.resize(original.size() + 32, 0xFF);
                Bytes patched = _update_image_flash_params(esp32.loader(), 0x1000, options(mode, freq, size), padded);
                auto stream = testimg::stream_of(patched);
                ESP32FirmwareImage loaded(stream);
                // Both are dereferenced below, so the test has to stop here if either is empty.
                ASSERT_TRUE(loaded.stored_digest && loaded.calc_digest);
                EXPECT_TRUE(std::equal(loaded.calc_digest->begin(), loaded.calc_digest->end(),
                                       loaded.stored_digest->begin(), loaded.stored_digest->end()));
                EXPECT_EQ(patched[original.size() - 33], checksum);
                EXPECT_EQ(loaded.checksum, loaded.calculate_checksum());
                EXPECT_EQ(Bytes(patched.begin() + 25024, patched.end()), Bytes(32, 0xFF));
                // Of the 80 combinations only dio, 40m and 2MB reproduces 0x02 and 0x10. There the
                // buffer must come back unchanged and without the digest message; the other 79
                // must change it and print the message.
                const bool changed = patched[2] != 0x02 || patched[3] != 0x10;
                EXPECT_EQ(sink->text().find("Appended SHA-256 digest of the image updated") != std::string::npos,
                          changed);
                EXPECT_EQ(patched == padded, !changed);
            }
        }
    }
}

TEST_F(HeaderPatch, DigestThatDidNotMatchIsLeftAlone) {
    // No digest appended: nothing to update. A digest that was wrong already: kept wrong, so
    // that the damage stays visible.
    Bytes without = esp32_image({{0x3FFF0000, filled(64)}}, 0, false, 0x00, 0x0F);
    Bytes patched = _update_image_flash_params(esp32.loader(), 0x1000, options("dio", "40m", "4MB"), without);
    EXPECT_EQ(Bytes(patched.begin() + 4, patched.end()), Bytes(without.begin() + 4, without.end()));
    EXPECT_EQ(sink->text(), "Flash params set to 0x0220\n");

    sink->clear();
    Bytes damaged = bootloader();
    // The last byte belongs to the digest, so flipping one bit makes the stored digest wrong while
    // header and segments stay intact.
    damaged.back() ^= 0x01;
    patched = _update_image_flash_params(esp32.loader(), 0x1000, options("dio", "40m", "4MB"), damaged);
    EXPECT_EQ(Bytes(patched.begin() + 4, patched.end()), Bytes(damaged.begin() + 4, damaged.end()));
    EXPECT_EQ(sink->text(), "Flash params set to 0x0220\n");
}

TEST_F(HeaderPatch, KeepTakesTheImagesOwnValues) {
    struct Case {
        const char *mode, *freq, *size;
        uint8_t byte2, byte3;
    };
    // Byte 3 starts as 0x0F, size nibble 0 and frequency nibble F, and each nibble is kept or
    // replaced separately. Asking for 16MB with the frequency kept gives 0x4F; asking for 40m with
    // the size kept gives 0x00. In the second case 80m is F already, so the header stays as it
    // was.
    for (const Case& c : {Case{"dio", "40m", "keep", 0x02, 0x00}, Case{"keep", "80m", "keep", 0x00, 0x0F},
                          Case{"keep", "keep", "16MB", 0x00, 0x4F}, Case{"dout", "keep", "2MB", 0x03, 0x1F}}) {
        SCOPED_TRACE(std::string(c.mode) + c.freq + c.size);
        Bytes patched = _update_image_flash_params(esp32.loader(), 0x1000, options(c.mode, c.freq, c.size), bootloader());
        EXPECT_EQ(patched[2], c.byte2);
        EXPECT_EQ(patched[3], c.byte3);
    }
}

TEST_F(HeaderPatch, LeavesOtherBytesAlone) {
    Bytes image = bootloader();
    // Not at the bootloader offset, all options "keep", or too short: never examined.
    EXPECT_EQ(_update_image_flash_params(esp32.loader(), 0x0, options("dio", "40m", "4MB"), image), image);
    EXPECT_EQ(_update_image_flash_params(esp32.loader(), 0x1000, options("keep", "keep", "keep"), image), image);
    Bytes bad_magic = image;
    bad_magic[0] = 0xEA;
    // Away from the bootloader offset even a wrong magic byte brings no warning; the same bytes at
    // 0x1000 below do.
    EXPECT_EQ(_update_image_flash_params(esp32.loader(), 0x0, options("dio", "40m", "4MB"), bad_magic), bad_magic);
    Bytes seven(image.begin(), image.begin() + 7);
    EXPECT_EQ(_update_image_flash_params(esp32.loader(), 0x1000, options("dio", "40m", "4MB"), seven), seven);
    EXPECT_EQ(sink->text(), "");

    EXPECT_EQ(_update_image_flash_params(esp32.loader(), 0x1000, options("dio", "40m", "4MB"), bad_magic), bad_magic);
    EXPECT_EQ(sink->text(),
              "Warning: Image file at 0x1000 doesn't look like an image file, so not changing any flash settings.\n");

    sink->clear();
    // Forty bytes keep a good magic and header, but after 24 header bytes and an 8-byte segment
    // header only 8 data bytes are left, so the segment is cut short and the second warning
    // appears.
    Bytes truncated(image.begin(), image.begin() + 40);
    EXPECT_EQ(_update_image_flash_params(esp32.loader(), 0x1000, options("dio", "40m", "4MB"), truncated), truncated);
    EXPECT_EQ(sink->text(),
              "Warning: Image file at 0x1000 is not a valid ESP32 image, so not changing any flash settings.\n");
}

TEST_F(HeaderPatch, RefusesNamesTheFamilyDoesNotKnow) {
    try {
        // Each call in this test has one unknown name beside two valid ones, so the exception can
        // be traced to that option.
        _update_image_flash_params(esp32.loader(), 0x1000, options("dio", "40m", "512KB"), bootloader());
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
                     "Flash size '512KB' is not supported by this chip type. Supported sizes: 1MB, 2MB, 4MB, 8MB, 16MB");
    }
    EXPECT_THROW(_update_image_flash_params(esp32.loader(), 0x1000, options("fast", "40m", "4MB"), bootloader()),
                 FatalError);
    EXPECT_THROW(_update_image_flash_params(esp32.loader(), 0x1000, options("dio", "60m", "4MB"), bootloader()),
                 FatalError);
}

TEST_F(HeaderPatch, FamiliesWithTheBootloaderAtZero) {
    Board<ESP32C3ROM, ESP32C3StubLoader> c3{true, clock};
    Bytes c3_image = esp32_image({{0x3FC80000, filled(16)}}, 5, true, 0x00, 0x0F);
    Bytes patched = _update_image_flash_params(c3.loader(), 0x0, options("dio", "80m", "8MB"), c3_image);
    EXPECT_EQ(patched[2], 0x02);
    EXPECT_EQ(patched[3], 0x3F);
    auto c3_stream = testimg::stream_of(patched);
    ESP32C3FirmwareImage c3_loaded(c3_stream);
    EXPECT_TRUE(std::equal(c3_loaded.calc_digest->begin(), c3_loaded.calc_digest->end(),
                           c3_loaded.stored_digest->begin(), c3_loaded.stored_digest->end()));
    // For this family 0x1000 is not the bootloader offset, so the image is returned as given.
    EXPECT_EQ(_update_image_flash_params(c3.loader(), 0x1000, options("dio", "80m", "8MB"), c3_image), c3_image);

    sink->clear();
    Board<ESP8266ROM, ESP8266StubLoader> esp8266{true, clock};
    testimg::ImageBytes v1;
    v1.header(0xE9, 1, 0x00, 0x00, 0x40100000).segment(0x40100000, filled(16)).checksum();
    // This image ends at its checksum with no digest, so only the parameter line may appear.
    // 2MB-c1 has its own size nibble, 5, which with 40m makes byte 3 0x50.
    patched = _update_image_flash_params(esp8266.loader(), 0x0, options("dout", "40m", "2MB-c1"), v1.bytes);
    EXPECT_EQ(patched[2], 0x03);
    EXPECT_EQ(patched[3], 0x50);
    EXPECT_EQ(sink->text(), "Flash params set to 0x0350\n");
}
