// The chip tool's operations on the virtual board of every family: identity, flash round
// trips with and without the stub and compression, erasing, the status register, memory
// words, RAM programs, running the application and the resets after each operation.
#include "brennix/families/registry.hpp"
#include "tests/images/elf_fixture.hpp"
#include "tests/images/image_builder.hpp"
#include "sim/flash_cipher.hpp"
#include "tests/tool/tool_fixture.hpp"

namespace tooltest {
namespace {

using brennix::ChipFamily;
using State = sim::VirtualBoard::State;

// One row per chip under test. The description serves twice: IdentityOnEveryFamily compares it
// with the full "Chip is" line, so it must match the tool's wording to the letter, and the other
// tests use it as the trace label that tells which family failed.
struct Family {
    sim::Chip chip;
    ChipFamily family;
    std::string description;  // after "Chip is "
    // The start of a block and not a single cell: MemoryWords uses this word and the next one, and
    // the RAM image tests put a 0x100-byte data segment here.
    uint32_t dram;            // RAM away from the stub, for data
    // Start of the 0x200-byte code segment in the RAM image tests. The entry they expect is this
    // address plus 4, so 0x40080000 for the ESP32 gives 0x40080004.
    uint32_t iram;            // RAM away from the stub, for code
};

// The list is built on the first call and handed out by reference, so a reference to one row stays
// good for the whole run. The order matters: LoadRamOfWhatIsNoProgram takes index 1 as the ESP32
// and ImageInfo takes index 0 as the ESP8266, so a new family belongs at the end.
const std::vector<Family>& families() {
    static const std::vector<Family> list = {
        {sim::Chip::ESP8266, ChipFamily::ESP8266, "ESP8266EX", 0x3FFFA000, 0x40100000},
        {sim::Chip::ESP32, ChipFamily::ESP32, "ESP32-D0WD-V3 (revision 3)", 0x3FFB0000, 0x40080000},
        {sim::Chip::ESP32S2, ChipFamily::ESP32S2, "ESP32-S2", 0x3FFB8000, 0x40028000},
        {sim::Chip::ESP32S3BETA2, ChipFamily::ESP32S3BETA2, "ESP32-S3(beta2)", 0x3FC90000, 0x40380000},
        {sim::Chip::ESP32C3, ChipFamily::ESP32C3, "ESP32-C3", 0x3FC90000, 0x40380000},
    };
    return list;
}

// Sets the chip and leaves the other options at the board's defaults. Tests that need another MAC,
// flash size or fault change the returned copy before they hand it to plug().
sim::BoardConfig config_for(const Family& f) {
    sim::BoardConfig config;
    config.chip = f.chip;
    return config;
}

// The board's check of an uploaded RAM program, which the host-built stub reports instead
// of running it on a CPU model.
sim::BoardConfig checking_config_for(const Family& f) {
    sim::BoardConfig config = config_for(f);
    // With the CPU model off, a loaded program is answered by one line of text that names its
    // entry and segments, or the segment that is wrong. LoadRamRunsTheProgram and
    // LoadRamOfWhatIsNoProgram compare that line; on the CPU model the pattern bytes would be
    // executed instead.
    config.stub_cpu = false;
    return config;
}

// A RAM image in the family's format: data and code segments, entry inside the code.
Bytes ram_image(const Family& f, uint32_t data_addr, uint32_t code_addr) {
    testimg::ImageBytes image;
    // The 2 is the segment count and must agree with the two segment() calls below. The entry lies
    // 4 bytes into the code segment, so a tool that confused the entry with the segment's load
    // address would show up in the expected texts.
    image.header(0xE9, 2, 0x02, 0x20, code_addr + 4);
    // The ESP8266 format has no extended header: its first segment follows the 8-byte header
    // directly, while on the others 16 more bytes come between. A family without an image chip ID
    // constant gets 0 there.
    if (f.family != ChipFamily::ESP8266) {
        image.extended(brennix::family_constants(f.family).IMAGE_CHIP_ID.value_or(0), 0);
    }
    // The calls append in file order, so the checksum has to come last. The lengths 0x100 and
    // 0x200 come back as "Downloading 256 bytes" and "Downloading 512 bytes", and as +0x100 and
    // +0x200 in the board's own report; change them together.
    image.segment(data_addr, pattern(0x100, 21)).segment(code_addr, pattern(0x200, 22)).checksum();
    return image.bytes;
}

// Takes up to 4096 bytes of what the board has sent, reading at the baud rate the board is set to
// at that moment, and returns them as text. The rate is asked of the board because a run of the
// tool may have changed it.
std::string uart_text(sim::VirtualBoard& board) {
    Bytes bytes = board.host_read(4096, board.baud());
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST_F(ToolTest, IdentityOnEveryFamily) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.description);
        sim::BoardConfig config = config_for(f);
        config.mac = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
        // Chosen for the flash ID check at the end: the last byte of the ID is the size as a power
        // of two, and 2 MB is 2^21, with 21 being 0x15. That is why the device line must end in
        // 15.
        config.flash_size = 2 * 1024 * 1024;
        plug(config);
        const bool esp32_class = f.family != ChipFamily::ESP8266;

