// elf2image end to end: ELF files built by the cross compilers become images that
// the image reader loads with valid checksums and digests and the header fields the
// options asked for; option handling on small handcrafted ELF files.
#include "brennix/images/elf_file.hpp"
#include "brennix/images/firmware_image.hpp"
#include "brennix/images/image_writer.hpp"
#include "elf_fixture.hpp"
#include "platform/output.hpp"
#include "writer_support.hpp"

#include <gtest/gtest.h>

using namespace brennix;
using namespace testimg;

namespace {

// Output is captured for the whole test, and the sink keeps adding to its text. A check repeated
// after loading an image therefore shows whether the reader printed anything. The guard is built
// from sink, so sink has to be declared first.
struct Elf2Image : ::testing::Test {
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    ScratchDir dir;

    // Gives an empty string when no ELF file was built. The tests look for the compiler first, so
    // by then an empty path means a failed build and is asserted against, not skipped.
    std::string build(const ChipLayout& layout) {
        auto elf = build_fixture_elf(layout, dir.path(), "app.elf");
        return elf.value_or("");
    }
};

// The zero drom makes the linker script put read-only data into .data in DRAM. The irom address
// lies 0x10000 past 0x40200000, where the ESP8266 maps flash, which agrees with the 0x10000 in the
// output names expected below.
const ChipLayout ESP8266_LAYOUT = {"esp8266", false, 0, 0x40210000, 0x40100000, 0x3FFE8000};

// Every section of the ELF file is loaded at its address by the image's segments
// (the flash-mapped one of an ESP8266 image excepted, which lives elsewhere).
void expect_sections_loaded(const ELFFile& elf, const BaseFirmwareImage& image, bool skip_irom = false) {
    for (const ELFSection& section : elf.sections) {
        if (skip_irom && BaseFirmwareImage::is_irom_addr(section.addr)) continue;
        SCOPED_TRACE(*section.name);
        // Counts the section bytes found in segments, because one section may be spread over
        // several segments or share one with its neighbours. For a section of 8 bytes at 0x1000,
        // segments covering 0xFF8 to 0x1004 and 0x1004 to 0x100C add 4 and 4. A gap leaves the sum
        // short and an overlap makes it too large, so both fail the final comparison.
        uint64_t covered = 0;
        for (const ImageSegment& s : image.segments) {
            // A segment at address 0 is left out of the comparison, as it holds nothing at a load
            // address.
            if (s.addr == 0) continue;
            // The range from..to is the half-open overlap of section and segment, computed in 64
            // bits so that an end address near the top of the 32-bit space does not wrap.
            uint64_t from = std::max<uint64_t>(section.addr, s.addr);
            uint64_t to = std::min<uint64_t>(section.addr + section.data.size(), s.addr + uint64_t{s.data.size()});
            if (from >= to) continue;
            covered += to - from;
            EXPECT_TRUE(std::equal(section.data.begin() + (from - section.addr),
                                   section.data.begin() + (to - section.addr), s.data.begin() + (from - s.addr)));
        }
        EXPECT_EQ(covered, section.data.size());
    }
}

}  // namespace

