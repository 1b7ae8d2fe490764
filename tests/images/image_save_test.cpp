// Writing the ESP8266 formats, the ELF digest insertion, output names and make_image.
#include "brennix/images/firmware_image.hpp"
#include "brennix/images/image_writer.hpp"
#include "platform/output.hpp"
#include "writer_support.hpp"

#include <gtest/gtest.h>

using namespace brennix;
using namespace testimg;

namespace {

// sink is declared before guard because members are built in declaration order and guard sends
// printed output into it. dir starts empty, so entries() lists exactly what the running test
// wrote.
struct ImageSave : ::testing::Test {
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    ScratchDir dir;
};

// The bytes run from 0xA0 to 0xBF, so they are distinct and non-zero: a digest that is shifted,
// cut short or left out cannot pass for the zeros it replaces.
platform::Sha256Digest some_digest() {
    platform::Sha256Digest digest;
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
    return digest;
}

template <typename Image>
Image esp8266_image() {
    Image image;
    image.entrypoint = 0x40100004;
    image.flash_mode = 3;
    image.flash_size_freq = 0x4F;
    image.segments = {ImageSegment(0x40100000, filled(12, 1)), ImageSegment(0x40210000, filled(20, 2)),
                      ImageSegment(0x3FFE8000, filled(8, 3))};
    return image;
}

}  // namespace

TEST_F(ImageSave, Esp8266Version1WritesTheFlashMappedCodeToAFileOfItsOwn) {
    auto image = esp8266_image<ESP8266ROMFirmwareImage>();
    // save takes a prefix here, not a full name. It appends the flash offset, 0x40210000 -
    // 0x40200000 = 0x10000, for the flash-mapped file and 0x00000 for the image; the flash-mapped
    // bytes go out raw, with no header.
    image.save(dir / "app.elf-");
    EXPECT_EQ(dir.entries(), std::vector<std::string>({"app.elf-0x00000.bin", "app.elf-0x10000.bin"}));
    EXPECT_EQ(read_file(dir / "app.elf-0x10000.bin"), filled(20, 2));

    auto loaded = LoadFirmwareImage("esp8266", dir / "app.elf-0x00000.bin");
    ASSERT_NE(dynamic_cast<ESP8266ROMFirmwareImage*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->entrypoint, 0x40100004u);
    EXPECT_EQ(loaded->flash_mode, 3);
    EXPECT_EQ(loaded->flash_size_freq, 0x4F);
    ASSERT_EQ(loaded->segments.size(), 2u);
    EXPECT_EQ(loaded->segments[0].addr, 0x40100000u);
    EXPECT_EQ(loaded->segments[1].data, filled(8, 3));
    EXPECT_EQ(loaded->checksum, loaded->calculate_checksum());
    // 8 bytes of header, 8 + 12 for the first record and 8 + 8 for the second make 44; padding
    // then puts the checksum in the last byte of the 16-byte block, giving 48.
    EXPECT_EQ(read_file(dir / "app.elf-0x00000.bin").size(), 48u);
    EXPECT_EQ(sink->text(), "");
}

