// Flash as the ROM writes it: NOR semantics, erase behaviour, checks on data blocks,
// compressed writes, MD5, and the flash chip behind the SPI controller.
#include <gtest/gtest.h>

#include <functional>

#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "sim/flash_chip.hpp"
#include "sim/rom_bootloader.hpp"
#include "test_host.hpp"

using namespace simtest;
using sim::Chip;
using sim::FlashChip;

namespace {

Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

std::string md5_hex(const Bytes& data) { return platform::to_hex(platform::md5(data)); }

// A plain ROM write of `data` at `offset` in 0x400-byte blocks (the last one padded).
void rom_write(TestHost& host, uint32_t offset, Bytes data, uint32_t erase_size) {
    uint32_t blocks = static_cast<uint32_t>((data.size() + 0x3FF) / 0x400);
    Bytes begin = words({erase_size, blocks, 0x400, offset});
    if (host.board().traits().begin_has_encrypt_word) begin = words({erase_size, blocks, 0x400, offset, 0});
    ASSERT_EQ(host.command(0x02, begin).status(host.status_len()), 0);
    data.resize(blocks * 0x400, 0xFF);
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        Bytes block(data.begin() + seq * 0x400, data.begin() + (seq + 1) * 0x400);
        Response r = host.data_command(0x03, seq, block);
        ASSERT_EQ(r.status(host.status_len()), 0) << "block " << seq;
    }
}

}  // namespace

TEST(Nor, ProgrammingClearsBitsOnlyAndEraseSetsFF) {
    FlashChip flash(1 << 20);
    flash.erase_sectors(0, 1);
    flash.program(0, Bytes{0xF0, 0x0F});
    flash.program(0, Bytes{0x3C, 0xFF});
    EXPECT_EQ(flash.read(0, 3), (Bytes{0x30, 0x0F, 0xFF}));
    flash.erase_range(1, 1);  // the whole sector
    EXPECT_EQ(flash.read(0, 2), (Bytes{0xFF, 0xFF}));
}

TEST(Nor, WritingWhereNothingWasErasedShowsDamagedData) {
    FlashChip flash(1 << 20);
    Bytes data = pattern(256, 0x80);
    flash.program(0x2000, data);
    EXPECT_NE(flash.read(0x2000, 256), data);
    // 0xFF padding leaves cells as they are, erased or not.
    flash.program(0x3000, Bytes(16, 0xFF));
    EXPECT_EQ(flash.read(0x3000, 16), Bytes(16, 0xFF));
    flash.erase_range(0x2000, 1);
    flash.program(0x2000, data);
    EXPECT_EQ(flash.read(0x2000, 256), data);
}

TEST(Nor, IdentifiesItsCapacity) {
    EXPECT_EQ(FlashChip(1 << 20).jedec_id(), (std::array<uint8_t, 3>{0xEF, 0x40, 0x14}));
    EXPECT_EQ(FlashChip(16 << 20).capacity_code(), 0x18);
}

// Host-side erase size correction (offset, size -> announced size), and what the ROM's
// defective erase then really covers: at least the sectors of the write.
TEST(Esp8266Erase, DefectiveEraseCoversWhatTheCorrectedSizeAsksFor) {
    struct Case {
        uint32_t offset, size, announced, erased_sectors;
    };
    const Case cases[] = {
        {0, 0x1000, 0x1000, 2},     {0, 0x8000, 0x4000, 8},       {0, 0x10000, 0x8000, 16},
        {0, 0x20000, 0x10000, 32},  {0, 0x100000, 0xF0000, 256},  {0x1000, 0x2000, 0x1000, 2},
        {0x1000, 0x20000, 0x11000, 32}, {0xF000, 0x3000, 0x2000, 3}, {0x3000, 0x1D000, 0x10000, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.size);
        uint32_t start = c.offset / 0x1000;
        uint32_t got = sim::RomBootloader::esp8266_erased_sectors(start, c.announced / 0x1000);
        EXPECT_EQ(got, c.erased_sectors);
        EXPECT_GE(got * 0x1000, c.size);
    }
}