TEST_F(Elf2Image, Esp32ClassFamiliesRoundTrip) {
    struct Case {
        ChipLayout layout;
        const char* mode;
        const char* freq;
        const char* size;
        int min_rev;
        // size_freq_byte holds the flash size in its high four bits and the frequency in its low
        // four: 4MB (2) with 80m (0xF) gives 0x2F, and 16MB (4) with 20m (2) gives 0x42.
        // min_rev_byte differs from min_rev where the family does not record it: the esp32s2 case
        // asks for 3 and expects 0.
        uint8_t mode_byte, size_freq_byte, chip_id, min_rev_byte;
    };
    const Case cases[] = {
        {{"esp32", false, 0x3F400020, 0x400D0018, 0x40080000, 0x3FFB0000}, "dio", "80m", "4MB", 2, 2, 0x2F, 0, 2},
        {{"esp32s2", false, 0x3F000020, 0x40080018, 0x40020000, 0x3FFB0000}, "qout", "26m", "2MB", 3, 1, 0x11, 2, 0},
        {{"esp32s3beta2", false, 0x3C000020, 0x42000018, 0x40370000, 0x3FC88000}, "dout", "20m", "16MB", 0, 3, 0x42,
         4, 0},
        {{"esp32c3", true, 0x3C000020, 0x42000018, 0x40380000, 0x3FC80000}, "qio", "40m", "8MB", 1, 0, 0x30, 5, 0},
    };
    // Collects the chips whose compiler is absent, so that the remaining cases still run before
    // the test is reported as skipped.
    std::string missing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.chip);
        if (!on_path(compiler_for(c.layout))) {
            missing += std::string(" ") + c.layout.chip;
            continue;
        }
        std::string elf_path = build(c.layout);
        ASSERT_FALSE(elf_path.empty());

        Elf2ImageArgs args;
        args.input = elf_path;
        args.chip = c.layout.chip;
        args.flash_mode = c.mode;
        args.flash_freq = c.freq;
        args.flash_size = c.size;
        args.min_rev = c.min_rev;
        elf2image(args);
        EXPECT_EQ(sink->text(), "");
        // With no output given, the name comes from the input: app.elf becomes app.bin. The .c and
        // .ld files are left by the fixture build.
        EXPECT_EQ(dir.entries(), std::vector<std::string>({"app.bin", "app.c", "app.elf", "app.elf.ld"}));

        std::string image_path = dir / "app.bin";
        auto loaded = LoadFirmwareImage(c.layout.chip, image_path);
        // The cast to a reference throws if the reader chose another image class, which fails the
        // test.
        auto& image = dynamic_cast<ESP32FirmwareImage&>(*loaded);
        EXPECT_EQ(sink->text(), "") << "the reader found something unexpected";
        EXPECT_EQ(image.checksum, image.calculate_checksum());
        ASSERT_TRUE(image.stored_digest && image.calc_digest);
        EXPECT_EQ(*image.stored_digest, Bytes(image.calc_digest->begin(), image.calc_digest->end()));
        EXPECT_EQ(image.entrypoint, c.layout.iram) << "app_main comes first in IRAM";
        EXPECT_EQ(image.flash_mode, c.mode_byte);
        EXPECT_EQ(image.flash_size_freq, c.size_freq_byte);
        Bytes bytes = read_file(image_path);
        // The chip id is stored in two bytes, low byte first.
        EXPECT_EQ(bytes[12] | bytes[13] << 8, c.chip_id);
        EXPECT_EQ(bytes[14], c.min_rev_byte);
        EXPECT_EQ(image.segments[0].addr, c.layout.drom) << "flash data needs no padding";
        // The segment header starts at 24 and takes 8 bytes, so the data starts at 32, or 0x20.
        // That equals the low 16 bits of the drom address, which is why this segment can come
        // first without padding.
        EXPECT_EQ(image.segments[0].file_offs, 24u);
        for (const ImageSegment& s : image.segments) {
            if (image.is_flash_addr(s.addr)) {
                // Flash is mapped in pages of 64 KB, so the data's file offset and its address
                // must agree modulo 65536. The 8 skips the segment header that stands before the
                // data.
                EXPECT_EQ((*s.file_offs + 8) % 65536, s.addr % 65536);
            }
        }
        ELFFile elf(elf_path);
        // The four sections placed in flash data, flash code, IRAM and DRAM; .bss has no contents
        // to load and is dropped.
        EXPECT_EQ(elf.sections.size(), 4u);
        expect_sections_loaded(elf, image);
        // Removed so that the next case cannot pass its directory check with this case's image.
        std::filesystem::remove(image_path);
    }
    if (!missing.empty()) GTEST_SKIP() << "no cross compiler for" << missing;
}

TEST_F(Elf2Image, Esp8266Version1WithDefaultNames) {
    if (!on_path(compiler_for(ESP8266_LAYOUT))) GTEST_SKIP() << compiler_for(ESP8266_LAYOUT) << " is not installed";
    std::string elf_path = build(ESP8266_LAYOUT);
    ASSERT_FALSE(elf_path.empty());
    Elf2ImageArgs args;
    args.input = elf_path;  // chip "auto"
    args.flash_mode = "dout";
    args.flash_freq = "80m";
    args.flash_size = "4MB-c1";
    elf2image(args);
    EXPECT_EQ(sink->text(), "Creating image for ESP8266...\n");

    ELFFile elf(elf_path);
    // Version 1 writes the flash-mapped section to a file of its own, as bare data with no header
    // or padding.
    EXPECT_EQ(read_file(dir / "app.elf-0x10000.bin"), elf.get_section(".irom0.text").data);
    auto image = LoadFirmwareImage("esp8266", dir / "app.elf-0x00000.bin");
    ASSERT_NE(dynamic_cast<ESP8266ROMFirmwareImage*>(image.get()), nullptr);
    EXPECT_EQ(image->checksum, image->calculate_checksum());
    EXPECT_EQ(image->entrypoint, ESP8266_LAYOUT.iram);
    EXPECT_EQ(image->flash_mode, 3);
    // 4MB-c1 gives the high digit 6 and 80m the low digit F.
    EXPECT_EQ(image->flash_size_freq, 0x6F);
    // Only .text and .data remain here, since .irom0.text went to the other file. The comparison
    // below skips it for the same reason.
    EXPECT_EQ(image->segments.size(), 2u);
    expect_sections_loaded(elf, *image, true);
    EXPECT_EQ(sink->text(), "Creating image for ESP8266...\n") << "the reader warned";
}

