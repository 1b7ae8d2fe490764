// Writing ESP32-class images: the layout of flash-mapped segments on 64 KiB
// boundaries, padding records, secure padding and the appended digest. Every image
// written is read back with the image reader.
#include "brennix/images/firmware_image.hpp"
#include "brennix/images/output_files.hpp"
#include "brennix/link/errors.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include "platform/output.hpp"
#include "writer_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace brennix;
using namespace testimg;

namespace {

// What the layout tests compare: a record's load address and data length, without its bytes.
// Padding records made of zeros show up with address 0.
struct Record {
    uint32_t addr;
    size_t length;
    bool operator==(const Record&) const = default;
};

// Lets a failed comparison print addresses in hex and lengths in decimal.
std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "(0x" << std::hex << r.addr << ", " << std::dec << r.length << ")";
}

ImageSegment segment_of(uint32_t addr, size_t length, uint8_t seed) { return ImageSegment(addr, filled(length, seed)); }

struct Esp32Save : ::testing::Test {
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    ScratchDir dir;

    // Saves `image`, reads the file back and checks what every ESP32-class image
    // must satisfy; returns the loaded image.
    ESP32FirmwareImage save_and_check(const ESP32FirmwareImage& image) {
        // Saving may split RAM segments and lengthen flash segments in the file. The copy taken
        // here proves that this does not reach the caller's image.
        std::vector<ImageSegment> before = image.segments;
        std::string path = dir / "app.bin";
        image.save(path);
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(image.segments[i].addr, before[i].addr) << "the image's own segments changed";
            EXPECT_EQ(image.segments[i].data, before[i].data) << "the image's own segments changed";
        }

        Bytes bytes = read_file(path);
        auto stream = stream_of(bytes);
        ESP32FirmwareImage loaded(stream);
        EXPECT_EQ(loaded.checksum, loaded.calculate_checksum()) << "checksum";
        if (image.append_digest) {
            EXPECT_EQ(*loaded.stored_digest, Bytes(loaded.calc_digest->begin(), loaded.calc_digest->end()));
            // The checksum closes a 16-byte block and the digest adds 32 bytes, so the file length
            // stays a multiple of 16.
            EXPECT_EQ(bytes.size() % 16, 0u);
        }
        // The reader stops in front of the digest, hence the 32 added here; any stray byte after
        // the digest makes the sizes differ.
        EXPECT_EQ(stream_position(stream) + (image.append_digest ? 32 : 0), bytes.size()) << "bytes after the image";

        for (const ImageSegment& s : loaded.segments) {
            if (image.is_flash_addr(s.addr)) {
                // file_offs points at the 8-byte record header, so the data starts 8 further on.
                // Flash is mapped in 64 KiB pages, so data offset and address must agree modulo
                // 65536: address 0x3F400020 fits a record at 24, as 24 + 8 = 0x20.
                EXPECT_EQ((*s.file_offs + 8) % 65536, s.addr % 65536) << "flash segment 0x" << std::hex << s.addr;
            }
        }
        // Every byte given is loaded at its address, once.
        for (const ImageSegment& s : before) {
            // One given segment may come back as several records, so the overlaps are added up. A
            // lost byte leaves the sum short and a byte written twice pushes it over; zeros
            // appended past the segment's end fall outside the overlap.
            uint64_t covered = 0;
            for (const ImageSegment& l : loaded.segments) {
                // Zero padding has address 0 and carries none of the given data.
                if (l.addr == 0) continue;
                uint64_t from = std::max<uint64_t>(s.addr, l.addr);
                uint64_t to = std::min<uint64_t>(s.addr + s.data.size(), l.addr + uint64_t{l.data.size()});
                if (from >= to) continue;
                covered += to - from;
                EXPECT_TRUE(std::equal(s.data.begin() + (from - s.addr), s.data.begin() + (to - s.addr),
                                       l.data.begin() + (from - l.addr)))
                    << "data at 0x" << std::hex << from;
            }
            EXPECT_EQ(covered, s.data.size()) << "segment at 0x" << std::hex << s.addr;
        }
        return loaded;
    }
};

std::vector<Record> records_of(const ESP32FirmwareImage& image) {
    std::vector<Record> records;
    for (const ImageSegment& s : image.segments) records.push_back({s.addr, s.data.size()});
    return records;
}

}  // namespace