TEST(Esp8266Erase, FlashBeginEraseFollowsTheDefectOnTheBoard) {
    TestHost host(Chip::ESP8266);
    host.board().flash().load(Bytes(0x40000, 0x00));
    host.connect();
    // One sector announced at sector 0: the ROM erases two.
    ASSERT_EQ(host.command(0x02, words({0x1000, 0, 0x400, 0})).status(2), 0);
    EXPECT_EQ(host.board().flash().read(0x1FFF, 1)[0], 0xFF);
    EXPECT_EQ(host.board().flash().read(0x2000, 1)[0], 0x00);
    // 0x8000 announced at 0x10000 (8 sectors, 16 left in the block): 16 erased.
    ASSERT_EQ(host.command(0x02, words({0x8000, 0, 0x400, 0x10000})).status(2), 0);
    EXPECT_EQ(host.board().flash().read(0x1FFFF, 1)[0], 0xFF);
    EXPECT_EQ(host.board().flash().read(0x20000, 1)[0], 0x00);
}

// A ROM in download mode reaches the flash only after the host attached it (the ESP8266's ROM
// attaches at a flash-begin), and only until the chip boots again.
TEST(RomFlash, NothingReachesTheFlashBeforeTheAttach) {
    const Bytes data = pattern(0x400, 5);
    for (Chip chip : {Chip::ESP32, Chip::ESP32S2, Chip::ESP32S3BETA2, Chip::ESP32C3}) {
        SCOPED_TRACE(std::string(sim::chip_traits(chip).url_name));
        TestHost host(chip);
        host.board().flash().load(data);
        const Bytes begin = host.board().traits().begin_has_encrypt_word ? words({0x1000, 1, 0x400, 0x10000, 0})
                                                                          : words({0x1000, 1, 0x400, 0x10000});
        for (int boot = 0; boot < 2; ++boot) {
            host.connect();
            EXPECT_EQ(host.command(0x02, begin).status(4), 1);
            EXPECT_EQ(host.command(0x0E, words({0, 16})).data(4), Bytes(64, 0xFF));
            Bytes digest = host.command(0x13, words({0, 0x400, 0, 0})).data(4);
            EXPECT_EQ(std::string(digest.begin(), digest.end()), md5_hex(Bytes(0x400, 0xFF)));
            EXPECT_EQ(host.board().attached_flash_pins(), std::nullopt);

            host.attach_flash();
            EXPECT_EQ(host.command(0x0E, words({0, 16})).data(4), Bytes(data.begin(), data.begin() + 64));
            EXPECT_EQ(host.command(0x02, begin).status(4), 0);
        }
    }
    // The ESP8266 ROM has no attach command: its flash-begin attaches the flash.
    TestHost esp8266(Chip::ESP8266);
    esp8266.connect();
    EXPECT_EQ(esp8266.board().attached_flash_pins(), std::nullopt);
    EXPECT_EQ(esp8266.command(0x02, words({0x1000, 1, 0x400, 0x10000})).status(2), 0);
    EXPECT_EQ(esp8266.board().attached_flash_pins(), 0u);
}

TEST(RomFlash, PlainWriteLandsAndTheMd5AnswerIsHexText) {
    TestHost host;
    host.connect_to_flash();
    Bytes data = pattern(5000);
    rom_write(host, 0x10000, data, 5000);
    EXPECT_EQ(host.board().flash().read(0x10000, 5000), data);
    Response md5 = host.command(0x13, words({0x10000, 5000, 0, 0}));
    Bytes text = md5.data(4);
    EXPECT_EQ(std::string(text.begin(), text.end()), md5_hex(data));
    // Leaving flash mode with 1 runs the user code: the ROM answers, then the application boots.
    EXPECT_EQ(host.command(0x04, words({1})).status(4), 0);
}