TEST_F(Elf2Image, Esp8266Version2WithDefaultName) {
    if (!on_path(compiler_for(ESP8266_LAYOUT))) GTEST_SKIP() << compiler_for(ESP8266_LAYOUT) << " is not installed";
    std::string elf_path = build(ESP8266_LAYOUT);
    ASSERT_FALSE(elf_path.empty());
    Elf2ImageArgs args;
    args.input = elf_path;
    args.chip = "esp8266";
    args.version = "2";
    args.flash_size = "512KB";
    args.flash_freq = "20m";
    elf2image(args);
    EXPECT_EQ(sink->text(), "");

    std::string image_path = dir / "app-0x10000.bin";
    Bytes bytes = read_file(image_path);
    // The file ends in a CRC, low byte first, taken over all the bytes before it.
    EXPECT_EQ(le32(bytes, bytes.size() - 4), esp8266_crc32(Bytes(bytes.begin(), bytes.end() - 4)));
    auto image = LoadFirmwareImage("auto", image_path);
    ASSERT_NE(dynamic_cast<ESP8266V2FirmwareImage*>(image.get()), nullptr);
    EXPECT_EQ(image->checksum, image->calculate_checksum());
    EXPECT_EQ(image->entrypoint, ESP8266_LAYOUT.iram);
    EXPECT_EQ(image->flash_size_freq, 0x02);
    ELFFile elf(elf_path);
    Bytes irom = elf.get_section(".irom0.text").data;
    // The segment may be longer than the section because of padding. The size is asserted first
    // because std::equal would otherwise read past the end of the segment.
    ASSERT_GE(image->segments[0].data.size(), irom.size());
    EXPECT_TRUE(std::equal(irom.begin(), irom.end(), image->segments[0].data.begin()));
    expect_sections_loaded(elf, *image, true);
    EXPECT_EQ(sink->text(), "");
}

TEST_F(Elf2Image, ElfDigestInsertedIntoTheImage) {
    const ChipLayout c3 = {"esp32c3", true, 0x3C000020, 0x42000018, 0x40380000, 0x3FC80000};
    if (!on_path(compiler_for(c3))) GTEST_SKIP() << compiler_for(c3) << " is not installed";
    std::string elf_path = build(c3);
    ASSERT_FALSE(elf_path.empty());
    Elf2ImageArgs args;
    args.input = elf_path;
    args.output = dir / "out.bin";
    args.chip = "esp32c3";
    // Flash data starts at file offset 0x20 with the fixture's 256 zero bytes, which reach up to
    // 0x120. The 32 digest bytes at 0xB0 to 0xD0 thus replace zeros and no program data.
    args.elf_sha256_offset = 0xB0;
    elf2image(args);
    Bytes bytes = read_file(dir / "out.bin");
    platform::Sha256Digest elf_digest = platform::sha256(read_file(elf_path));
    EXPECT_EQ(Bytes(bytes.begin() + 0xB0, bytes.begin() + 0xD0), Bytes(elf_digest.begin(), elf_digest.end()));
    auto image = LoadFirmwareImage("esp32c3", dir / "out.bin");
    auto& esp32 = dynamic_cast<ESP32FirmwareImage&>(*image);
    // Checksum and image digest are recomputed from the file with the ELF digest in it, so they
    // match only if both were taken after the insertion.
    EXPECT_EQ(esp32.checksum, esp32.calculate_checksum());
    EXPECT_EQ(*esp32.stored_digest, Bytes(esp32.calc_digest->begin(), esp32.calc_digest->end()));
}