        ToolRun mac = on_board({"read_mac"});
        EXPECT_EQ(mac.status, 0) << mac.out << mac.err;
        EXPECT_TRUE(mac.has_line("Chip is " + f.description)) << mac.out;
        EXPECT_TRUE(mac.says("\nMAC: ")) << mac.out;
        // The configured address is compared in full for the ESP32 class. For the ESP8266 the test
        // asks no more than that a MAC line is there.
        if (esp32_class) {
            EXPECT_TRUE(mac.has_line("MAC: 0a:1b:2c:3d:4e:5f")) << mac.out;
        }
        // Each of the three commands ends with a reset into the application, so the next one has
        // to bring the same board back into its bootloader; the board is plugged once per family,
        // not once per command.
        EXPECT_TRUE(mac.has_line("Hard resetting via RTS pin...")) << mac.out;
        EXPECT_EQ(board().state(), State::App);

        ToolRun id = on_board({"chip_id"});
        EXPECT_EQ(id.status, 0) << id.out << id.err;
        // The two branches check how chip_id falls back: the ESP32 class has no such ID, so a
        // warning comes directly before the MAC line, while the ESP8266 prints a real ID right
        // after its stub has started.
        if (esp32_class) {
            std::string chip_name(brennix::family_constants(f.family).CHIP_NAME);
            EXPECT_TRUE(id.says("Warning: " + chip_name + " has no Chip ID. Reading MAC instead.\nMAC: 0a:1b:2c:3d:4e:5f\n"))
                << id.out;
        } else {
            EXPECT_TRUE(id.says("Stub running...\nChip ID: 0x")) << id.out;
        }

        ToolRun flash = on_board({"flash_id"});
        EXPECT_EQ(flash.status, 0) << flash.out << flash.err;
        EXPECT_TRUE(flash.says("\nManufacturer: ")) << flash.out;
        EXPECT_TRUE(flash.says("15\nDetected flash size: 2MB\n")) << flash.out;  // "Device: xx15"
    }
}