TEST(RomFlash, BadBlocksAreRefusedWithAnErrorStatus) {
    TestHost host;
    host.connect_to_flash();
    ASSERT_EQ(host.command(0x02, words({0x800, 2, 0x400, 0})).status(4), 0);
    Bytes block = pattern(0x400);
    Response bad_sum = host.command(0x03, data_block(0, block), xor_checksum(block) ^ 1);
    EXPECT_EQ(bad_sum.body, (Bytes{1, 0x07, 0, 0}));
    Response wrong_seq = host.data_command(0x03, 1, block);
    EXPECT_EQ(wrong_seq.status(4), 1);
    EXPECT_EQ(wrong_seq.error(4), 0x06);
    EXPECT_EQ(host.data_command(0x03, 0, block).status(4), 0);
    EXPECT_EQ(host.data_command(0x03, 0, block).status(4), 1);  // a repeat is out of sequence too
    Response too_big = host.data_command(0x03, 1, pattern(0x401));
    EXPECT_EQ(too_big.status(4), 1);
    // A block whose length word disagrees with its data.
    Bytes body = data_block(1, block);
    body[0] ^= 1;
    EXPECT_EQ(host.command(0x03, body, xor_checksum(block)).status(4), 1);
}

TEST(RomFlash, FlashBeginBodyLengthIsTheFamilys) {
    TestHost s2(Chip::ESP32S2);
    s2.connect_to_flash();
    EXPECT_EQ(s2.command(0x02, words({0, 0, 0x400, 0})).status(4), 1);
    EXPECT_EQ(s2.command(0x02, words({0, 0, 0x400, 0, 0})).status(4), 0);
    TestHost esp32;
    esp32.connect_to_flash();
    EXPECT_EQ(esp32.command(0x02, words({0, 0, 0x400, 0, 0})).status(4), 1);
}

TEST(RomFlash, CompressedWriteIsInflatedIntoErasedFlash) {
    TestHost host;
    host.connect_to_flash();
    Bytes data = pattern(0x3000);
    data.insert(data.end(), 0x2000, 0x00);
    Bytes z = platform::zlib_compress(data);
    uint32_t blocks = static_cast<uint32_t>((z.size() + 0x3FF) / 0x400);
    ASSERT_EQ(host.command(0x10, words({0x5000, blocks, 0x400, 0x8000})).status(4), 0);
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        Bytes piece(z.begin() + seq * 0x400, z.begin() + std::min<size_t>(z.size(), (seq + 1) * 0x400));
        ASSERT_EQ(host.data_command(0x11, seq, piece).status(4), 0);
    }
    EXPECT_EQ(host.board().flash().read(0x8000, 0x5000), data);
    Bytes text = host.command(0x13, words({0x8000, 0x5000, 0, 0})).data(4);
    EXPECT_EQ(std::string(text.begin(), text.end()), md5_hex(data));
}

TEST(RomFlash, CorruptStreamIsADeflateError) {
    TestHost host;
    host.connect_to_flash();
    ASSERT_EQ(host.command(0x10, words({0x1000, 1, 0x400, 0})).status(4), 0);
    Response r = host.data_command(0x11, 0, Bytes(64, 0x5A));
    EXPECT_EQ(r.body, (Bytes{1, 0x0B, 0, 0}));
}

TEST(RomFlash, ACorruptedBlockMakesTheMd5Differ) {
    sim::BoardConfig config;
    config.corrupt_flash_at = 0x10123;
    TestHost host(config);
    host.connect_to_flash();
    Bytes data = pattern(0x800);
    rom_write(host, 0x10000, data, 0x800);
    Bytes text = host.command(0x13, words({0x10000, 0x800, 0, 0})).data(4);
    EXPECT_NE(std::string(text.begin(), text.end()), md5_hex(data));
}

TEST(RomFlash, SlowReadGivesAWhole64ByteBuffer) {
    TestHost host;
    host.board().flash().load(pattern(0x100));
    host.connect_to_flash();
    Response r = host.command(0x0E, words({0x10, 36}));
    EXPECT_EQ(r.data(4), host.board().flash().read(0x10, 64));
    EXPECT_EQ(host.command(0x0E, words({0x10, 65})).status(4), 1);
}

// --- The flash chip through the SPI controller's user-command registers.