TEST_F(ImageSave, Esp8266Version1Refusals) {
    struct Case {
        const char* label;
        std::vector<ImageSegment> segments;
        std::string message;
    };
    const Case cases[] = {
        {"two flash-mapped segments",
         {ImageSegment(0x40210000, filled(4)), ImageSegment(0x40220000, filled(4))},
         "Found 2 segments that could be irom0. Bad ELF file?"},
        {"flash-mapped code at flash offset 0 would overwrite the image",
         {ImageSegment(0x40100000, filled(4)), ImageSegment(0x40200000, filled(4))},
         "Flash-mapped segment at 0x40200000 would share flash offset 0 with the image itself. "
         "Can't generate binary."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ESP8266ROMFirmwareImage image;
        image.segments = c.segments;
        EXPECT_EQ(fatal_message([&] { image.save(dir / "app-"); }), c.message);
        // A refusal must leave no output file behind. The cases share one directory, so a stray
        // file would also fail the cases after it.
        EXPECT_TRUE(dir.entries().empty());
    }
}

// In this format everything goes into one file, so save gets the full path. The flash-mapped
// segment is written first, followed by a second header, the other segments, the checksum and a
// CRC.
TEST_F(ImageSave, Esp8266Version2) {
    auto image = esp8266_image<ESP8266V2FirmwareImage>();
    std::string path = dir / "app-0x10000.bin";
    image.save(path);
    Bytes bytes = read_file(path);
    // The first header holds the entry point 0x40100004 low byte first. The flash-mapped record
    // follows with address 0 and length 32, which is its 20 bytes padded to the next multiple of
    // 16.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16),
              Bytes({0xEA, 4, 3, 0x4F, 0x04, 0x00, 0x10, 0x40, 0, 0, 0, 0, 32, 0, 0, 0}));
    // The trailer is the CRC of everything before it.
    Bytes body(bytes.begin(), bytes.end() - 4);
    EXPECT_EQ(le32(bytes, bytes.size() - 4), esp8266_crc32(body));
    // 8 + 8 + 32 for the flash-mapped part, 8 for the second header, 20 and 16 for the other
    // records make 92; with padding and checksum the body is 96 bytes.
    EXPECT_EQ(body.size() % 16, 0u);

    auto loaded = LoadFirmwareImage("esp8266", path);
    ASSERT_NE(dynamic_cast<ESP8266V2FirmwareImage*>(loaded.get()), nullptr);
    ASSERT_EQ(loaded->segments.size(), 3u);
    Bytes irom = filled(20, 2);
    // The padding is part of the stored length, so loading returns 32 bytes, not 20. The load
    // address is not kept either: it reads back as 0.
    irom.resize(32, 0);
    EXPECT_EQ(loaded->segments[0].data, irom);
    EXPECT_EQ(loaded->segments[0].addr, 0u);
    EXPECT_EQ(loaded->segments[1].addr, 0x40100000u);
    EXPECT_EQ(loaded->segments[2].addr, 0x3FFE8000u);
    EXPECT_EQ(loaded->checksum, loaded->calculate_checksum());
    EXPECT_EQ(loaded->entrypoint, 0x40100004u);
    EXPECT_EQ(sink->text(), "") << "the two headers disagree";
}

TEST_F(ImageSave, Esp8266Version2WithoutFlashMappedCode) {
    ESP8266V2FirmwareImage image;
    image.flash_mode = 0;
    image.flash_size_freq = 0;
    image.segments = {ImageSegment(0x40100000, filled(4))};
    image.save(dir / "app.bin");
    Bytes bytes = read_file(dir / "app.bin");
    EXPECT_EQ(bytes[8], 0xE9) << "the second header follows the first directly";
    // Two headers of 8 bytes and a record of 8 + 4 make 28, which padding and checksum bring to
    // 32; the CRC adds the last 4.
    EXPECT_EQ(bytes.size(), 32u + 4u);
}