// Option handling, on handcrafted ELF files (no cross compiler needed).
TEST_F(Elf2Image, SecurePaddingByFamily) {
    struct Case {
        const char* chip;
        bool secure_pad, secure_pad_v2;
        uint32_t space;  // 0: no secure padding
    };
    // The expected space depends on family and flags together: on the ESP32 secure_pad wins when
    // both are set, while the ESP32-C3 ignores it and the ESP32-S2 pads for secure_pad_v2.
    const Case cases[] = {
        {"esp32", true, false, 112},  {"esp32", false, true, 32},   {"esp32", true, true, 112},
        {"esp32c3", true, false, 0},  {"esp32c3", false, true, 32}, {"esp32s2", true, true, 32},
        {"esp32s3beta2", false, false, 0},
    };
    ElfBytes elf;
    // One section in RAM makes one segment for each of these chips, so a second segment can only
    // come from secure padding.
    elf.section(".dram0.data", 0x3FC80000, filled(40));
    std::string elf_path = dir / "app.elf";
    write_file(elf_path, elf.build());
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chip << " " << c.secure_pad << c.secure_pad_v2);
        Elf2ImageArgs args;
        args.input = elf_path;
        args.chip = c.chip;
        args.secure_pad = c.secure_pad;
        args.secure_pad_v2 = c.secure_pad_v2;
        elf2image(args);
        Bytes bytes = read_file(dir / "app.bin");
        // Leaves out the 32-byte digest at the end of the file. With a space of 32, an image
        // length of 65504 plus the digest fills 65536 exactly; with 112, a length of 65424 leaves
        // 80 bytes after the digest.
        size_t image_length = bytes.size() - 32;
        EXPECT_EQ(bytes[1], c.space ? 2 : 1);
        if (c.space) {
            EXPECT_EQ((image_length + c.space) % 65536, 0u);
        }
    }
}

TEST_F(Elf2Image, RefusedBeforeAnythingIsWritten) {
    ElfBytes small;
    small.section(".iram0.text", 0x40080000, filled(8));
    ElfBytes many;
    // The sections are 0x100 apart and 4 bytes long, so none touch and be joined; 17 sections stay
    // 17 segments, one above the limit.
    for (uint32_t i = 0; i < 17; ++i) many.section(".s" + std::to_string(i), 0x3FFB0000 + 0x100 * i, filled(4));
    write_file(dir / "small.elf", small.build());
    write_file(dir / "many.elf", many.build());

    struct Case {
        const char* label;
        std::function<void(Elf2ImageArgs&)> change;
        std::string message;
    };
    // Cases that set no chip run with the default and are treated as ESP8266, as the list of sizes
    // for 3MB shows. The message is compared whole, so the order of the listed values counts too.
    const Case cases[] = {
        {"size of the other family", [](Elf2ImageArgs& a) { a.chip = "esp32"; a.flash_size = "512KB"; },
         "Flash size '512KB' is not supported by ESP32 images. Supported sizes: 1MB, 2MB, 4MB, 8MB, 16MB"},
        {"ESP8266-only size for the ESP32-C3", [](Elf2ImageArgs& a) { a.chip = "esp32c3"; a.flash_size = "2MB-c1"; },
         "Flash size '2MB-c1' is not supported by ESP32-C3 images. Supported sizes: 1MB, 2MB, 4MB, 8MB, 16MB"},
        {"unknown size", [](Elf2ImageArgs& a) { a.flash_size = "3MB"; },
         "Flash size '3MB' is not supported by ESP8266 images. Supported sizes: 512KB, 256KB, 1MB, 2MB, 4MB, "
         "2MB-c1, 4MB-c1, 8MB, 16MB"},
        {"more than 16 segments", [&](Elf2ImageArgs& a) { a.input = dir / "many.elf"; a.chip = "esp32"; },
         "Invalid segment count 17 (max 16). Usually this indicates a linker script problem."},
        {"unknown mode", [](Elf2ImageArgs& a) { a.flash_mode = "keep"; },
         "Unknown flash mode 'keep'. Known values: qio, qout, dio, dout"},
        {"unknown frequency", [](Elf2ImageArgs& a) { a.flash_freq = "48m"; },
         "Unknown flash frequency '48m'. Known values: 40m, 26m, 20m, 80m"},
        {"unknown chip", [](Elf2ImageArgs& a) { a.chip = "esp32s3"; },
         "Unknown chip type 'esp32s3'. Known types: esp8266, esp32, esp32s2, esp32s3beta2, esp32c3"},
        {"unknown version", [](Elf2ImageArgs& a) { a.chip = "esp8266"; a.version = "3"; },
         "Unknown image version '3'. Known versions: 1, 2"},
        {"minimum revision", [](Elf2ImageArgs& a) { a.chip = "esp32"; a.min_rev = 4; },
         "Minimum chip revision 4 is out of range (0 to 3)"},
        {"not an ELF file", [&](Elf2ImageArgs& a) { a.input = dir / "missing.elf"; },
         "Failed to read a valid ELF header from " + dir / "missing.elf" + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Elf2ImageArgs args;
        args.input = dir / "small.elf";
        args.output = dir / "out.bin";
        // Applied after the defaults so that a case can replace the input or any other option.
        c.change(args);
        EXPECT_EQ(fatal_message([&] { elf2image(args); }), c.message);
        // Only the two inputs may be present: a refusal must not leave out.bin behind, not even an
        // empty or partial one.
        EXPECT_EQ(dir.entries(), std::vector<std::string>({"many.elf", "small.elf"}));
    }
}