namespace {

struct Spi {
    uint32_t base, usr, usr1, usr2, w0;
    std::optional<uint32_t> mosi_dlen, miso_dlen;
};

uint32_t spi_command(TestHost& host, const Spi& s, uint8_t cmd, const Bytes& data, uint32_t read_bits) {
    uint32_t flags = 0x80000000 | (read_bits ? 0x10000000 : 0) | (data.empty() ? 0 : 0x08000000);
    uint32_t data_bits = static_cast<uint32_t>(data.size() * 8);
    if (s.mosi_dlen) {
        if (!data.empty()) host.write_reg(s.base + *s.mosi_dlen, data_bits - 1);
        if (read_bits) host.write_reg(s.base + *s.miso_dlen, read_bits - 1);
    } else {
        host.write_reg(s.base + s.usr1, ((read_bits ? read_bits - 1 : 0) << 8) |
                                            ((data.empty() ? 0 : data_bits - 1) << 17));
    }
    host.write_reg(s.base + s.usr, flags);
    host.write_reg(s.base + s.usr2, 0x70000000 | cmd);
    Bytes padded = data;
    padded.resize((data.size() + 3) / 4 * 4, 0);
    if (padded.empty()) host.write_reg(s.base + s.w0, 0);
    for (size_t i = 0; i < padded.size(); i += 4)
        host.write_reg(s.base + s.w0 + static_cast<uint32_t>(i),
                       padded[i] | (padded[i + 1] << 8) | (padded[i + 2] << 16) | (uint32_t{padded[i + 3]} << 24));
    host.write_reg(s.base, 0x40000);
    EXPECT_EQ(host.read_reg(s.base) & 0x40000, 0u);
    return host.read_reg(s.base + s.w0);
}

}  // namespace

TEST(SpiFlash, FlashIdThroughEachFamilysController) {
    struct Case {
        Chip chip;
        Spi spi;
    };
    const Case cases[] = {
        {Chip::ESP8266, {0x60000200, 0x1C, 0x20, 0x24, 0x40, std::nullopt, std::nullopt}},
        {Chip::ESP32, {0x3FF42000, 0x1C, 0x20, 0x24, 0x80, 0x28, 0x2C}},
        {Chip::ESP32S2, {0x3F402000, 0x18, 0x1C, 0x20, 0x58, 0x24, 0x28}},
        {Chip::ESP32S3BETA2, {0x60002000, 0x18, 0x1C, 0x20, 0x58, 0x24, 0x28}},
        {Chip::ESP32C3, {0x60002000, 0x18, 0x1C, 0x20, 0x58, 0x24, 0x28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sim::chip_traits(c.chip).url_name));
        sim::BoardConfig config;
        config.chip = c.chip;
        config.flash_size = 16 << 20;
        TestHost host(config);
        host.connect_to_flash();
        EXPECT_EQ(spi_command(host, c.spi, 0x9F, {}, 24), 0x1840EFu);
    }
}

TEST(SpiFlash, StatusWriteSequenceNeedsWriteEnable) {
    TestHost host;
    host.connect_to_flash();
    Spi s{0x3FF42000, 0x1C, 0x20, 0x24, 0x80, 0x28, 0x2C};
    spi_command(host, s, 0x31, {0x02}, 0);  // no enable: ignored
    EXPECT_EQ(spi_command(host, s, 0x35, {}, 8), 0x00u);
    // The host's two-byte status write: 50; 01 00 02; 50; 01 00; 50; 31 02; 04.
    spi_command(host, s, 0x50, {}, 0);
    spi_command(host, s, 0x01, {0x00, 0x02}, 0);
    spi_command(host, s, 0x50, {}, 0);
    spi_command(host, s, 0x01, {0x00}, 0);
    spi_command(host, s, 0x50, {}, 0);
    spi_command(host, s, 0x31, {0x02}, 0);
    spi_command(host, s, 0x04, {}, 0);
    uint32_t status = spi_command(host, s, 0x05, {}, 8) | (spi_command(host, s, 0x35, {}, 8) << 8);
    EXPECT_EQ(status, 0x0200u);
    spi_command(host, s, 0x06, {}, 0);
    EXPECT_EQ(spi_command(host, s, 0x05, {}, 8), 0x02u);  // the write-enable latch
}

