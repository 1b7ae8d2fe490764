/*
 * Runs write_flash against simulated boards and checks the outcome from three sides: the requests
 * the chip recorded, the bytes its flash ends up holding, and the lines printed. Each test fills a
 * FlashArgs record, passes it with a board's loader and then inspects the board; write_flash may
 * also change the record, as it does when it settles the compress option. The boards run on the
 * fixture's clock, so a set time per block gives exact durations in the output. Requests and
 * output pile up over a test, so a check that a second call sent nothing needs the request log
 * cleared first. The encrypted tests build on the same fixture and add eFuse register values that
 * decide whether the write is allowed.
 */
#include "loader_fixture.hpp"
#include "tests/images/image_builder.hpp"

#include <fmt/printf.h>

using namespace brennix;
using namespace flashtest;

namespace {

constexpr uint8_t FLASH_BEGIN = 0x02, FLASH_DATA = 0x03, FLASH_END = 0x04, DEFL_BEGIN = 0x10, DEFL_DATA = 0x11,
                  DEFL_END = 0x12, FLASH_MD5 = 0x13, ERASE_FLASH = 0xD0, ENCRYPT_DATA = 0xD4, READ_REG = 0x0A;

// The record the flashing sequence builds (MockBrennixArgs).
FlashArgs installer_args(std::vector<FlashEntry> entries, std::string size = "4MB") {
    FlashArgs args;
    args.addr_filename = std::move(entries);
    // Set outright, not left to be worked out: a test that wants write_flash to choose for itself
    // has to reset() this optional first.
    args.compress = true;
    args.flash_size = std::move(size);
    // With the default 4MB these give the header bytes 0x02 (dio) and 0x20 (4MB in the high
    // nibble, 40m as 0 in the low one), printed as 0x0220.
    args.flash_mode = "dio";
    args.flash_freq = "40m";
    return args;
}

struct WriteFlash : FlashFixture {
    Board<ESP32ROM, ESP32StubLoader> board{true, clock};

    // Counts lines equal to the whole text, so a message repeated for each file can be checked for
    // its exact number.
    size_t count(const std::string& line) const {
        auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }
};

}  // namespace

TEST_F(WriteFlash, CompressedWriteOfSeveralImagesThroughTheStub) {
    // The last two values, 0x00 and 0x0F, differ from the 0x02 and 0x20 expected after the write,
    // so a header left as it was would fail the comparison below.
    Bytes bootloader = testimg::esp32_image({{0x3FFF0000, noise(6000, 1)}}, 0, true, 0x00, 0x0F);
    Bytes partitions = noise(3072, 2);
    Bytes app = noise(0x9000, 3);  // compresses into three 0x4000-byte blocks
    FlashArgs args = installer_args({entry(0x1000, bootloader, "bootloader.bin"),
                                     entry(0x8000, partitions, "partitions.bin"), entry(0x10000, app, "app.bin")});
    write_flash(board.loader(), args);

    // The appended digest covers the header: it is made anew for the patched one.
    Bytes patched = testimg::header_patched(bootloader, 0x02, 0x20);
    EXPECT_EQ(board.chip.flash_at(0x1000, patched.size()), patched);
    EXPECT_TRUE(printed("Appended SHA-256 digest of the image updated for the new header"));
    EXPECT_EQ(board.chip.flash_at(0x8000, partitions.size()), partitions);
    EXPECT_EQ(board.chip.flash_at(0x10000, app.size()), app);

    EXPECT_EQ(count("Hash of data verified."), 3u);
    EXPECT_TRUE(printed("Flash params set to 0x0220"));
    // The percentage is the blocks sent over the total, rounded down: 1/3 gives 33, 2/3 gives 66.
    // The address moves on by 0x4000 for each compressed block.
    EXPECT_TRUE(printed("Writing at 0x00010000... (33 %)"));
    EXPECT_TRUE(printed("Writing at 0x00014000... (66 %)"));
    EXPECT_TRUE(printed("Writing at 0x00018000... (100 %)"));
    // Bootloader and partitions are each smaller than one 0x4000-byte block; the app's 0x9000
    // bytes of noise need three.
    EXPECT_EQ(board.chip.with_op(DEFL_DATA).size(), 1u + 1u + 3u);

    // The MD5 check asks for the digest of exactly what was written (the patched header included).
    auto md5s = board.chip.with_op(FLASH_MD5);
    ASSERT_EQ(md5s.size(), 3u);
    // Word 0 of the MD5 request is the start address and word 1 the length.
    EXPECT_EQ(md5s[0]->word(0), 0x1000u);
    EXPECT_EQ(md5s[0]->word(1), patched.size());

    // The stub is left running: a flash begin for nothing and a compressed end that does not reboot.
    auto ops = board.chip.ops();
    // Stops the test here when the log is too short, since ops.size() - 2 would wrap around to a
    // huge index. ops() and requests run in step, so one index serves both.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[ops.size() - 2], FLASH_BEGIN);
    EXPECT_EQ(board.chip.requests[ops.size() - 2].word(0), 0u);
    EXPECT_EQ(ops.back(), DEFL_END);
    EXPECT_EQ(board.chip.requests.back().word(0), 1u);

    auto all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "");
    EXPECT_EQ(all.back(), "Leaving...");
    // The streams must be back at their start, so that a later pass over the same record reads the
    // files whole.
    for (const FlashEntry& e : args.addr_filename) EXPECT_EQ(e.stream->tellg(), 0) << e.name;
}