// A stub that crashes as it starts leaves the work to the ROM loader, with one warning: on
// each family's CPU model (the uploaded image faults at its entry and the chip prints its
// panic line) and with the stub core built for the host (a canned panic line).
TEST_F(ToolTest, StubThatDoesNotStartLeavesTheWorkToTheRom) {
    // One byte over a whole number of words, on purpose: 0x3001 is 12289 bytes, and the write
    // rounds up to 12292, the figure in the ESP8266's "not verified" warning below. The final
    // flash comparison covers the 12289 bytes of the file.
    const Bytes data = pattern(0x3001, 9);
    const std::string data_file = file("data.bin", data);
    for (const Family& f : families()) {
        for (bool cpu : {true, false}) {
            SCOPED_TRACE(f.description + (cpu ? " on the CPU model" : " host-built stub"));
            sim::BoardConfig config = config_for(f);
            config.faults.stub_crash = true;
            config.stub_cpu = cpu;
            plug(config);
            ToolRun r = on_board({"write_flash", "0x20000", data_file});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // The panic line's first byte is what the host meets instead of a frame; the line
            // itself says what happened.
            EXPECT_TRUE(r.says(std::string("WARNING: The flasher stub did not start (Invalid head of packet (") +
                               (cpu ? "0x0D" : "0x47") + "): the chip printed \"Guru Meditation Error: "))
                << r.out;
            // The whole cause is compared for the canned line alone, as its text is fixed. The
            // same difference explains the two head bytes above: 0x47 is the "G" of "Guru", while
            // the CPU model's panic output starts with a carriage return, 0x0D.
            if (!cpu) {
                EXPECT_TRUE(r.says("Error: Core  0 panic'ed (IllegalInstruction)\"); resetting")) << r.out;
            }
            EXPECT_TRUE(r.says("going on with the ROM bootloader (slower).\n")) << r.out;
            // The first warning of any kind must also be the last one about the stub. So the
            // stub's failure is reported once and nothing is warned about before it, yet a later
            // warning, such as the ESP8266's about unverified data, is still allowed.
            EXPECT_EQ(r.out.find("WARNING: "), r.out.rfind("WARNING: The flasher stub")) << r.out;
            // The ESP8266's ROM cannot digest the flash: the write says it was not verified.
            EXPECT_EQ(r.says("WARNING: The 12292 bytes written at 0x00020000 were not verified"),
                      f.family == ChipFamily::ESP8266)
                << r.out;
            EXPECT_FALSE(r.says("Stub running...")) << r.out;
            // A sign of the ROM road: after the fallback the tool has to attach the flash itself,
            // as it does when --no-stub is given.
            EXPECT_TRUE(r.has_line("Enabling default SPI flash mode...")) << r.out;
            EXPECT_EQ(r.says("Hash of data verified."), f.family != ChipFamily::ESP8266) << r.out;
            // Read from the board's flash directly and not through the tool, so it also proves the
            // write on the ESP8266, where the tool could not verify it.
            EXPECT_EQ(board().flash().read(0x20000, data.size()), data);
        }
    }
    // The fallback must also carry an operation that reads and does not write. The flash size is
    // left at the default, which the tool has to detect as 4MB through the ROM.
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32;
    config.faults.stub_crash = true;
    plug(config);
    ToolRun r = on_board({"flash_id"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.says("\nDetected flash size: 4MB\n")) << r.out;
}

// The ROMs that have the request answer it, with or without --no-stub: the information does
// not change while the chip runs, so no stub is uploaded for it.
TEST_F(ToolTest, SecurityInformation) {
    struct Row {
        sim::Chip chip;
        bool secure;
        std::string flags;
    };
    for (const Row& row : {Row{sim::Chip::ESP32S2, false, "Flags: 0x00000000 (0b0)"},
                           Row{sim::Chip::ESP32S3BETA2, false, "Flags: 0x00000000 (0b0)"},
                           Row{sim::Chip::ESP32C3, false, "Flags: 0x00000000 (0b0)"},
                           Row{sim::Chip::ESP32S2, true, "Flags: 0x00000004 (0b100)"}}) {
        for (bool no_stub : {true, false}) {
            std::string chip(sim::chip_traits(row.chip).url_name);
            SCOPED_TRACE(chip + (row.secure ? " in Secure Download Mode" : "") + (no_stub ? " --no-stub" : ""));
            sim::BoardConfig config;
            config.chip = row.chip;
            config.secure_download = row.secure;
            plug(config);
            std::vector<std::string> args = {"-c", chip, "get_security_info"};
            // Inserted at the front because --no-stub is a global option and has to stand before
            // the subcommand; the other tests here build their arguments the same way.
            if (no_stub) args.insert(args.begin(), "--no-stub");
            ToolRun r = on_board(args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // The flags and the lines after them are compared as one piece, so their order counts
            // too. Secure Download Mode changes the flags alone, to 0x4, which is bit 2 and prints
            // as 0b100.
            EXPECT_TRUE(r.says(row.flags + "\nFlash_Crypt_Cnt: 0x0\nKey_Purposes: (0, 0, 0, 0, 0, 0, 0)\n")) << r.out;
            EXPECT_FALSE(r.says("Uploading stub...")) << r.out;
            EXPECT_FALSE(r.says("WARNING")) << r.out;
        }
    }
}

// Where nothing answers the security-info request (the ROM of the ESP8266 and ESP32, and their
// stubs), the user reads the one message for an unsupported command, the same through the stub
// as through the ROM, and nothing else fails.
TEST_F(ToolTest, SecurityInformationRefusedAsUnsupported) {
    struct Row {
        sim::Chip chip;
        bool no_stub;
    };
    for (const Row& row : {Row{sim::Chip::ESP8266, true}, Row{sim::Chip::ESP8266, false}, Row{sim::Chip::ESP32, true},
                           Row{sim::Chip::ESP32, false}}) {
        std::string chip(sim::chip_traits(row.chip).url_name);
        SCOPED_TRACE(chip + (row.no_stub ? " --no-stub" : ""));
        sim::BoardConfig config;
        config.chip = row.chip;
        plug(config);
        std::vector<std::string> args = {"-c", chip, "get_security_info"};
        if (row.no_stub) args.insert(args.begin(), "--no-stub");
        ToolRun r = on_board(args);
        // This refusal differs from the fatal errors elsewhere in these tests: the status is 1 and
        // not 2, and the message goes to the error stream. Comparing that stream for equality
        // shows that nothing else was written there.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "brennix: error: Invalid (unsupported) command 0x14\n") << r.out;
        // Unlike on the chips that have the request, the stub is started here before the command
        // is refused, unless --no-stub was given.
        EXPECT_EQ(r.says("Stub running..."), !row.no_stub) << r.out;
        EXPECT_FALSE(r.says("WARNING")) << r.out;
    }
}

TEST_F(ToolTest, FlashRoundTrips) {
    // The two sizes cover both cases of padding: 20000 is a whole number of 4-byte words and is
    // written as it is, while 5 is not and grows to 8.
    const Bytes big = pattern(20000, 7);
    const Bytes small = pattern(5, 8);
    const std::string big_file = file("big.bin", big);
    const std::string small_file = file("small.bin", small);
    // The two lists are what the tool is given; the two flags are what the test expects to come of
    // it. They must be kept in step by hand: with no option at all the stub compresses, and the
    // ROM does not.
    struct Mode {
        std::vector<std::string> global;  // before the subcommand
        std::vector<std::string> write;   // write_flash options
        bool rom;
        bool compressed;
    };
    const std::vector<Mode> modes = {
        {{}, {}, false, true},
        {{}, {"--no-compress"}, false, false},
        {{"--no-stub"}, {}, true, false},
        {{"--no-stub"}, {"--compress"}, true, true},
    };
    for (const Family& f : families()) {
        for (const Mode& m : modes) {
            SCOPED_TRACE(f.description + (m.rom ? " ROM" : " stub") + (m.compressed ? " compressed" : " plain"));
            plug(config_for(f));
            // The ESP8266 ROM has neither compressed writes nor digests nor read-back.
            const bool rom8266 = m.rom && f.family == ChipFamily::ESP8266;

            std::vector<std::string> args = m.global;
            args.push_back("write_flash");
            args.insert(args.end(), m.write.begin(), m.write.end());
            args.insert(args.end(), {"0x10000", big_file, "0x30000", small_file});
            ToolRun w = on_board(args);
            // Refused before any data is written, so there is nothing to verify or read back and
            // the rest of this round is skipped.
            if (rom8266 && m.compressed) {
                EXPECT_EQ(w.status, 2) << w.out;
                EXPECT_TRUE(w.says("A fatal error occurred: ESP8266 ROM does not support function flash_defl_begin."))
                    << w.out;
                continue;
            }
            ASSERT_EQ(w.status, 0) << w.out << w.err;
            EXPECT_EQ(w.says("Compressed 20000 bytes to "), m.compressed) << w.out;
            EXPECT_EQ(board().flash().read(0x10000, 20000), big);
            // The write fills the last word with 0xFF, the value of erased flash: 5 bytes plus 3
            // of filler make 8. The verify further down counts the filler too and therefore
            // reports 0x8 (8) bytes for a file of 5.
            Bytes padded = small;
            padded.insert(padded.end(), 3, 0xFF);
            EXPECT_EQ(board().flash().read(0x30000, 8), padded);

            args = m.global;
            args.insert(args.end(), {"verify_flash", "0x10000", big_file, "0x30000", small_file});
            ToolRun v = on_board(args);
            // Verifying asks the chip for a digest of the region, which this ROM cannot give, so
            // the command fails as a whole although the data written above is right.
            if (rom8266) {
                EXPECT_EQ(v.status, 2);
                EXPECT_TRUE(v.says("A fatal error occurred: ESP8266 ROM does not support function flash_md5sum."))
                    << v.out;
            } else {
                EXPECT_EQ(v.status, 0) << v.out << v.err;
                EXPECT_TRUE(v.says("Verifying 0x4e20 (20000) bytes @ 0x00010000 in flash against " + big_file +
                                   "...\n-- verify OK (digest matched)\n"))
                    << v.out;
                EXPECT_TRUE(v.says("Verifying 0x8 (8) bytes @ 0x00030000 in flash against " + small_file +
                                   "...\n-- verify OK (digest matched)\n"))
                    << v.out;
            }

            args = m.global;
            args.insert(args.end(), {"read_flash", "0x10000", "20000", path("back.bin")});
            ToolRun r = on_board(args);
            if (rom8266) {
                EXPECT_EQ(r.status, 2);
                // A read that is not supported must not leave an output file, not even an empty
                // one. The check holds because the rounds before this one removed theirs.
                EXPECT_FALSE(std::filesystem::exists(path("back.bin")));
            } else {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_EQ(read_file(path("back.bin")), big);
                EXPECT_TRUE(r.says("Read 20000 bytes at 0x10000 in ")) << r.out;
                // Without this, the next round could pass on the file of this one, and the
                // ESP8266's ROM rounds, which come after its two stub rounds, would find a file
                // that should not exist.
                std::filesystem::remove(path("back.bin"));
            }
        }
    }
}

// An encrypted write goes to the stub as encrypted-data blocks (to the ROM as the family's
// ROM takes them) and lands as the chip's encrypting write stores it. On a board whose key was
// never burnt, the key is all zero bits: the data still lands encrypted, never as plaintext.
// The S3 beta 2's stub cannot encrypt (flash_encryption_test.cpp): only its ROM road is here.
TEST_F(ToolTest, EncryptedWritesWithTheStubAndThroughTheRom) {
    const Bytes data = pattern(0x5010, 31);  // not a whole number of blocks
    const std::string image = file("enc.bin", data);
    for (const Family& f : families()) {
        if (f.family == ChipFamily::ESP8266) continue;  // no flash encryption
        for (bool rom : {false, true}) {
            // Skips the stub round alone; the ROM round for this chip still runs.
            if (!rom && f.chip == sim::Chip::ESP32S3BETA2) continue;
            SCOPED_TRACE(f.description + (rom ? " ROM" : " stub"));
            plug(config_for(f));
            std::vector<std::string> args;
            if (rom) args.push_back("--no-stub");
            // Encryption is not set up on these boards, so the eFuse check would stop the write.
            // The option lets it go on, but the finding must still be printed, which the
            // expectations below look for.
            args.insert(args.end(), {"write_flash", "--encrypt", "--ignore-flash-encryption-efuse-setting",
                                     "0x10000", image});
            ToolRun w = on_board(args);
            ASSERT_EQ(w.status, 0) << w.out << w.err;
            // The S3 beta 2's encryption eFuses are not known: the check says it could not be made.
            if (f.chip == sim::Chip::ESP32S3BETA2) {
                EXPECT_TRUE(w.says("the flash encryption check could not be made")) << w.out;
            } else {
                EXPECT_TRUE(w.says("Flash encryption key is not programmed")) << w.out;
            }
            EXPECT_EQ(w.says("Stub running..."), !rom) << w.out;
            Bytes padded = data;
            // Rounds up to the next multiple of 32: 0x5010 is 20496, adding 31 and dividing gives
            // 641 whole units, and 641 * 32 is 20512, or 0x5020. The 16 bytes of filler are
            // encrypted along with the data, so they must be added before the cipher is worked
            // out.
            padded.resize((data.size() + 31) / 32 * 32, 0xFF);  // to the encryption's 32-byte units
            EXPECT_EQ(board().flash().read(0x10000, static_cast<uint32_t>(padded.size())),
                      sim::flash_encrypt(sim::FlashKey{}, 0x10000, padded));
        }
    }
}

TEST_F(ToolTest, VerifyShowsDifferences) {
    plug();
    Bytes data = pattern(0x3000, 9);
    const std::string written = file("written.bin", data);
    ASSERT_EQ(on_board({"write_flash", "--verify", "0x10000", written}).status, 0);
    Bytes other = data;
    // Three single bytes are changed, the last of them the final byte of the file, so a comparison
    // that stopped early would miss it. XOR with a value other than zero makes each byte differ
    // whatever the pattern holds there.
    other[0x10] ^= 0xFF;
    other[0x2000] ^= 0x01;
    other[0x2FFF] ^= 0x80;
    const std::string changed = file("changed.bin", other);

    ASSERT_EQ(on_board({"write_flash", "0x20000", written}).status, 0);
    // The failing pair comes first on purpose: the run must go on to the second pair and still end
    // with status 2. After a failed verify the chip is not reset.
    ToolRun brief = on_board({"verify_flash", "0x10000", changed, "0x20000", written});
    EXPECT_EQ(brief.status, 2);
    EXPECT_TRUE(brief.says("-- verify FAILED (digest mismatch)\n")) << brief.out;
    EXPECT_TRUE(brief.says("-- verify OK (digest matched)\n")) << brief.out;  // the other pair is still checked
    EXPECT_FALSE(brief.says("Hard resetting")) << brief.out;

    ToolRun diff = on_board({"verify_flash", "--diff", "yes", "0x10000", changed});
    EXPECT_EQ(diff.status, 2);
    // Addresses are flash addresses, the file offset plus 0x10000, so offset 0x2FFF is shown as
    // 00012fff. On each line the byte found in flash comes first and the file's byte second.
    EXPECT_TRUE(diff.says(fmt::format("-- verify FAILED: 3 differences, first @ 0x00010010\n"
                                      "   00010010 {:02x} {:02x}\n"
                                      "   00012000 {:02x} {:02x}\n"
                                      "   00012fff {:02x} {:02x}\n"
                                      "\nA fatal error occurred: Verify failed.\n",
                                      data[0x10], other[0x10], data[0x2000], other[0x2000], data[0x2FFF],
                                      other[0x2FFF])))
        << diff.out;

    ToolRun written_check = on_board({"write_flash", "--verify", "0x30000", written});
    EXPECT_EQ(written_check.status, 0) << written_check.out;
    EXPECT_TRUE(written_check.says("Verifying just-written flash...\n"
                                   "(This option is deprecated, flash contents are now always read back after "
                                   "flashing.)\nVerifying 0x3000 (12288) bytes @ 0x00030000"))
        << written_check.out;
}

TEST_F(ToolTest, FailedReadLeavesFilesAlone) {
    sim::BoardConfig refusing;
    refusing.faults.refusals.push_back({0xD2, 0x05, -1});  // the stub's flash read fails
    plug(refusing);
    const std::string old_file = file("old.bin", Bytes{'o', 'l', 'd'});
    // One target exists already and the other does not: a failed read must neither empty the first
    // nor create the second. Both runs use the same board, so the refusal has to hold for more
    // than one request.
    for (const std::string& target : {old_file, path("new.bin")}) {
        ToolRun r = on_board({"read_flash", "0", "0x2000", target});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(r.says("A fatal error occurred: Failed to read flash")) << r.out;
    }
    EXPECT_EQ(read_file(old_file), (Bytes{'o', 'l', 'd'}));
    EXPECT_FALSE(std::filesystem::exists(path("new.bin")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left behind

    // Plugging in a board without the fault lets the read succeed, now into the same new.bin that
    // was missing a moment ago.
    plug();
    ToolRun progress = on_board({"--no-stub", "read_flash", "0", "3000", path("new.bin")});
    EXPECT_EQ(progress.status, 0);
    // The percentages are cut down, not rounded up: 1024 of 3000 is 34.1 and 2048 is 68.3. Each
    // progress text is 11 characters long and is followed by 11 backspaces so that the next one
    // overwrites it; the last one ends with a newline instead.
    EXPECT_TRUE(progress.says("1024 (34 %)" + std::string(11, '\b') + "2048 (68 %)" + std::string(11, '\b') +
                              "3000 (100 %)\nRead 3000 bytes at 0x0 in 0.0 seconds...\n"))
        << progress.out;
    EXPECT_EQ(read_file(path("new.bin")).size(), 3000u);
}

TEST_F(ToolTest, EraseOperations) {
    // Three sectors of 4096 bytes, so that the middle one can be erased while the sectors on both
    // sides show whether the erase kept to its limits.
    const Bytes data = pattern(0x3000, 11);
    const std::string image = file("data.bin", data);
    for (const Family& f : families()) {
        SCOPED_TRACE(f.description);
        plug(config_for(f));
        ASSERT_EQ(on_board({"write_flash", "0x10000", image}).status, 0);

        ToolRun region = on_board({"erase_region", "0x11000", "0x1000"});
        EXPECT_EQ(region.status, 0) << region.out << region.err;
        EXPECT_TRUE(region.says("Erasing region (may be slow depending on size)...\nErase completed successfully in "))
            << region.out;
        EXPECT_EQ(board().flash().read(0x10000, 0x1000), Bytes(data.begin(), data.begin() + 0x1000));
        EXPECT_EQ(board().flash().read(0x11000, 0x1000), Bytes(0x1000, 0xFF));
        EXPECT_EQ(board().flash().read(0x12000, 0x1000), Bytes(data.begin() + 0x2000, data.end()));

        // The start is aligned, but 0x800 is half a sector, so it is the length that gets refused.
        ToolRun misaligned = on_board({"erase_region", "0x11000", "0x800"});
        EXPECT_EQ(misaligned.status, 2);
        EXPECT_TRUE(misaligned.says("A fatal error occurred: Size of data to erase must be a multiple of 4096"));

        // The ROM has no erase of the whole chip. The first sector must still hold its data after
        // the refusal, which also leaves something for the stub's chip erase to remove.
        ToolRun rom = on_board({"--no-stub", "erase_flash"});
        EXPECT_EQ(rom.status, 2);
        EXPECT_TRUE(rom.says(" ROM does not support function erase_flash.")) << rom.out;
        EXPECT_EQ(board().flash().read(0x10000, 0x1000), Bytes(data.begin(), data.begin() + 0x1000));

        ToolRun chip = on_board({"erase_flash"});
        EXPECT_EQ(chip.status, 0) << chip.out << chip.err;
        EXPECT_TRUE(chip.says("Erasing flash (this may take a while)...\nChip erase completed successfully in "));
        EXPECT_EQ(board().flash().read(0x10000, 0x3000), Bytes(0x3000, 0xFF));
    }
}

TEST_F(ToolTest, StatusRegister) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.description);
        plug(config_for(f));
        // With one byte to write, just the low byte of the value is used: 0x1234 becomes 0x34. The
        // initial 0x00 is that of a newly plugged board, so this has to be the first write.
        ToolRun one = on_board({"write_flash_status", "--bytes", "1", "0x1234"});
        EXPECT_EQ(one.status, 0) << one.out << one.err;
        EXPECT_TRUE(one.says("Initial flash status: 0x00\nSetting flash status: 0x34\nAfter flash status:   0x34\n"))
            << one.out;

        // Without --bytes two bytes are written and shown, hence four hex digits. The separate
        // read that follows shows that the value outlasts the end of the run that set it.
        ToolRun kept = on_board({"write_flash_status", "--non-volatile", "0x0200"});
        EXPECT_TRUE(kept.says("Setting flash status: 0x0200\nAfter flash status:   0x0200\n")) << kept.out;
        ToolRun read = on_board({"read_flash_status"});
        EXPECT_EQ(read.status, 0);
        EXPECT_TRUE(read.has_line("Status value: 0x0200")) << read.out;

        // Written through the ROM and read back through the stub, so both must agree on the order
        // of the three register bytes.
        ToolRun three = on_board({"--no-stub", "write_flash_status", "--bytes", "3", "0x12a0b0"});
        EXPECT_TRUE(three.says("Setting flash status: 0x12a0b0\n")) << three.out;
        ToolRun read3 = on_board({"read_flash_status", "--bytes", "3"});
        EXPECT_TRUE(read3.has_line("Status value: 0x12a0b0")) << read3.out;
    }
}

TEST_F(ToolTest, MemoryWords) {
    // RAM does not survive a reset: the words are written and read back with the ROM left
    // running between the runs.
    const std::vector<std::string> keep = {"--no-stub", "--before", "no_reset", "--after", "no_reset"};
    // Takes the arguments by value and puts the shared global options in front of them, ahead of
    // the subcommand. It works only after a run that has left the ROM waiting, since it asks for
    // no reset at either end.
    auto in_rom = [&](std::vector<std::string> args) {
        args.insert(args.begin(), keep.begin(), keep.end());
        return on_board(args);
    };
    for (const Family& f : families()) {
        SCOPED_TRACE(f.description);
        plug(config_for(f));
        const std::string addr = fmt::format("{:#x}", f.dram);
        // This first run must be allowed to reset the board, as that is what gets it into the ROM
        // bootloader; it then leaves the ROM running for the in_rom calls. A reset in between
        // would lose the words.
        ToolRun w = on_board({"--no-stub", "--after", "no_reset", "write_mem", addr, "0x12345678", "0xFFFFFFFF"});
        EXPECT_TRUE(w.has_line(fmt::format("Wrote 12345678, mask ffffffff to {:08x}", f.dram))) << w.out;
        // Only the bits set in the mask change: 0x12345678 keeps 0x12340078, and 0xAAAAAAAA gives
        // 0x0000AA00, which together make the 0x1234aa78 read next.
        ToolRun masked = in_rom({"write_mem", addr, "0xAAAAAAAA", "0x0000FF00"});
        EXPECT_TRUE(masked.has_line(fmt::format("Wrote aaaaaaaa, mask 0000ff00 to {:08x}", f.dram))) << masked.out;
        ToolRun r = in_rom({"read_mem", addr});
        EXPECT_TRUE(r.has_line(fmt::format("0x{:08x} = 0x1234aa78", f.dram))) << r.out;

        ASSERT_EQ(in_rom({"write_mem", fmt::format("{:#x}", f.dram + 4), "0x0a0b0c0d", "0xffffffff"}).status, 0);
        // A dump works in whole words, so a length of 10 is cut to 8. The file holds each word
        // with its low byte first: 0x1234aa78 becomes 78 aa 34 12, and the second word becomes 0d
        // 0c 0b 0a.
        ToolRun dump = in_rom({"dump_mem", addr, "10", path("dump.bin")});
        EXPECT_EQ(dump.status, 0) << dump.out << dump.err;
        EXPECT_TRUE(dump.says("Read 8 bytes\nDone!\n")) << dump.out;
        EXPECT_EQ(read_file(path("dump.bin")), (Bytes{0x78, 0xaa, 0x34, 0x12, 0x0d, 0x0c, 0x0b, 0x0a}));

        // Through the stub: the detection word, read as a word and dumped as bytes.
        ToolRun magic = on_board({"read_mem", "0x40001000"});
        size_t at = magic.out.find("0x40001000 = 0x");
        ASSERT_NE(at, std::string::npos) << magic.out;
        // The text searched for is 15 characters long, so the 8 hex digits of the word start
        // there. The assertion before it is needed, as without a match the offset would mean
        // nothing.
        uint32_t word = static_cast<uint32_t>(std::stoul(magic.out.substr(at + 15, 8), nullptr, 16));
        ASSERT_EQ(on_board({"dump_mem", "0x40001000", "4", path("magic.bin")}).status, 0);
        EXPECT_EQ(read_file(path("magic.bin")), (Bytes{static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                                      static_cast<uint8_t>(word >> 16),
                                                      static_cast<uint8_t>(word >> 24)}));
    }
    // A longer dump for the progress lines, one for each 1024 bytes: 4096 bytes give four lines in
    // steps of 25 percent.
    plug();
    ToolRun progress = on_board({"dump_mem", "0x3FFB0000", "4096", path("dump.bin")});
    EXPECT_TRUE(progress.says("1024 bytes read... (25 %)\n2048 bytes read... (50 %)\n3072 bytes read... (75 %)\n"
                              "4096 bytes read... (100 %)\nRead 4096 bytes\nDone!\n"))
        << progress.out;
}

TEST_F(ToolTest, LoadRamRunsTheProgram) {
    for (const Family& f : families()) {
        for (bool stub : {true, false}) {
            SCOPED_TRACE(f.description + (stub ? " stub" : " ROM"));
            plug(checking_config_for(f));
            const std::string image = file("ram.bin", ram_image(f, f.dram, f.iram));
            // A hard reset is asked for explicitly, and the test then expects none: resetting
            // would throw away the program that has just been started in RAM.
            std::vector<std::string> args = {"--after", "hard_reset", "load_ram", image};
            if (!stub) args.insert(args.begin(), "--no-stub");
            ToolRun r = on_board(args);
            if (stub && f.family == ChipFamily::ESP8266) {
                // The ESP8266 stub's data, state and stack fill the data RAM: like the chip
                // stub, the board's refuses a download there.
                EXPECT_EQ(r.status, 2) << r.out << r.err;
                // The upload fails at the data segment, so no program is started and the checks
                // after this are skipped.
                EXPECT_TRUE(r.says("A fatal error occurred: Failed to write to target RAM (result was 01CA)")) << r.out;
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(r.says(fmt::format("RAM boot...\nDownloading 256 bytes at {:08x}... done!\n"
                                           "Downloading 512 bytes at {:08x}... done!\n"
                                           "All segments done, executing at {:08x}\nExiting immediately.\n",
                                           f.dram, f.iram, f.iram + 4)))
                << r.out;
            EXPECT_FALSE(r.says("Hard resetting")) << r.out;
            // The board has left both ROM and stub. For the ESP32 its report reads "ram program:
            // entry 0x40080004, segments 0x3ffb0000+0x100 0x40080000+0x200", which shows that
            // addresses and lengths arrived unchanged.
            EXPECT_EQ(board().state(), State::UserCode);
            EXPECT_EQ(uart_text(board()), fmt::format("ram program: entry {:#010x}, segments {:#010x}+0x100 "
                                                      "{:#010x}+0x200\r\n",
                                                      f.iram + 4, f.dram, f.iram));
        }
    }
}

// On the CPU model the uploaded bytes run (here they are no code and crash the chip); the
// answer to the last loader command still reaches the host ahead of the panic line.
TEST_F(ToolTest, LoadRamOnTheCpuModelGetsItsAnswerBeforeTheCrash) {
    for (const Family& f : families()) {
        for (bool stub : {true, false}) {
            // The ESP8266 stub fills the data RAM: it refuses a data segment anywhere there.
            if (stub && f.family == ChipFamily::ESP8266) continue;
            SCOPED_TRACE(f.description + (stub ? " stub" : " ROM"));
            plug(config_for(f));
            const std::string image = file("ram.bin", ram_image(f, f.dram, f.iram));
            std::vector<std::string> args = {"load_ram", image};
            if (!stub) args.insert(args.begin(), "--no-stub");
            ToolRun r = on_board(args);
            // The tool's success means that the program was handed over, not that it ran well: the
            // crash that follows must not turn into an error of the load.
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(r.says(fmt::format("All segments done, executing at {:08x}\nExiting immediately.\n",
                                           f.iram + 4)))
                << r.out;
        }
    }
}

TEST_F(ToolTest, LoadRamOfWhatIsNoProgram) {
    const Family& esp32 = families()[1];
    plug(checking_config_for(esp32));
    // The code segment is a good one and only the data segment points outside RAM. The tool does
    // not judge the address and reports success; it is the board that names the bad segment.
    ToolRun peripheral = on_board({"load_ram", file("io.bin", ram_image(esp32, 0x3FF40000, esp32.iram))});
    EXPECT_EQ(peripheral.status, 0) << peripheral.out;
    EXPECT_EQ(uart_text(board()), "ram program crashed: segment 0x3ff40000+0x100 is not in RAM\r\n");

    // Plugged in again, as the run before ended in a crashed program. The five bytes of text are
    // shorter than an image header, so the file has to be refused before the download begins.
    plug(checking_config_for(esp32));
    ToolRun garbage = on_board({"load_ram", file("text.bin", Bytes{'h', 'e', 'l', 'l', 'o'})});
    EXPECT_NE(garbage.status, 0);
    EXPECT_FALSE(garbage.says("RAM boot...")) << garbage.out;
    EXPECT_EQ(board().state(), State::Stub);  // nothing was sent, and no reset either
}

TEST_F(ToolTest, RunStartsTheApplication) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.description);
        plug(config_for(f));
        ToolRun r = on_board({"run"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.says("Stub running...\nHard resetting via RTS pin...\n")) << r.out;
        EXPECT_EQ(board().state(), State::App);
        // One start and not more: entering the bootloader and starting the stub must not count as
        // a boot of the application.
        EXPECT_EQ(board().app_boots(), 1);
        // With no reset at the end, "run" has nothing that would start the application: the tool
        // says that it stays in the bootloader and still reports success.
        ToolRun rom = on_board({"--no-stub", "--after", "no_reset", "run"});
        EXPECT_EQ(rom.status, 0) << rom.out << rom.err;
        EXPECT_TRUE(rom.says("Enabling default SPI flash mode...\nStaying in bootloader.\n")) << rom.out;
    }
}

