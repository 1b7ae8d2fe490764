/*
 * Builds small ELF files in memory, writes them to a scratch directory and checks what ELFFile
 * reads back: the sections it keeps, their padding and names, and the exact text of its warnings
 * and errors. Most tests take the file from typical_elf(), change one field of the builder and
 * call build() again, so a failure points at that field. Printed output goes to a sink, which lets
 * a test tell a warning from silence.
 */
#include "brennix/images/elf_file.hpp"
#include "platform/output.hpp"
#include "writer_support.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace brennix;
using namespace testimg;

namespace {

struct ElfFileTest : ::testing::Test {
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    ScratchDir dir;

    // Uses the same name each time, so a later call replaces the earlier file.
    std::string write_elf(const Bytes& bytes) {
        std::string path = dir / "app.elf";
        write_file(path, bytes);
        return path;
    }
};

// Six sections of which two are loaded; the others are dropped for their type (8 has no file
// contents, 7 is a note), their zero address or their lack of data. Tests index the builder's
// list, where .flash.rodata is 0 and .comment is 2. With the null entry and the string table the
// section table has 8 entries.
ElfBytes typical_elf() {
    ElfBytes elf;
    elf.entry = 0x40080004;
    elf.section(".flash.rodata", 0x3F400020, filled(5, 0x10))
        .section(".bss", 0x3FFB0100, Bytes(16, 0), 8)  // no file contents
        .section(".comment", 0, filled(8))             // not loaded
        .section(".empty", 0x3FFB0200, {})
        .section(".iram0.text", 0x40080000, filled(12, 0x80))
        .section(".note", 0x3FFB0300, filled(4), 7);
    return elf;
}

}  // namespace

TEST_F(ElfFileTest, KeepsLoadedProgramSectionsInTableOrder) {
    std::string path = write_elf(typical_elf().build());
    ELFFile elf(path);
    EXPECT_EQ(elf.name, path);
    EXPECT_EQ(elf.entrypoint, 0x40080004u);
    ASSERT_EQ(elf.sections.size(), 2u);
    EXPECT_EQ(elf.sections[0].to_string(), ".flash.rodata len 0x00008 load 0x3f400020");
    Bytes rodata = filled(5, 0x10);
    rodata.resize(8, 0);  // padded to a multiple of 4 like any segment
    EXPECT_EQ(elf.sections[0].data, rodata);
    EXPECT_EQ(elf.sections[1].to_string(), ".iram0.text len 0x0000c load 0x40080000");
    EXPECT_EQ(elf.sections[1].data, filled(12, 0x80));
    EXPECT_EQ(sink->text(), "");
}

TEST_F(ElfFileTest, RiscvMachineIsAccepted) {
    ElfBytes elf = typical_elf();
    // The ELF machine number of RISC-V.
    elf.machine = 0xF3;
    EXPECT_EQ(ELFFile(write_elf(elf.build())).sections.size(), 2u);
}

TEST_F(ElfFileTest, SectionRunningPastTheEndOfTheFileKeepsWhatIsThere) {
    ElfBytes elf;
    elf.section(".dram0.data", 0x3FFB0000, filled(8));
    // Built once just to learn the file's length. The offset set from it still points at the last
    // 4 bytes only if the second build is as long as the first.
    Bytes bytes = elf.build();
    // Point the section at the last 4 bytes of the file and ask for 64.
    elf.sections[0].offset = static_cast<uint32_t>(bytes.size() - 4);
    elf.sections[0].size = 64;
    bytes = elf.build();
    ELFFile file(write_elf(bytes));
    ASSERT_EQ(file.sections.size(), 1u);
    // Four bytes are kept, not 64, and as that is already a multiple of 4 no padding is added.
    EXPECT_EQ(file.sections[0].data, Bytes(bytes.end() - 4, bytes.end()));
}

TEST_F(ElfFileTest, StringTableOfWrongTypeIsWarnedAboutAndRead) {
    ElfBytes elf = typical_elf();
    // The wrong type brings a warning only: names are still looked up in that table, as the last
    // check shows.
    elf.strtab_type = 1;
    ELFFile file(write_elf(elf.build()));
    EXPECT_EQ(sink->text(), "WARNING: ELF file has incorrect STRTAB section type 0x01\n");
    ASSERT_EQ(file.sections.size(), 2u);
    EXPECT_EQ(*file.sections[1].name, ".iram0.text");
}