TEST_F(WriteFlash, ReportsEachEntryInOrder) {
    board.chip.seconds_per_block = 0.5;
    Bytes app = noise(0x9000, 3);
    Bytes compressed = platform::zlib_compress_best(app);
    FlashArgs args = installer_args({entry(0x10000, app)});
    write_flash(board.loader(), args);

    // The full output is compared, so an extra or missing line fails too. Three blocks at 0.5
    // seconds make 1.5 seconds, and the rate counts the uncompressed size: 36864 / 1.5 * 8 / 1000
    // = 196.6 kbit/s.
    std::vector<std::string> expected = {
        fmt::sprintf("Compressed %d bytes to %d...", app.size(), compressed.size()),
        "Writing at 0x00010000... (33 %)",
        "Writing at 0x00014000... (66 %)",
        "Writing at 0x00018000... (100 %)",
        fmt::sprintf("Wrote %d bytes (%d compressed) at 0x00010000 in 1.5 seconds (effective %.1f kbit/s)...",
                     app.size(), compressed.size(), app.size() / 1.5 * 8 / 1000),
        "Hash of data verified.",
        "",
        "Leaving...",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(WriteFlash, ShortFileIsPaddedWithErasedBytes) {
    FlashArgs args = installer_args({entry(0x20000, {1, 2, 3, 4, 5})});
    write_flash(board.loader(), args);
    // Five bytes are filled up with 0xFF to the next multiple of 4, which is 8; the digest request
    // below covers the padded length as well.
    EXPECT_EQ(board.chip.flash_at(0x20000, 8), (Bytes{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(board.chip.with_op(FLASH_MD5).size(), 1u);
    EXPECT_EQ(board.chip.with_op(FLASH_MD5)[0]->word(1), 8u);
    EXPECT_TRUE(printed("Hash of data verified."));
}

TEST_F(WriteFlash, Md5MismatchStopsTheWrite) {
    // This address lies within a.bin (0x10000 to 0x10FFF), so the first file fails its check while
    // the second is still waiting.
    board.chip.spoil_address = 0x10004;
    Bytes data = noise(0x1000, 7);
    FlashArgs args = installer_args({entry(0x10000, data, "a.bin"), entry(0x20000, noise(0x1000, 8), "b.bin")});
    try {
        write_flash(board.loader(), args);
        FAIL() << "mismatch not reported";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "MD5 of file does not match data in flash!");
    }
    // Taken from the chip after the damage, so the digest expected for the flash is that of the
    // bytes really there.
    Bytes spoiled = board.chip.flash_at(0x10000, data.size());
    EXPECT_TRUE(printed("File  md5: " + platform::to_hex(platform::md5(data))));
    EXPECT_TRUE(printed("Flash md5: " + platform::to_hex(platform::md5(spoiled))));
    // The digest of erased bytes of the same length is printed for comparison: if it equals the
    // flash digest, the region is blank.
    EXPECT_TRUE(printed("MD5 of 0xFF is " + platform::to_hex(platform::md5(Bytes(0x1000, 0xFF)))));
    EXPECT_FALSE(printed("Hash of data verified."));
    EXPECT_EQ(board.chip.with_op(DEFL_BEGIN).size(), 1u);  // b.bin was never begun
}

TEST_F(WriteFlash, FitCheckComesBeforeAnyErase) {
    // 0xF0000 + 0x10000 is exactly 0x100000, the 1MB limit: a file that ends on the last byte
    // still fits.
    FlashArgs fits = installer_args({entry(0xF0000, noise(0x10000))}, "1MB");
    write_flash(board.loader(), fits);
    EXPECT_TRUE(printed("Hash of data verified."));

    board.chip.requests.clear();
    // One byte more than before ends at 1048577, past 1048576. The first entry would fit, so an
    // empty request log shows that the whole list is checked before anything is sent, the full
    // erase included.
    FlashArgs too_big = installer_args({entry(0x1000, noise(16)), entry(0xF0000, noise(0x10001), "big.bin")}, "1MB");
    too_big.erase_all = true;
    try {
        write_flash(board.loader(), too_big);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
                     "File big.bin (length 65537) at offset 983040 will not fit in 1048576 bytes of flash. "
                     "Use --flash-size argument, or change flashing address.");
    }
    EXPECT_TRUE(board.chip.requests.empty());

    // With "keep" there is no stated size to measure against, so the same oversized file is let
    // through.
    FlashArgs keep = installer_args({entry(0xF0000, noise(0x10001))}, "keep");
    keep.flash_mode = keep.flash_freq = "keep";
    EXPECT_NO_THROW(write_flash(board.loader(), keep));
}

TEST_F(WriteFlash, EraseAllAndEmptyFiles) {
    FlashArgs args = installer_args({entry(0x8000, {}, "empty.bin"), entry(0x9000, noise(100))});
    args.erase_all = true;
    write_flash(board.loader(), args);
    EXPECT_EQ(board.chip.ops().front(), ERASE_FLASH);
    EXPECT_TRUE(printed("Erasing flash (this may take a while)..."));
    EXPECT_TRUE(printed("WARNING: File empty.bin is empty"));
    // The one begin belongs to the second file: an empty file gets a warning and no write
    // commands.
    EXPECT_EQ(board.chip.with_op(DEFL_BEGIN).size(), 1u);
    EXPECT_EQ(board.chip.flash_at(0x9000, 100), noise(100));
}

TEST_F(WriteFlash, PlainWriteThroughTheRom) {
    Board<ESP32ROM> rom{false, clock};
    rom.chip.seconds_per_block = 0.5;
    FlashArgs args = installer_args({entry(0x10000, noise(5000))});
    // Left unset, compression is settled by write_flash: no_stub makes it false, and the result is
    // stored back in the record.
    args.compress.reset();
    args.no_stub = true;
    write_flash(rom.loader(), args);

    EXPECT_EQ(args.compress, false);
    auto blocks = rom.chip.with_op(FLASH_DATA);
    // The ROM takes 0x400-byte blocks, so 5000 bytes need five. They carry 5120 bytes, and the
    // last block ends in 120 bytes of 0xFF.
    ASSERT_EQ(blocks.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        // Word 0 is the data length, the full block size even for the last one, and word 1 the
        // sequence number counted from 0.
        EXPECT_EQ(blocks[i]->word(0), 0x400u);
        EXPECT_EQ(blocks[i]->word(1), i);
    }
    EXPECT_EQ(Bytes(blocks[4]->body.end() - 120, blocks[4]->body.end()), Bytes(120, 0xFF));
    EXPECT_EQ(lines().front(), "Erasing flash...");
    EXPECT_TRUE(printed("Writing at 0x00011000... (100 %)"));
    // Five blocks at 0.5 seconds take 2.5 seconds. Size and rate include the padding: 5120 * 8 /
    // 2.5 / 1000 = 16.4.
    EXPECT_TRUE(printed("Wrote 5120 bytes at 0x00010000 in 2.5 seconds (16.4 kbit/s)..."));
    EXPECT_TRUE(printed("Hash of data verified."));  // the ROM answers with hex text
    EXPECT_EQ(rom.chip.ops().back(), FLASH_MD5);      // no closing command for a ROM
    EXPECT_EQ(rom.chip.flash_at(0x10000, 5000), noise(5000));
}

TEST_F(WriteFlash, StubEndsWithPlainFlashEndWhenNotCompressing) {
    FlashArgs args = installer_args({entry(0x10000, noise(100))});
    args.compress.reset();
    args.no_compress = true;
    write_flash(board.loader(), args);
    // Unlike no_stub, no_compress leaves the optional unset, so code reading the record afterwards
    // must not assume it holds a value.
    EXPECT_FALSE(args.compress.has_value());
    EXPECT_EQ(board.chip.with_op(DEFL_BEGIN).size(), 0u);
    EXPECT_EQ(board.chip.ops().back(), FLASH_END);
    // As with the compressed end, a 1 in word 0 tells the stub not to reboot.
    EXPECT_EQ(board.chip.requests.back().word(0), 1u);
}

TEST_F(WriteFlash, Esp8266Rom) {
    Board<ESP8266ROM> rom{false, clock};
    rom.chip.status_bytes = 2;
    // Compression stays explicitly on here, and no_stub does not override it. The empty first
    // entry is passed over without a request, so the second one meets the unsupported command.
    FlashArgs compressed = installer_args({entry(0x0, {}), entry(0x10000, noise(100))}, "keep");
    compressed.no_stub = true;
    try {
        write_flash(rom.loader(), compressed);
        FAIL();
    } catch (const NotImplementedInROMError& e) {
        EXPECT_STREQ(e.what(), "ESP8266 ROM does not support function flash_defl_begin.");
    }
    EXPECT_TRUE(rom.chip.requests.empty());

    // Plain writes work; the ROM has no MD5 command, so the check is skipped silently.
    FlashArgs plain = installer_args({entry(0x10000, noise(100))}, "keep");
    plain.compress.reset();
    plain.no_stub = true;
    write_flash(rom.loader(), plain);
    EXPECT_EQ(rom.chip.with_op(FLASH_MD5).size(), 0u);
    EXPECT_FALSE(printed("Hash of data verified."));
    EXPECT_EQ(rom.chip.flash_at(0x10000, 100), noise(100));
}

TEST_F(WriteFlash, VerifyRunsTheReadBackOperationWithTheSameRecord) {
    FlashArgs args = installer_args({entry(0x10000, noise(100))});
    args.verify = true;
    FlashArgs* seen = nullptr;
    args.verify_operation = [&](ESPLoader& esp, FlashArgs& record) {
        // Addresses are compared, not contents: the operation must get the caller's own loader and
        // record, not copies.
        EXPECT_EQ(&esp, &board.loader());
        seen = &record;
    };
    write_flash(board.loader(), args);
    EXPECT_EQ(seen, &args);
    auto all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "Verifying just-written flash...");
    EXPECT_EQ(all.back(), "(This option is deprecated, flash contents are now always read back after flashing.)");
}

namespace {

constexpr uint32_t EFUSE_WORD5 = 0x3FF5A014, EFUSE_WORD6 = 0x3FF5A018,
                   EFUSE_KEY_WORD0 = 0x3FF5A038;

struct EncryptedWrite : WriteFlash {
    FlashArgs encrypted(std::vector<FlashEntry> entries) {
        FlashArgs args = installer_args(std::move(entries), "keep");
        args.flash_mode = args.flash_freq = "keep";
        args.encrypt = true;
        return args;
    }
    void program_efuses() {
        // The config sits in the top four bits: 0xF0000000 >> 28 is 0xF.
        board.chip.registers[EFUSE_WORD5] = 0xF0000000;  // FLASH_CRYPT_CONFIG 0xF
        // One non-zero word is enough for the key to count as programmed.
        board.chip.registers[EFUSE_KEY_WORD0] = 0x12345678;
    }
};

}  // namespace

TEST_F(EncryptedWrite, RefusedWhenDownloadEncryptionIsDisabled) {
    // Bit 7 of this word turns off encryption in download mode. Key and config are unprogrammed
    // here too, yet the message is the one for this bit, so it takes precedence over the general
    // refusal.
    board.chip.registers[EFUSE_WORD6] = 0x80;
    FlashArgs args = encrypted({entry(0x10000, noise(64))});
    try {
        write_flash(board.loader(), args);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
                     "This chip has encrypt functionality in UART download mode disabled. This is the Flash "
                     "Encryption configuration for Production mode instead of Development mode.");
    }
}

TEST_F(EncryptedWrite, ReportsEveryProblemBeforeRefusing) {
    // 0x10010 is 16 bytes and 0x30004 is 4 bytes past a 32-byte boundary, while 0x20000 lies on
    // one, so b.bin must not be listed.
    FlashArgs args = encrypted({entry(0x10010, noise(64), "a.bin"), entry(0x20000, noise(64), "b.bin"),
                                entry(0x30004, noise(64), "c.bin")});
    try {
        write_flash(board.loader(), args);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
                     "Can't perform encrypted flash write, consult Flash Encryption documentation for more information");
    }
    std::vector<std::string> expected = {
        "Unexpected FLASH_CRYPT_CONFIG value: 0x0",
        "Flash encryption key is not programmed",
        "File a.bin address 0x10010 is not 32 byte aligned, can't flash encrypted",
        "File c.bin address 0x30004 is not 32 byte aligned, can't flash encrypted",
    };
    EXPECT_EQ(lines(), expected);
    EXPECT_TRUE(board.chip.with_op(ENCRYPT_DATA).empty());
}