TEST_F(ToolTest, ImageInfo) {
    Bytes esp32 = testimg::esp32_image({{0x3FFB0000, pattern(64, 1)}, {0x400D0020, pattern(128, 2)}});
    Bytes bad_checksum = esp32;
    // An ESP32 image ends with a 32-byte SHA-256 digest, and the checksum is the byte before it,
    // at size minus 33. The digest covers the checksum too, so this one flipped bit makes both of
    // them wrong.
    bad_checksum[bad_checksum.size() - 33] ^= 0x01;
    const std::string good = file("good.bin", esp32);
    const std::string bad = file("bad.bin", bad_checksum);

    // No board is plugged in for this test: image_info works on the file alone, so run() is used
    // and not on_board().
    ToolRun r = run({"--chip", "esp32", "image_info", good});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The offsets are those of the segment headers. The first comes after 8 bytes of header and 16
    // of extended header, at 0x18; the second after another 8 bytes of segment header and 0x40 of
    // data, at 0x60.
    EXPECT_TRUE(r.says("brennix v3.0\nImage version: 1\nEntry point: 40080000\n2 segments\n\n"
                       "Segment 1: len 0x00040 load 0x3ffb0000 file_offs 0x00000018 [BYTE_ACCESSIBLE, DRAM]\n"
                       "Segment 2: len 0x00080 load 0x400d0020 file_offs 0x00000060 [IROM]\n"))
        << r.out;
    EXPECT_TRUE(r.says(fmt::format("Checksum: {:02x} (valid)\nValidation Hash: ", esp32[esp32.size() - 33])))
        << r.out;
    EXPECT_TRUE(r.says(" (valid)\n")) << r.out;

    ToolRun b = run({"--chip", "esp32", "image_info", bad});
    // A damaged image is described and not refused, so the status stays 0 and the verdict is found
    // in the text. The stored checksum is shown first, then the calculated one, which is the byte
    // of the undamaged image.
    EXPECT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_TRUE(b.says(fmt::format("Checksum: {:02x} (invalid - calculated {:02x})\n", bad_checksum[esp32.size() - 33],
                                   esp32[esp32.size() - 33])))
        << b.out;
    EXPECT_TRUE(b.says(" (invalid)\n")) << b.out;

    const std::string esp8266 = file("esp8266.bin", ram_image(families()[0], 0x3FFE8000, 0x40100000));
    // No chip is named here, and the file is read as an ESP8266 image. Without an extended header
    // the first segment is at offset 8, and as the format carries no digest, no hash line may
    // appear.
    ToolRun e = run({"image_info", esp8266});
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    EXPECT_TRUE(e.says("Segment 1: len 0x00100 load 0x3ffe8000 file_offs 0x00000008 [DRAM]\n")) << e.out;
    EXPECT_FALSE(e.says("Validation Hash")) << e.out;
}

}  // namespace tooltest