// The outcome depends on where the digest starts. Outside the record the data is returned
// unchanged; inside it, all 32 bytes must fit in the data and replace zeros, otherwise the call
// fails. Offset 0xB0 is 176, so the data index is 176 - 32 = 144; 176 bytes of data just hold 144
// + 32, while 172 fall 4 short.
TEST(ElfDigestInsertion, PatchesOnlyZeroDataInsideOneRecord) {
    // The record's header goes at offset 24, its data starts at 32.
    struct Case {
        const char* label;
        uint32_t offset;
        Bytes data;
        std::optional<size_t> patched_at;  // data index of the digest; absent: data unchanged
        std::string failure;
    };
    Bytes with_content(256, 0);
    // Index 150 lies within 144 to 175, the range the digest would cover at offset 0xB0.
    with_content[150] = 1;
    const Case cases[] = {
        {"inside the data", 0xB0, Bytes(256, 0), 144, ""},
        {"the data's last 32 bytes", 0xB0, Bytes(176, 0), 144, ""},
        {"first data byte", 32, Bytes(64, 0), 0, ""},
        {"past the record", 24 + 8 + 256, Bytes(256, 0), std::nullopt, ""},
        {"before the record", 20, Bytes(64, 0), std::nullopt, ""},
        {"runs past the data", 0xB0, Bytes(172, 0), std::nullopt,
         "Cannot place SHA256 digest on segment boundary(elf_sha256_offset=176, file_pos=24, segment_size=172)"},
        {"inside the record header", 28, Bytes(256, 0), std::nullopt,
         "Cannot place SHA256 digest on segment boundary(elf_sha256_offset=28, file_pos=24, segment_size=256)"},
        {"last data byte", 24 + 8 + 255, Bytes(256, 0), std::nullopt,
         "Cannot place SHA256 digest on segment boundary(elf_sha256_offset=287, file_pos=24, segment_size=256)"},
        {"non-zero contents", 0xB0, with_content, std::nullopt,
         "Contents of segment at SHA256 digest offset 0xb0 are not all zero. Refusing to overwrite."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ESP32FirmwareImage image;
        image.elf_sha256 = some_digest();
        image.elf_sha256_offset = c.offset;
        // The current size of the output, 24, is the file position from which the record's place
        // is worked out.
        Bytes f(24, 0);
        if (!c.failure.empty()) {
            EXPECT_EQ(fatal_message([&] { image.maybe_patch_segment_data(f, c.data); }), c.failure);
            continue;
        }
        Bytes expected = c.data;
        if (c.patched_at) std::copy(image.elf_sha256->begin(), image.elf_sha256->end(), expected.begin() + *c.patched_at);
        EXPECT_EQ(image.maybe_patch_segment_data(f, c.data), expected);
    }
}

TEST_F(ImageSave, ElfDigestInWrittenImage) {
    ESP32FirmwareImage image;
    image.segments = {ImageSegment(0x3FFB0000, Bytes(256, 0))};
    image.save(dir / "plain.bin");
    image.elf_sha256 = some_digest();

    image.elf_sha256_offset = 0xB0;
    image.save(dir / "app.bin");
    Bytes bytes = read_file(dir / "app.bin");
    platform::Sha256Digest digest = some_digest();
    EXPECT_EQ(Bytes(bytes.begin() + 0xB0, bytes.begin() + 0xD0), Bytes(digest.begin(), digest.end()));
    auto stream = stream_of(bytes);
    ESP32FirmwareImage loaded(stream);
    // Both the checksum and the appended SHA-256 must cover the data with the digest already in
    // it, so the insertion has to come before either is computed.
    EXPECT_EQ(loaded.checksum, loaded.calculate_checksum());
    EXPECT_EQ(*loaded.stored_digest, Bytes(loaded.calc_digest->begin(), loaded.calc_digest->end()));

    // Offsets in the checksum padding or the appended digest insert nothing.
    for (uint32_t offset : {0x120u + 4, 0x130u + 8}) {
        // The data ends at 24 + 8 + 256 = 0x120, the checksum padding fills up to 0x130 and the
        // appended digest follows, so 0x124 and 0x138 lie outside the record. Equality with
        // plain.bin, saved before a digest was set, also shows that the earlier save did not leave
        // its digest in image.segments.
        image.elf_sha256_offset = offset;
        image.save(dir / "app.bin");
        EXPECT_EQ(read_file(dir / "app.bin"), read_file(dir / "plain.bin"));
    }
}

TEST_F(ImageSave, FailedInsertionLeavesNoFile) {
    auto image = esp8266_image<ESP8266V2FirmwareImage>();
    image.elf_sha256 = some_digest();
    image.elf_sha256_offset = 12;  // in the flash-mapped record's header
    EXPECT_NE(fatal_message([&] { image.save(dir / "app.bin"); }), "");
    auto v1 = esp8266_image<ESP8266ROMFirmwareImage>();
    v1.elf_sha256 = some_digest();
    // In version 1 the flash-mapped segment goes to a separate file, so offset 12 falls in the
    // header of the first ordinary record, at 8 to 15.
    v1.elf_sha256_offset = 12;
    EXPECT_NE(fatal_message([&] { v1.save(dir / "app-"); }), "");
    EXPECT_TRUE(dir.entries().empty());
}

TEST(DefaultOutputName, ByImageClass) {
    // The name uses the flash offset rounded down to 4 KB: 0x40210FFC - 0x40200000 = 0x10FFC gives
    // 0x10000, and 0x40200010 gives 0. Without a flash-mapped segment the offset is 0 as well.
    auto v2_with_irom = [](uint32_t addr) {
        auto image = std::make_unique<ESP8266V2FirmwareImage>();
        image->segments = {ImageSegment(0x40100000, filled(4)), ImageSegment(addr, filled(4))};
        return image;
    };
    struct Case {
        std::unique_ptr<BaseFirmwareImage> image;
        std::string input;
        std::string output;
    };
    // Version 1 appends a dash and keeps the extension. The other classes drop the last extension
    // of the file name: dots in a directory are ignored, a.b.elf keeps a.b, and a name whose only
    // dots lead it, such as .cfg or ..elf, counts as having none.
    Case cases[] = {
        {std::make_unique<ESP8266ROMFirmwareImage>(), "app.elf", "app.elf-"},
        {std::make_unique<ESP8266ROMFirmwareImage>(), "build/app", "build/app-"},
        {v2_with_irom(0x40210000), "app.elf", "app-0x10000.bin"},
        {v2_with_irom(0x40210FFC), "build/app.elf", "build/app-0x10000.bin"},
        {v2_with_irom(0x40200010), "app.elf", "app-0x00000.bin"},
        {std::make_unique<ESP8266V2FirmwareImage>(), "app.elf", "app-0x00000.bin"},
        {std::make_unique<ESP32FirmwareImage>(), "build/app.elf", "build/app.bin"},
        {std::make_unique<ESP32C3FirmwareImage>(), "a.b.elf", "a.b.bin"},
        {std::make_unique<ESP32FirmwareImage>(), "app", "app.bin"},
        {std::make_unique<ESP32FirmwareImage>(), ".cfg", ".cfg.bin"},
        {std::make_unique<ESP32FirmwareImage>(), "build.d/.app.elf", "build.d/.app.bin"},
        {std::make_unique<ESP32FirmwareImage>(), "build.d/app", "build.d/app.bin"},
        {std::make_unique<ESP32FirmwareImage>(), "..elf", "..elf.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.image->default_output_name(c.input), c.output) << c.input;
    }
}

TEST_F(ImageSave, MakeImage) {
    write_file(dir / "iram.bin", filled(6, 1));
    write_file(dir / "irom.bin", filled(16, 2));
    MakeImageArgs args;
    args.output = dir / "out-";
    args.segfile = {dir / "iram.bin", dir / "irom.bin"};
    // Addresses pair with files by index, so both lists must keep the same order and length.
    args.segaddr = {0x40100000, 0x40210000};
    args.entrypoint = 0x40100004;
    make_image(args);
    EXPECT_EQ(read_file(dir / "out-0x10000.bin"), filled(16, 2));
    auto loaded = LoadFirmwareImage("esp8266", dir / "out-0x00000.bin");
    ASSERT_EQ(loaded->segments.size(), 1u);
    Bytes iram = filled(6, 1);
    iram.resize(8, 0);
    EXPECT_EQ(loaded->segments[0].data, iram);
    EXPECT_EQ(loaded->entrypoint, 0x40100004u);
    EXPECT_EQ(loaded->flash_mode, 0);
    EXPECT_EQ(loaded->flash_size_freq, 0);
    EXPECT_EQ(loaded->checksum, loaded->calculate_checksum());
}

TEST_F(ImageSave, MakeImageFailures) {
    write_file(dir / "a.bin", filled(4));
    struct Case {
        const char* label;
        MakeImageArgs args;
        std::string message;
    };
    // The MakeImageArgs braces are positional: output, segment files, addresses, entry point. In
    // the last case a.bin can be read and b.bin cannot, so a failure part way through the list is
    // covered too.
    const Case cases[] = {
        {"no segment file", {dir / "out-", {}, {}, 0}, "No segments specified"},
        {"two files, one address",
         {dir / "out-", {dir / "a.bin", dir / "a.bin"}, {0x40100000}, 0},
         "Number of specified files does not match number of specified addresses"},
        {"one file, two addresses",
         {dir / "out-", {dir / "a.bin"}, {0x40100000, 0x3FFE8000}, 0},
         "Number of specified files does not match number of specified addresses"},
        {"missing file", {dir / "out-", {dir / "a.bin", dir / "b.bin"}, {0x40100000, 0x3FFE8000}, 0},
         "Cannot open segment file " + dir / "b.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fatal_message([&] { make_image(c.args); }), c.message);
        // The input is still the one entry: none of these failures may leave an output file.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.bin"});
    }
}