TEST_F(ElfFileTest, ReadingFailures) {
    struct Case {
        const char* label;
        std::function<Bytes()> bytes;
        std::string message;  // "{}" stands for the file name
    };
    // Turns a change to the builder into a function that makes the file's bytes. The change is
    // captured by copy because the returned function outlives this call.
    auto with = [](std::function<void(ElfBytes&)> change) {
        return [change] {
            ElfBytes elf = typical_elf();
            change(elf);
            return elf.build();
        };
    };
    const Bytes good = typical_elf().build();
    // The numbers follow from the layout: 8 table entries of 40 bytes make 0x140, and cutting 50
    // bytes off the end leaves 270, or 0x10e. Valid string table indexes are 0 to 7, so 8 is the
    // first one outside. The first name stands at offset 1, after the table's leading zero byte.
    // The bytes C0 AE are an overlong form of a full stop, which UTF-8 forbids.
    const Case cases[] = {
        {"short header", [&] { return Bytes(good.begin(), good.begin() + 51); },
         "Failed to read a valid ELF header from {}: the file ends after 51 bytes, an ELF header takes 52"},
        {"empty file", [] { return Bytes{}; },
         "Failed to read a valid ELF header from {}: the file ends after 0 bytes, an ELF header takes 52"},
        {"magic", with([](ElfBytes& e) { e.magic = {0x7F, 'E', 'L', 'G'}; }), "{} has invalid ELF magic header"},
        {"machine", with([](ElfBytes& e) { e.machine = 0x28; }),
         "{} does not appear to be an Xtensa or an RISCV ELF file. e_machine=0028"},
        {"entry size", with([](ElfBytes& e) { e.shentsize = 32; }),
         "{} has unexpected section header entry size 0x20 (not 0x28)"},
        {"no sections", with([](ElfBytes& e) { e.shnum = 0; }), "{} has 0 section headers"},
        {"table past the end", with([](ElfBytes& e) { e.shoff = 0x1F000; }),
         "No section header found at offset 1f000 in ELF file."},
        {"table cut short", [&] { return Bytes(good.begin(), good.end() - 50); },
         "Only read 0x10e bytes from section header (expected 0x140.) Truncated ELF file?"},
        {"string table index", with([](ElfBytes& e) { e.shstrndx = 8; }),
         "ELF file has no STRTAB section at shstrndx 8"},
        {"name without end", with([](ElfBytes& e) { e.sections[0].name_offs = 0x400; }),
         "{} has a section name without a terminating zero byte at string table offset 0x400"},
        {"name not UTF-8", with([](ElfBytes& e) { e.sections[0].name = "\xC0\xAE" "text"; }),
         "{} has a section name that is not valid UTF-8 at string table offset 0x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = write_elf(c.bytes());
        std::string expected = c.message;
        if (size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
        // The braces matter: ELFFile(path); would declare a new variable called path instead of
        // reading the file.
        EXPECT_EQ(fatal_message([&] { ELFFile{path}; }), expected);
    }
}

TEST_F(ElfFileTest, NamesAreUtf8) {
    ElfBytes elf;
    elf.section(".d\xC3\xA4ta.\xE2\x82\xAC", 0x3FFB0000, filled(4));  // ".däta.€"
    ELFFile file(write_elf(elf.build()));
    ASSERT_EQ(file.sections.size(), 1u);
    EXPECT_EQ(*file.sections[0].name, ".d\xC3\xA4ta.\xE2\x82\xAC");
    // In order, these would decode to U+D800, to U+110000, to nothing complete (the first two
    // bytes of the euro sign), and to nothing at all, as a continuation byte cannot come first.
    for (const char* bad : {"\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        elf.sections[0].name = bad;  // surrogate, above U+10FFFF, cut short, stray continuation
        std::string path = write_elf(elf.build());
        EXPECT_EQ(fatal_message([&] { ELFFile{path}; }),
                  path + " has a section name that is not valid UTF-8 at string table offset 0x1");
    }
}

TEST_F(ElfFileTest, NamesOfDroppedSectionsAreNotLookedAt) {
    ElfBytes elf = typical_elf();
    // The same offset is fatal for a loaded section in ReadingFailures. Here it does no harm
    // because sections are dropped before their names are read.
    elf.sections[2].name_offs = 0x400;  // .comment, at address 0
    EXPECT_EQ(ELFFile(write_elf(elf.build())).sections.size(), 2u);
}

TEST_F(ElfFileTest, MissingFileIsAFatalError) {
    std::string path = dir / "missing.elf";
    EXPECT_EQ(fatal_message([&] { ELFFile{path}; }),
              "Failed to read a valid ELF header from " + path + ": No such file or directory");
}

TEST_F(ElfFileTest, Sha256IsOfTheWholeFileAsItIsNow) {
    Bytes bytes = typical_elf().build();
    std::string path = write_elf(bytes);
    ELFFile elf(path);
    EXPECT_EQ(elf.sha256(), platform::sha256(bytes));
    // The same object must give the new digest, so sha256() reads the file again on each call and
    // keeps no earlier result.
    bytes.push_back(0);
    write_file(path, bytes);
    EXPECT_EQ(elf.sha256(), platform::sha256(bytes));
}

TEST_F(ElfFileTest, GetSection) {
    ElfBytes elf = typical_elf();
    elf.section(".iram0.text", 0x40090000, filled(4));  // a second one of the same name
    ELFFile file(write_elf(elf.build()));
    // With two sections of one name the first in table order is returned.
    EXPECT_EQ(file.get_section(".iram0.text").addr, 0x40080000u);
    std::string message;
    // The file does contain .bss, but it was dropped on loading, so looking it up fails like an
    // unknown name.
    EXPECT_TRUE(fails_plainly([&] { file.get_section(".bss"); }, &message));
    EXPECT_EQ(message, "No section .bss in ELF file");
}