TEST(SpiFlash, StuckControllerKeepsTheBusyBit) {
    sim::BoardConfig config;
    config.spi_busy = true;
    TestHost host(config);
    host.connect_to_flash();
    host.write_reg(0x3FF42000 + 0x1C, 0x80000000);
    host.write_reg(0x3FF42000, 0x40000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(host.read_reg(0x3FF42000) & 0x40000, 0x40000u);
}

// The status register's protect bits guard a range as a W25Q part does; programs and erases
// there leave the old data without an error, and a chip erase is not carried out at all.
TEST(Nor, ProtectBitsGuardTheirRange) {
    struct Case {
        uint8_t status;
        uint32_t first_guarded, end_guarded;  // on a 4 MiB part
    };
    const Case cases[] = {
        {0x00, 0, 0},
        {0x04, 0x3F0000, 0x400000},  // BP 1: the top 64 KiB
        {0x18, 0x200000, 0x400000},  // BP 6: the top half
        {0x1C, 0, 0x400000},         // BP 7: all of it
        {0x24, 0, 0x10000},          // BP 1 with TB: the bottom 64 KiB
        {0x44, 0x3FF000, 0x400000},  // BP 1 with SEC: the top 4 KiB
        {0x74, 0, 0x1000},           // BP 1, TB, SEC: the bottom 4 KiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.status));
        FlashChip flash(4u << 20);
        flash.set_status(0, c.status);
        for (uint32_t addr : {0u, 0xFFFFu, 0x10000u, 0x1FFFFFu, 0x200000u, 0x3EFFFFu, 0x3F0000u, 0x3FE000u, 0x3FFFFFu})
            EXPECT_EQ(flash.write_protected(addr), addr >= c.first_guarded && addr < c.end_guarded) << addr;
    }

    FlashChip flash(1u << 20);
    flash.erase_chip();
    flash.program(0xF0000, Bytes{0x12});
    flash.set_status(0, 0x04);  // the top 16 KiB of 1 MiB
    flash.program(0xFC000, Bytes{0x34});
    flash.erase_sectors(0xF0, 1);
    flash.erase_chip();
    EXPECT_EQ(flash.read(0xF0000, 1), Bytes{0xFF});  // unguarded: erased
    EXPECT_EQ(flash.read(0xFC000, 1), Bytes{0xFF});  // guarded: the program did nothing
    flash.set_status(0, 0);
    flash.program(0xFC000, Bytes{0x34});
    EXPECT_EQ(flash.read(0xFC000, 1), Bytes{0x34});
    flash.set_status(0, 0x04);
    flash.erase_chip();  // refused while any block is guarded
    EXPECT_EQ(flash.read(0xFC000, 1), Bytes{0x34});
}

// The ROM loader's flash commands take the flash's time before they answer: its erase at
// flash-begin, the programming of each block (32 bytes a command), and its digest's reading.
TEST(RomFlash, CommandsTakeTheFlashsTime) {
    sim::BoardConfig config;
    config.flash_timing = sim::FlashTiming::max();
    TestHost host(config);
    host.connect_to_flash();
    double& t = host.board().board_time();
    struct Step {
        const char* name;
        std::function<void()> run;
        double seconds;
    };
    const Step steps[] = {
        // 0x0F000..0x21000: a sector up to the 64 KiB boundary, a whole block, a sector.
        {"begin", [&] { ASSERT_EQ(host.command(0x02, words({0x12000, 1, 0x400, 0xF000})).status(4), 0); },
         2 * 0.4 + 2.0},
        {"block", [&] { ASSERT_EQ(host.data_command(0x03, 0, pattern(0x400)).status(4), 0); },
         32 * (50e-6 + 31 * 12e-6)},
        {"md5", [&] { ASSERT_EQ(host.command(0x13, words({0, 0x100000, 0, 0})).status(4), 0); }, 1.0},
    };
    for (const Step& s : steps) {
        const double before = t;
        s.run();
        EXPECT_NEAR(t - before, s.seconds, 1e-6) << s.name;
    }
}

TEST(RomFlash, RomWriteLeavesAProtectedFlashAsItWas) {
    sim::BoardConfig config;
    config.flash_protect = 0x1C;
    TestHost host(config);
    host.connect_to_flash();
    rom_write(host, 0x10000, pattern(0x800), 0x800);
    EXPECT_EQ(host.board().flash().read(0x10000, 0x800), Bytes(0x800, 0xFF));
}