TEST_F(EncryptedWrite, WritesUncompressedWithoutDigestCheck) {
    program_efuses();
    FlashArgs args = encrypted({entry(0x10000, noise(40))});
    write_flash(board.loader(), args);
    EXPECT_EQ(args.compress, false);
    EXPECT_EQ(lines()[0], "");
    EXPECT_EQ(lines()[1], "WARNING: - compress and encrypt options are mutually exclusive ");
    EXPECT_EQ(lines()[2], "Will flash uncompressed");
    auto blocks = board.chip.with_op(ENCRYPT_DATA);
    ASSERT_EQ(blocks.size(), 1u);
    // The 40-byte file grows to 64 bytes, but the request still carries a full 0x4000-byte block.
    EXPECT_EQ(blocks[0]->word(0), 0x4000u);
    // The simulated chip stores the data as received, so the plain bytes can be compared directly.
    EXPECT_EQ(board.chip.flash_at(0x10000, 64), [] {
        Bytes padded = noise(40);  // padded to the 32-byte encryption alignment
        padded.resize(64, 0xFF);
        return padded;
    }());
    // A real chip holds ciphertext after such a write, so the digest of the plain file could not
    // match; no digest is requested.
    EXPECT_TRUE(board.chip.with_op(FLASH_MD5).empty());
    EXPECT_EQ(board.chip.ops().back(), FLASH_END);
}