TEST_F(Esp32Save, SegmentLayouts) {
    ImageSegment odd_length(0x400DFFEC, filled(28));
    // The data is lengthened directly. After 131012 bytes of padding it starts at 24 + 8 + 131012
    // + 8 = 131052, and 30 bytes more end at 131082, which is 2 * 65536 + 10.
    odd_length.data.resize(30, 0xAB);  // the record would end at 65536 * k + 10

    struct Case {
        const char* label;
        std::vector<ImageSegment> segments;
        std::vector<Record> records;
    };
    // Flash segments come first in address order, with RAM data or zeros filling the gaps, then
    // the remaining RAM. A flash record ending less than 36 bytes into a 64 KiB block is extended
    // to 36. For 0x400D0018 after the headers the gap is 65520: 24 + 8 + 65520 + 8 = 65560, or
    // 0x18 modulo 65536. Four data bytes would end at 28, so 8 zeros are added, giving length 12.
    // The RAM segment continues at 0x3FFBFFF0 with 70000 - 65520 = 4480 bytes.
    const Case cases[] = {
        {"flash data at 0x3F400020 needs no padding",
         {segment_of(0x3FFB0000, 8, 1), segment_of(0x3F400020, 16, 2)},
         {{0x3F400020, 16}, {0x3FFB0000, 8}}},
        {"record ending at 36 gets no extra byte", {segment_of(0x3F400020, 4, 1)}, {{0x3F400020, 4}}},
        {"padding taken from RAM data, short record extended to 36",
         {segment_of(0x400D0018, 4, 1), segment_of(0x3FFB0000, 70000, 2), segment_of(0x40080000, 8, 3)},
         {{0x3FFB0000, 65520}, {0x400D0018, 12}, {0x3FFBFFF0, 4480}, {0x40080000, 8}}},
        {"need larger than the first RAM segment takes it whole and pads again",
         {segment_of(0x400D0018, 4, 1), segment_of(0x3FFB0000, 16, 2), segment_of(0x40080000, 100000, 3)},
         {{0x3FFB0000, 16}, {0x40080000, 65496}, {0x400D0018, 12}, {0x4008FFD8, 34504}}},
        {"need of 8 bytes is a zero record although RAM data remains",
         {segment_of(0x3F400020, 65496, 1), segment_of(0x400D0010, 4, 2), segment_of(0x3FFB0000, 64, 3)},
         {{0x3F400020, 65496}, {0, 8}, {0x400D0010, 20}, {0x3FFB0000, 64}}},
        {"need of 0 bytes still takes a record of its own",
         {segment_of(0x3F400020, 65496, 1), segment_of(0x400D0008, 4, 2)},
         {{0x3F400020, 65496}, {0, 0}, {0x400D0008, 28}}},
        {"formula asks for more than 64 KiB", {segment_of(0x3F400030, 4, 1)}, {{0, 65544}, {0x3F400030, 4}}},
        {"record ending at 65536 * k + 10 gets 26 zero bytes", {odd_length}, {{0, 131012}, {0x400DFFEC, 56}}},
        {"flash segments in neighbouring 64 KiB blocks",
         {segment_of(0x400E0000, 4, 1), segment_of(0x400D0000, 4, 2)},
         {{0, 65496}, {0x400D0000, 36}, {0, 65484}, {0x400E0000, 36}}},
        {"RAM only, in address order", {segment_of(0x40080000, 8, 1), segment_of(0x3FFB0000, 4, 2)},
         {{0x3FFB0000, 4}, {0x40080000, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ESP32FirmwareImage image;
        image.segments = c.segments;
        ESP32FirmwareImage loaded = save_and_check(image);
        EXPECT_EQ(records_of(loaded), c.records);
    }
}

TEST(Esp32Padding, AmountByOffsetAndAddress) {
    struct Case {
        uint32_t addr;
        uint64_t offset;
        // Unset means the record can be written right here; 0 means a padding record without data
        // is still needed, since its header alone moves the file on by 8.
        std::optional<uint32_t> padding;
    };
    // A result p satisfies offset + 8 + p + 8 = addr modulo 65536, counting the headers of the
    // padding record and of the segment. For 0x400D0010 at 65532, p is 4: 65532 + 8 + 4 + 8 =
    // 65552, which is 16 past the block start.
    const Case cases[] = {
        {0x3F400020, 24, std::nullopt},  // header ends at 32, congruent to 0x20
        {0x400D0018, 65540, 65540},      // not 4
        {0x400D0018, 24, 65520},
        {0x3F400030, 24, 65544},         // more than 64 KiB
        {0x400D0010, 65532, 4},
        {0x400D0008, 65528 + 65536, 0},  // n is 8: an empty padding record
        {0x400D0004, 65528, 65532},      // n - 8 below zero wraps
        {0x400D0000, 24, 65496},         // address at a block start
        {0x400E0000, 65528, std::nullopt},
        {0x400D0000, 65528 + 3 * 65536, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " at " << std::dec << c.offset);
        EXPECT_EQ(get_alignment_data_needed(c.addr, c.offset), c.padding);
    }
}

TEST_F(Esp32Save, FlashSegmentsInOneMappingBlockAreRefusedBeforeWriting) {
    std::string path = dir / "app.bin";
    write_file(path, {1, 2, 3});
    ESP32FirmwareImage image;
    // Both flash addresses lie in the block at 0x400D0000. They are neither adjacent nor sorted in
    // the list, so comparing list neighbours alone would miss the clash.
    image.segments = {segment_of(0x400DF000, 4, 1), segment_of(0x3FFB0000, 8, 2), segment_of(0x400D0000, 4, 3)};
    EXPECT_EQ(fatal_message([&] { image.save(path); }),
              "Segment loaded at 0x400df000 lands in same 64KB flash mapping as segment loaded at 0x400d0000. "
              "Can't generate binary. Suggest changing linker script or ELF to merge sections.");
    EXPECT_EQ(read_file(path), Bytes({1, 2, 3}));
    // No partial or temporary file may remain next to the old one either.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.bin"});
}

TEST_F(Esp32Save, ExtendedHeaderOfEachFamily) {
    struct Case {
        std::unique_ptr<ESP32FirmwareImage> image;
        uint16_t chip_id;
    };
    Case cases[4] = {{std::make_unique<ESP32FirmwareImage>(), 0},
                     {std::make_unique<ESP32S2FirmwareImage>(), 2},
                     {std::make_unique<ESP32S3BETA2FirmwareImage>(), 4},
                     {std::make_unique<ESP32C3FirmwareImage>(), 5}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.chip_id);
        ESP32FirmwareImage& image = *c.image;
        image.flash_mode = 2;
        image.flash_size_freq = 0x2F;
        image.entrypoint = 0x40080404;
        image.wp_pin = 7;
        // Two strengths share a byte, so cs_drv 0x14 is cut to its low nibble: with d_drv 3 it
        // gives 0x43, and the excess bit must not spill into a neighbour.
        image.clk_drv = 1, image.q_drv = 2, image.d_drv = 3, image.cs_drv = 0x14, image.hd_drv = 15,
        image.wp_drv = 6;
        image.min_rev = 3;
        image.segments = {segment_of(0x3FFB0000, 8, 1)};
        std::string path = dir / "app.bin";
        image.save(path);
        Bytes bytes = read_file(path);
        // The entry point is stored low byte first, min_rev is at offset 14 and the digest flag is
        // the last byte, at offset 23.
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 24),
                  Bytes({0xE9, 1, 2, 0x2F, 0x04, 0x04, 0x08, 0x40, 7, 0x21, 0x43, 0x6F,
                         static_cast<uint8_t>(c.chip_id), 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        // Loading by chip name selects the reader for that family, which would print a warning if
        // the chip id were not its own.
        auto loaded = LoadFirmwareImage(std::string(image.rom_loader().CHIP_NAME), path);
        EXPECT_EQ(sink->text(), "") << "chip id or reserved fields not as the reader expects";
    }
}

TEST_F(Esp32Save, WithoutDigestNothingFollowsTheChecksum) {
    ESP32FirmwareImage image;
    image.append_digest = false;
    image.segments = {segment_of(0x3FFB0000, 4, 1)};
    ESP32FirmwareImage loaded = save_and_check(image);
    EXPECT_FALSE(loaded.append_digest);
    // Headers and record take 24 + 8 + 4 = 36 bytes; padding and checksum fill up to 48.
    EXPECT_EQ(read_file(dir / "app.bin").size(), 48u);
}

TEST_F(Esp32Save, SecurePadding) {
    struct Case {
        const char* secure_pad;
        size_t ram_length;
        uint32_t space;
        size_t pad_record;
    };
    // After the RAM record comes a padding record, then 16 bytes of zeros and checksum, and
    // `space` must then lead exactly to a 64 KiB boundary. With 65448 RAM bytes, 24 + 8 + 65448 +
    // 8 + 16 + 32 = 65536, so nothing is left to pad. With 65452 the sum is 4 too high, and the
    // padding becomes 65532 to reach the next boundary.
    const Case cases[] = {
        {"1", 8, 112, 65536 - 48 - 16 - 112},
        {"2", 8, 32, 65536 - 48 - 16 - 32},
        {"2", 65448, 32, 0},  // works out to nothing: a record of length 0 all the same
        {"1", 65368, 112, 0},
        {"2", 65452, 32, 65532},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.secure_pad << " " << c.ram_length);
        ESP32FirmwareImage image;
        image.secure_pad = c.secure_pad;
        image.segments = {segment_of(0x3FFB0000, c.ram_length, 1)};
        ESP32FirmwareImage loaded = save_and_check(image);
        EXPECT_EQ(records_of(loaded), std::vector<Record>({{0x3FFB0000, c.ram_length}, {0, c.pad_record}}));
        // The digest is left out of the length because it lies within `space`; for "2" it fills
        // those 32 bytes completely.
        size_t image_length = read_file(dir / "app.bin").size() - 32;
        EXPECT_EQ((image_length + c.space) % 65536, 0u);
    }
}

TEST_F(Esp32Save, SecurePaddingNeedsTheDigest) {
    ESP32FirmwareImage image;
    image.secure_pad = "2";
    image.append_digest = false;
    image.segments = {segment_of(0x3FFB0000, 8, 1)};
    EXPECT_EQ(fatal_message([&] { image.save(dir / "app.bin"); }),
              "secure_pad only applies if a SHA-256 digest is also appended to the image");
    // The conflict is found before an output file is created.
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(Esp32Save, PaddingRecordsCountAndCanPassTheSegmentLimit) {
    ESP32FirmwareImage image;
    // Every block starts its data at 0x18, so each of the 9 segments needs a padding record in
    // front and the file holds 18. Saving accepts that count but reading refuses it, which is why
    // save_and_check cannot be used here.
    for (uint32_t block = 0; block < 9; ++block) image.segments.push_back(segment_of(0x400D0018 + block * 65536, 4, 1));
    std::string path = dir / "app.bin";
    image.save(path);
    Bytes bytes = read_file(path);
    EXPECT_EQ(bytes[1], 18);
    auto stream = stream_of(bytes);
    EXPECT_EQ(fatal_message([&] { ESP32FirmwareImage{stream}; }),
              "Invalid segment count 18 (max 16). Usually this indicates a linker script problem.");
}

TEST_F(Esp32Save, UnwritableOutputIsAFatalError) {
    ESP32FirmwareImage image;
    image.segments = {segment_of(0x3FFB0000, 8, 1)};
    std::string path = dir / "missing/app.bin";
    EXPECT_EQ(fatal_message([&] { image.save(path); }), "Cannot write " + path + ": No such file or directory");
}

// Every image writer puts its files where the user pointed: into an existing file (its
// mode kept), through a link (the link kept) and onto a device; new files appear whole.
TEST(ImageOutputTargets, WrittenIntoWhatTheNameLeadsTo) {
    ScratchDir dir;
    const Bytes image = filled(100, 7);
    auto mode_of = [](const std::string& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        // The mask drops the file type bits and keeps the permission bits. stat follows links, so
        // a link would report its target's mode.
        return info.st_mode & 07777;
    };
    auto write_old = [](const std::string& path, mode_t mode) {
        // The stream is a temporary that closes at the end of this statement. The mode is set
        // afterwards because creation is subject to the process umask.
        std::ofstream(path, std::ios::binary) << "old contents, longer than nothing";
        ::chmod(path.c_str(), mode);
    };

    write_old(dir / "private.bin", 0600);
    write_output_files({{dir / "private.bin", image}});
    EXPECT_EQ(read_file(dir / "private.bin"), image);
    EXPECT_EQ(mode_of(dir / "private.bin"), 0600u);

    write_old(dir / "target.bin", 0640);
    std::filesystem::create_symlink(dir / "target.bin", dir / "link.bin");
    ESP32FirmwareImage esp32;
    esp32.segments = {segment_of(0x3FFB0000, 8, 1)};
    esp32.save(dir / "link.bin");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
    // The image's magic byte in the target shows that the data went through the link.
    EXPECT_EQ(read_file(dir / "target.bin").at(0), 0xE9);
    EXPECT_EQ(mode_of(dir / "target.bin"), 0640u);

    // Two outputs, one of them existing: a name that cannot be written fails before either changed.
    write_old(dir / "kept.bin", 0644);
    const Bytes before = read_file(dir / "kept.bin");
    // The writable file is listed first on purpose: a writer that handled the outputs one after
    // the other would have replaced it before reaching the bad name.
    EXPECT_THROW(write_output_files({{dir / "kept.bin", image}, {dir / "missing/new.bin", image}}), FatalError);
    EXPECT_EQ(read_file(dir / "kept.bin"), before);

    std::vector<std::string> names = dir.entries();
    // The list also shows that no temporary file was left behind. It is taken before the device
    // node is added.
    EXPECT_EQ(names, std::vector<std::string>({"kept.bin", "link.bin", "private.bin", "target.bin"}));

    // A full device (a node of its own, not the system's) keeps its kind and the failure is named.
    const std::string device = dir / "full";
    // On Linux, character device 1, 7 answers writes with "no space left". Creating a node usually
    // needs privileges, and the skip leaves the test here, so checks that need no device have to
    // stay above.
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "no device nodes here";
    EXPECT_EQ(fatal_message([&] { write_output_files({{device, image}}); }),
              "Cannot write " + device + ": No space left on device");
    // lstat looks at the name itself, so a regular file or a link put in place of the node would
    // be noticed.
    struct stat full {};
    ASSERT_EQ(::lstat(device.c_str(), &full), 0);
    EXPECT_TRUE(S_ISCHR(full.st_mode));
}