namespace tooltest {

TEST_F(ToolTest, ConvertedImagesShownByImageInfo) {
    const testimg::ChipLayout c3 = {"esp32c3", true, 0x3C000020, 0x42000018, 0x40380000, 0x3FC90000};
    std::optional<std::string> elf = testimg::build_fixture_elf(c3, dir, "app.elf");
    // An empty result means that the ELF file could not be built. The skip ends the whole test, so
    // the make_image part below does not run either, though it needs no compiler.
    if (!elf) GTEST_SKIP() << "no RISC-V cross compiler";
    ToolRun convert = run({"--chip", "esp32c3", "elf2image", "--flash_mode", "dio", "-o", path("app.bin"), *elf});
    ASSERT_EQ(convert.status, 0) << convert.out << convert.err;

    ToolRun info = run({"--chip", "esp32c3", "image_info", path("app.bin")});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    // Just the upper half of the address is compared: the code is placed from 0x40380000 on, and
    // the exact entry depends on how the compiler lays it out.
    EXPECT_TRUE(info.says("Entry point: 4038")) << info.out;
    for (const char* names : {"[DROM]\n", "[IROM]\n", "[IRAM]\n", "[DRAM, BYTE_ACCESSIBLE]\n"}) {
        EXPECT_TRUE(info.says(names)) << names << "\n" << info.out;
    }
    EXPECT_TRUE(info.says(" (valid)\nValidation Hash: ")) << info.out;
    // Needed besides the check above, which covers the checksum's verdict but stops before that of
    // the hash.
    EXPECT_FALSE(info.says("invalid")) << info.out;

    // Called for the files they create; the paths they return are formed again with path() below.
    file("code.bin", pattern(0x40, 3));
    file("data.bin", pattern(0x20, 4));
    // The last argument is a prefix, to which the tool adds the flash offset and ".bin"; the
    // result is therefore looked up as raw-0x00000.bin.
    ToolRun make = run({"make_image", "-f", path("code.bin"), "-a", "0x40100000", "--segfile", path("data.bin"),
                        "--segaddr", "0x3FFE8000", "-e", "0x40100004", path("raw-")});
    ASSERT_EQ(make.status, 0) << make.out << make.err;
    ToolRun raw = run({"image_info", path("raw-0x00000.bin")});
    // The segments keep the order of the command line, not that of their addresses. The second one
    // starts at 0x50: 8 bytes of header, 8 of segment header and 0x40 of code.
    EXPECT_TRUE(raw.says("Entry point: 40100004\n2 segments\n\nSegment 1: len 0x00040 load 0x40100000 file_offs "
                         "0x00000008 [IRAM]\nSegment 2: len 0x00020 load 0x3ffe8000 file_offs 0x00000050 [DRAM]\n"
                         "Checksum: "))
        << raw.out;
}

}  // namespace tooltest