TEST_F(EncryptedWrite, IgnoringTheChecksAndSecureDownloadMode) {
    FlashArgs args = encrypted({entry(0x10020, noise(64), "a.bin")});
    board.chip.registers[EFUSE_WORD5] = 0;  // a crypt config the check does not accept
    args.ignore_flash_encryption_efuse_setting = true;
    write_flash(board.loader(), args);
    // The setting does not silence the check: the problem is still printed, and the write goes on.
    EXPECT_TRUE(printed("Unexpected FLASH_CRYPT_CONFIG value: 0x0"));
    EXPECT_EQ(board.chip.with_op(ENCRYPT_DATA).size(), 1u);

    // An address within a 32-byte unit cannot be written by the chip's encrypting write: no
    // setting overrides that, and nothing is sent.
    board.chip.requests.clear();
    sink->clear();
    FlashArgs misaligned = encrypted({entry(0x10010, noise(64), "a.bin")});
    misaligned.ignore_flash_encryption_efuse_setting = true;
    try {
        write_flash(board.loader(), misaligned);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "File a.bin address 0x10010 is not 32 byte aligned: the chip's encrypting flash write "
                               "takes whole 32-byte units");
    }
    EXPECT_TRUE(printed("File a.bin address 0x10010 is not 32 byte aligned, can't flash encrypted"));
    EXPECT_TRUE(board.chip.with_op(ENCRYPT_DATA).empty());

    // In Secure Download Mode the eFuses are not read, but the alignment is still checked.
    board.chip.requests.clear();
    sink->clear();
    board.loader().secure_download_mode = true;
    FlashArgs sdm = encrypted({entry(0x10010, noise(64), "a.bin")});
    EXPECT_THROW(write_flash(board.loader(), sdm), FatalError);
    EXPECT_TRUE(board.chip.with_op(READ_REG).empty());
    // The exact match also shows that no eFuse complaint was printed, although nothing is
    // programmed.
    EXPECT_EQ(lines(), std::vector<std::string>{"File a.bin address 0x10010 is not 32 byte aligned, can't flash encrypted"});
}

TEST_F(EncryptedWrite, RefusedOnTheEsp8266) {
    Board<ESP8266ROM, ESP8266StubLoader> esp8266{true, clock};
    FlashArgs args = encrypted({entry(0x10000, noise(64))});
    // The refusal comes even with the stub running, and before a single request is sent.
    EXPECT_THROW(write_flash(esp8266.loader(), args), NotSupportedError);
    EXPECT_TRUE(esp8266.chip.requests.empty());
}
