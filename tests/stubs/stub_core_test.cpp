// The stub core on a fake chip: framing, writes, digests, erases, the streamed read and the
// refusals of bad requests.
#include <gtest/gtest.h>

#include <random>

#include "fake_chip.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"

using namespace stubtest;

namespace {

enum : uint8_t {
    FLASH_BEGIN = 0x02, FLASH_DATA = 0x03, FLASH_END = 0x04, MEM_BEGIN = 0x05, MEM_END = 0x06,
    MEM_DATA = 0x07, WRITE_REG = 0x09, READ_REG = 0x0A, SPI_SET_PARAMS = 0x0B, SPI_ATTACH = 0x0D,
    CHANGE_BAUD = 0x0F, DEFL_BEGIN = 0x10, DEFL_DATA = 0x11, DEFL_END = 0x12, FLASH_MD5 = 0x13,
    SECURITY_INFO = 0x14, ERASE_FLASH = 0xD0, ERASE_REGION = 0xD1, READ_FLASH = 0xD2, ENCRYPT_DATA = 0xD4,
};

// Firmware-like data: runs of text, counters and noise, so every block type shows up.
Bytes sample(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes d;
    while (d.size() < n) {
        switch (rng() % 3) {
        case 0: for (char c : std::string("firmware image text ")) d.push_back(c); break;
        case 1: for (int i = 0; i < 300; i++) d.push_back(static_cast<uint8_t>(i * 7)); break;
        default: for (int i = 0; i < 200; i++) d.push_back(static_cast<uint8_t>(rng())); break;
        }
    }
    d.resize(n);
    return d;
}

Bytes slice(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + from, b.begin() + std::min(b.size(), from + n));
}

Bytes md5_of(const Bytes& b) {
    auto d = platform::md5(b);
    return Bytes(d.begin(), d.end());
}

void write_compressed(FakeChip& chip, uint32_t offset, const Bytes& data, const Bytes& z, size_t piece = 0) {
    uint32_t blocks = (z.size() + 0x3FFF) / 0x4000;
    ASSERT_EQ(chip.command(DEFL_BEGIN, words({uint32_t(data.size()), blocks, 0x4000, offset})).status, 0);
    for (uint32_t seq = 0; seq < blocks; seq++) {
        auto r = chip.data_command(DEFL_DATA, slice(z, seq * 0x4000, 0x4000), seq, piece);
        ASSERT_EQ(r.status, 0) << "block " << seq << " error " << int(r.error);
    }
}

TEST(StubCore, GreetsWithOhai) {
    FakeChip chip;
    chip.greet();
    EXPECT_EQ(chip.wire, (Bytes{0xC0, 'O', 'H', 'A', 'I', 0xC0}));
}

struct CompressedCase {
    const char* name;
    size_t size;
    uint32_t offset;
    int level;     // zlib's level, or 12: libdeflate's strongest, as the host sends
    size_t piece;  // bytes per stub_rx call, 0 for whole frames
};

class CompressedWrite : public testing::TestWithParam<CompressedCase> {};

TEST_P(CompressedWrite, LandsInFlashAndDigestMatches) {
    const auto& c = GetParam();
    FakeChip chip;
    Bytes data = sample(c.size, 7);
    Bytes z = c.level == 12 ? platform::zlib_compress_best(data) : platform::zlib_compress(data, c.level);
    const uint32_t below = (c.offset & ~0xFFFu) - 1;  // the last byte of the sector below
    chip.flash[below] = 0x42;
    write_compressed(chip, c.offset, data, z, c.piece);
    EXPECT_EQ(chip.command(DEFL_END, words({1})).status, 0);
    EXPECT_EQ(Bytes(chip.flash.begin() + c.offset, chip.flash.begin() + c.offset + data.size()), data);
    EXPECT_EQ(chip.flash[below], 0x42);
    EXPECT_EQ(chip.bad_writes, 0);
    EXPECT_EQ(chip.bad_alignment, 0);
    auto r = chip.command(FLASH_MD5, words({c.offset, uint32_t(data.size()), 0, 0}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, md5_of(data));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressedWrite,
    testing::Values(CompressedCase{"level9_large", 300000, 0x10000, 9, 0},
                    CompressedCase{"level1_odd_offset", 70001, 0x21003, 1, 0},
                    CompressedCase{"stored_blocks", 90000, 0x30000, 0, 0},
                    CompressedCase{"fixed_codes_tiny", 40, 0x1000, 9, 0},
                    CompressedCase{"byte_by_byte", 50000, 0x8000, 9, 1},
                    CompressedCase{"odd_pieces", 120000, 0x40000, 6, 997},
                    CompressedCase{"libdeflate_strongest", 300000, 0x50000, 12, 0},
                    CompressedCase{"libdeflate_in_pieces", 90001, 0x61001, 12, 333}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StubCore, CompressedWriteUsesBlockErasesWhereAligned) {
    FakeChip chip;
    Bytes data = sample(0x22000, 3);
    write_compressed(chip, 0x10000, data, platform::zlib_compress(data));
    std::vector<std::string> erases;
    for (auto& e : chip.events)
        if (e.rfind("erase", 0) == 0) erases.push_back(e);
    EXPECT_EQ(erases, (std::vector<std::string>{"erase block 65536", "erase block 131072",
                                                "erase sector 196608", "erase sector 200704"}));
}

TEST(StubCore, PlainWriteAcceptsOnlyPaddingPastTheSize) {
    FakeChip chip;
    Bytes data = sample(5000, 11);
    ASSERT_EQ(chip.command(FLASH_BEGIN, words({5000, 1, 0x4000, 0x3000})).status, 0);
    Bytes block = data;
    block.resize(0x4000, 0xFF);
    EXPECT_EQ(chip.data_command(FLASH_DATA, block, 0).status, 0);
    EXPECT_EQ(chip.command(FLASH_END, words({1})).status, 0);
    EXPECT_EQ(Bytes(chip.flash.begin() + 0x3000, chip.flash.begin() + 0x3000 + 5000), data);
    EXPECT_EQ(chip.events.size(), 2u);  // two sectors erased, nothing past the size

    ASSERT_EQ(chip.command(FLASH_BEGIN, words({5000, 1, 0x4000, 0x3000})).status, 0);
    block[6000] = 0x00;
    auto r = chip.data_command(FLASH_DATA, block, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, STUB_ERR_TOO_MUCH_DATA);
}

TEST(StubCore, Md5OfUnalignedRangesMatchesOpenSsl) {
    FakeChip chip;
    Bytes content = sample(0x3000, 5);
    std::copy(content.begin(), content.end(), chip.flash.begin());
    for (auto [addr, size] : {std::pair{0u, 0u}, {1u, 1u}, {3u, 4097u}, {0x123u, 0x2000u}, {0u, 0x3000u}}) {
        auto r = chip.command(FLASH_MD5, words({addr, size, 0, 0}));
        EXPECT_EQ(r.data, md5_of(slice(content, addr, size))) << addr << "+" << size;
    }
    EXPECT_EQ(chip.bad_alignment, 0);
}

TEST(StubCore, EraseRegionAndChip) {
    FakeChip chip(0x100000);
    std::fill(chip.flash.begin(), chip.flash.end(), 0x00);
    EXPECT_EQ(chip.command(ERASE_REGION, words({0x1000, 0x11000})).status, 0);
    EXPECT_EQ(chip.flash[0xFFF], 0x00);
    EXPECT_EQ(chip.flash[0x1000], 0xFF);
    EXPECT_EQ(chip.flash[0x11FFF], 0xFF);
    EXPECT_EQ(chip.flash[0x12000], 0x00);
    for (auto body : {words({0x800, 0x1000}), words({0x1000, 0x1800})})
        EXPECT_EQ(chip.command(ERASE_REGION, body).error, STUB_ERR_BAD_ADDRESS);
    EXPECT_EQ(chip.command(ERASE_FLASH, {}).status, 0);
    EXPECT_EQ(chip.flash[0], 0xFF);
    EXPECT_EQ(chip.flash[0xFFFFF], 0xFF);
}

// The streamed read: never more than the allowed packets ahead, digest after the last ack.
TEST(StubCore, ReadBackKeepsToTheWindowAndEndsWithDigest) {
    FakeChip chip;
    Bytes content = sample(0x2800, 9);
    std::copy(content.begin(), content.end(), chip.flash.begin() + 0x5001);
    auto frames = chip.send(READ_FLASH, words({0x5001, 0x2800, 0x1000, 2}));
    ASSERT_EQ(frames.size(), 3u);  // response and two packets
    EXPECT_EQ(parse_response(frames[0])->status, 0);
    Bytes got = frames[1];
    got.insert(got.end(), frames[2].begin(), frames[2].end());

    frames = chip.send_raw(slip_encode(words({0x1000})));
    ASSERT_EQ(frames.size(), 1u);  // the last, short packet
    EXPECT_EQ(frames[0].size(), 0x800u);
    got.insert(got.end(), frames[0].begin(), frames[0].end());
    EXPECT_TRUE(chip.send_raw(slip_encode(words({0x2000}))).empty());
    frames = chip.send_raw(slip_encode(words({0x2800})));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(got, content);
    EXPECT_EQ(frames[0], md5_of(content));

    // Back to commands afterwards.
    EXPECT_EQ(chip.command(READ_REG, words({0x10})).status, 0);
}

TEST(StubCore, ReadBackOfNothingSendsOnlyTheDigest) {
    FakeChip chip;
    auto frames = chip.send(READ_FLASH, words({0, 0, 0x1000, 64}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], md5_of({}));
}

TEST(StubCore, BaudChangeIsAnsweredBeforeTheSwitch) {
    FakeChip chip;
    auto r = chip.command(CHANGE_BAUD, words({921600, 115200}));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(chip.events.size(), 1u);
    EXPECT_EQ(chip.events[0], "baud 921600 from 115200 after " + std::to_string(chip.wire.size()) + " bytes");
}

TEST(StubCore, RegistersParamsAttachAndRam) {
    FakeChip chip;
    chip.regs[0x3FF00010] = 0xFFFF0000;
    EXPECT_EQ(chip.command(READ_REG, words({0x3FF00010})).value, 0xFFFF0000u);
    // A masked write, then a pure delay record as the host appends it.
    EXPECT_EQ(chip.command(WRITE_REG, words({0x3FF00010, 0x1234, 0x0000FF00, 5, 0x60000078, 0, 0, 100})).status, 0);
    EXPECT_EQ(chip.regs[0x3FF00010], 0xFFFF1200u);
    EXPECT_EQ(chip.regs.count(0x60000078), 0u);
    EXPECT_EQ(chip.command(SPI_SET_PARAMS, words({0, 0x200000, 0x10000, 0x1000, 0x100, 0xFFFF})).status, 0);
    EXPECT_EQ(chip.command(SPI_ATTACH, words({0})).status, 0);
    EXPECT_EQ(chip.command(MEM_BEGIN, words({3, 1, 0x1800, 0x3FFE0000})).status, 0);
    EXPECT_EQ(chip.data_command(MEM_DATA, {1, 2, 3}, 0).status, 0);
    EXPECT_EQ(chip.command(MEM_END, words({0, 0x40080000})).status, 0);
    EXPECT_EQ(chip.ram[0x3FFE0002], 3);
    EXPECT_EQ(chip.events, (std::vector<std::string>{"delay 5", "delay 100", "params 2097152", "attach 0",
                                                     "run " + std::to_string(0x40080000)}));
    // The flash size now bounds every range.
    EXPECT_EQ(chip.command(FLASH_MD5, words({0x1FF000, 0x2000, 0, 0})).error, STUB_ERR_BAD_ADDRESS);
}

struct BadRequest {
    const char* name;
    uint8_t op;
    Bytes body;
    uint32_t chk;
    uint8_t error;
};

class Refusals : public testing::TestWithParam<BadRequest> {};

// Each bad request gets a failure status with its own code, and the stub goes on serving.
TEST_P(Refusals, AnswerWithErrorCode) {
    const auto& c = GetParam();
    FakeChip chip;
    ASSERT_EQ(chip.command(DEFL_BEGIN, words({100, 1, 0x4000, 0})).status, 0);
    auto r = chip.command(c.op, c.body, c.chk);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(chip.command(READ_REG, words({0})).status, 0);
}


INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    testing::Values(
        BadRequest{"bad_checksum", DEFL_DATA, data_block({1, 2, 3}, 0), 0x00, STUB_ERR_BAD_CHECKSUM},
        BadRequest{"bad_sequence", DEFL_DATA, data_block({1, 2, 3}, 1), checksum({1, 2, 3}), STUB_ERR_BAD_SEQUENCE},
        BadRequest{"length_mismatch", DEFL_DATA, words({9, 0, 0, 0}), 0xEF, STUB_ERR_BAD_DATA_LEN},
        BadRequest{"plain_data_in_compressed_write", FLASH_DATA, data_block({1}, 0), checksum({1}),
                   STUB_ERR_NOT_IN_WRITE},
        BadRequest{"end_before_data", DEFL_END, words({1}), 0, STUB_ERR_NOT_ENOUGH_DATA},
        BadRequest{"write_past_flash", FLASH_BEGIN, words({0x2000, 1, 0x4000, 0xFFF000}), 0, STUB_ERR_BAD_ADDRESS},
        BadRequest{"block_too_big", DEFL_BEGIN, words({1, 1, 0x8000, 0}), 0, STUB_ERR_BAD_BLOCKSIZE},
        BadRequest{"md5_wraps_around", FLASH_MD5, words({0xFFFFFF00, 0x200, 0, 0}), 0, STUB_ERR_BAD_ADDRESS},
        BadRequest{"read_packet_too_big", READ_FLASH, words({0, 0x10000, 0x2000, 64}), 0, STUB_ERR_BAD_BLOCKSIZE},
        BadRequest{"mem_data_without_begin", MEM_DATA, data_block({1}, 0), checksum({1}), STUB_ERR_NOT_IN_WRITE},
        BadRequest{"unknown_opcode", 0x77, {}, 0, STUB_ERR_INVALID_COMMAND}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a security-info source the stub refuses the request exactly as a ROM refuses a
// command it does not know: opcode 0, value 0, status 01 05 padded to the ROM's status
// length. The host reads that as an unsupported command, not as a failed one.
TEST(SecurityInfo, RefusedAsTheRomRefusesAnUnknownCommand) {
    struct Row {
        uint32_t rom_status_len;
        Bytes frame;
    };
    for (const Row& row : {Row{0, {0x01, 0x00, 2, 0, 0, 0, 0, 0, 0x01, 0x05}},
                           Row{2, {0x01, 0x00, 2, 0, 0, 0, 0, 0, 0x01, 0x05}},
                           Row{4, {0x01, 0x00, 4, 0, 0, 0, 0, 0, 0x01, 0x05, 0x00, 0x00}}}) {
        SCOPED_TRACE(row.rom_status_len);
        FakeChip chip;
        chip.set_rom_status_len(row.rom_status_len);
        EXPECT_EQ(chip.send(SECURITY_INFO, {}), std::vector<Bytes>{row.frame});
        // Even in the middle of a write, and the stub goes on serving.
        ASSERT_EQ(chip.command(DEFL_BEGIN, words({100, 1, 0x4000, 0})).status, 0);
        EXPECT_EQ(chip.send(SECURITY_INFO, words({1})), std::vector<Bytes>{row.frame});
        EXPECT_EQ(chip.command(READ_REG, words({0})).status, 0);
    }
}

// A block is answered once it has arrived and passed its checks; what goes wrong while it
// is written is reported in the answer to the next request of the write (a block, the end,
// or a new begin), once, and the write is over.
struct LateFailure {
    const char* name;
    Bytes data;        // uncompressed content
    uint32_t size;     // announced write size
    int fail_write_at; // flash address whose write fails, or -1
    bool corrupt;      // damage the compressed stream
    uint8_t next_op;   // the request that hears of the failure
    uint8_t error;
};

class LateFailures : public testing::TestWithParam<LateFailure> {};

TEST_P(LateFailures, ReportedByTheNextRequestOfTheWrite) {
    const auto& c = GetParam();
    FakeChip chip;
    chip.fail_write_at = c.fail_write_at;
    Bytes z = platform::zlib_compress(c.data);
    if (c.corrupt) z[z.size() / 2] ^= 0x5A;
    ASSERT_LE(z.size(), 0x4000u);
    ASSERT_EQ(chip.command(DEFL_BEGIN, words({c.size, 2, 0x4000, 0x10000})).status, 0);
    EXPECT_EQ(chip.data_command(DEFL_DATA, z, 0).status, 0);  // answered before it is written
    Response r = c.next_op == DEFL_DATA   ? chip.data_command(DEFL_DATA, Bytes{1, 2, 3}, 1)
                 : c.next_op == DEFL_END  ? chip.command(DEFL_END, words({1}))
                                          : chip.command(DEFL_BEGIN, words({16, 1, 0x4000, 0x80000}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, c.error);
    // Reported once; the failed write is closed, so further data is refused, not written.
    EXPECT_EQ(chip.data_command(DEFL_DATA, z, 1).error, STUB_ERR_NOT_IN_WRITE);
    EXPECT_EQ(chip.command(READ_REG, words({0})).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateFailures,
    testing::Values(LateFailure{"too_much_output", sample(20000, 2), 10000, -1, false, DEFL_DATA,
                                STUB_ERR_TOO_MUCH_DATA},
                    LateFailure{"corrupt_stream", sample(20000, 4), 20000, -1, true, DEFL_DATA, STUB_ERR_INFLATE},
                    LateFailure{"flash_write_fails", sample(20000, 5), 20000, 0x12000, false, DEFL_END,
                                STUB_ERR_FLASH_OP},
                    LateFailure{"told_at_next_begin", sample(20000, 6), 20000, 0x10100, false, DEFL_BEGIN,
                                STUB_ERR_FLASH_OP}),
    [](const auto& info) { return std::string(info.param.name); });

// With the answer sent first, the block's flash work happens in steps while the next block
// arrives; steps never erase (an erase would outlast the receive FIFO), and whatever is
// left is finished before the next answer.
TEST(StubCore, BlockIsWrittenInStepsAfterItsAnswer) {
    FakeChip chip;
    Bytes data = sample(0x9000, 8);
    Bytes z = platform::zlib_compress(data);
    ASSERT_EQ(chip.command(ERASE_REGION, words({0x20000, 0x10000})).status, 0);
    size_t erases = chip.events.size();
    chip.run_steps = false;
    // Two blocks announced: the first is not the write's last.
    ASSERT_EQ(chip.command(DEFL_BEGIN, words({uint32_t(data.size()), 2, 0x4000, 0x20000})).status, 0);
    ASSERT_EQ(chip.data_command(DEFL_DATA, z, 0).status, 0);
    EXPECT_EQ(chip.writes, 0);  // answered, nothing written yet
    int steps = 0;
    while (chip.step()) steps++;
    EXPECT_GE(steps, int(data.size() / 0x100));  // at most one page per step
    EXPECT_EQ(Bytes(chip.flash.begin() + 0x20000, chip.flash.begin() + 0x20000 + data.size()), data);
    EXPECT_EQ(chip.events.size(), erases);  // the region erase is remembered
}

// The last block announced is written, all that it inflates to, before it is answered: the
// request after it may wait no longer than a short command does.
TEST(StubCore, LastBlockIsWrittenBeforeItsAnswer) {
    FakeChip chip;
    Bytes data(0x40000, 0x00);
    Bytes z = platform::zlib_compress(data);
    chip.run_steps = false;
    ASSERT_EQ(chip.command(DEFL_BEGIN, words({uint32_t(data.size()), 1, 0x4000, 0x20000})).status, 0);
    ASSERT_EQ(chip.data_command(DEFL_DATA, z, 0).status, 0);
    EXPECT_EQ(Bytes(chip.flash.begin() + 0x20000, chip.flash.begin() + 0x20000 + data.size()), data);
    int writes = chip.writes;
    while (chip.step()) {
    }
    EXPECT_EQ(chip.writes, writes);  // nothing left to program
}

// Sectors erased earlier in the session (by a chip erase, a region erase or an earlier
// write) are not erased again until something is programmed into them.
TEST(StubCore, RemembersWhatIsErased) {
    struct Case {
        const char* name;
        uint8_t before;          // ERASE_FLASH, ERASE_REGION or DEFL_DATA (an earlier write there)
        uint32_t offset;         // of the write
        std::vector<std::string> erases;  // those the write makes
    };
    const Case cases[] = {
        {"after_chip_erase", ERASE_FLASH, 0x10000, {}},
        {"inside_erased_region", ERASE_REGION, 0x11000, {}},
        {"partly_outside_region", ERASE_REGION, 0x2E000,
         {"erase sector 196608", "erase sector 200704", "erase sector 204800"}},
        {"over_an_earlier_write", DEFL_DATA, 0x10000, {"erase sector 65536", "erase sector 69632",
                                                       "erase sector 73728", "erase sector 77824",
                                                       "erase sector 81920"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChip chip;
        Bytes data = sample(0x4800, 9);
        Bytes z = platform::zlib_compress(data);
        if (c.before == ERASE_FLASH) {
            ASSERT_EQ(chip.command(ERASE_FLASH, {}).status, 0);
        }
        if (c.before == ERASE_REGION) {
            ASSERT_EQ(chip.command(ERASE_REGION, words({0x10000, 0x20000})).status, 0);
        }
        if (c.before == DEFL_DATA) write_compressed(chip, 0x10000, data, z);
        size_t before = chip.events.size();
        write_compressed(chip, c.offset, data, z);
        ASSERT_EQ(chip.command(DEFL_END, words({1})).status, 0);
        std::vector<std::string> made(chip.events.begin() + static_cast<std::ptrdiff_t>(before), chip.events.end());
        EXPECT_EQ(made, c.erases);
        EXPECT_EQ(Bytes(chip.flash.begin() + c.offset, chip.flash.begin() + c.offset + data.size()), data);
        EXPECT_EQ(chip.bad_writes, 0);
    }
}

TEST(StubCore, FramingErrorsAreAnsweredOrIgnored) {
    FakeChip chip;
    // Noise before the first delimiter is ignored, as are empty frames.
    EXPECT_TRUE(chip.send_raw({'b', 'o', 'o', 't', 0xC0, 0xC0}).empty());
    // A bad escape inside a request is answered with the frame error.
    auto frames = chip.send_raw({0xC0, 0x00, READ_REG, 0x04, 0x00, 0, 0, 0, 0, 0xDB, 0x01, 0, 0, 0, 0xC0});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(parse_response(frames[0])->error, STUB_ERR_FRAME);
    // A frame longer than any request is refused, not overrun.
    Bytes huge = request(DEFL_DATA, Bytes(0x4100, 0x11));
    frames = chip.send_raw(slip_encode(huge));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(parse_response(frames[0])->error, STUB_ERR_FRAME);
    // Flash failures are reported, not hidden.
    chip.fail_flash = true;
    EXPECT_EQ(chip.command(ERASE_FLASH, {}).error, STUB_ERR_FLASH_OP);
}

TEST(StubCore, UsbBlockLimit) {
    FakeChip chip(0x400000, 0x800);
    EXPECT_EQ(chip.command(DEFL_BEGIN, words({0x1000, 2, 0x4000, 0})).error, STUB_ERR_BAD_BLOCKSIZE);
    EXPECT_EQ(chip.command(DEFL_BEGIN, words({0x1000, 2, 0x800, 0})).status, 0);
}

}  // namespace

// Encrypted data goes to the layer's encrypting write in whole 32-byte units from 32-byte
// aligned addresses, erased-looking bytes included (once encrypted they are not erased bytes);
// a short last piece is padded with 0xFF. A block that would start within a unit is refused,
// and without the encrypting write the command is refused altogether.
TEST(StubCore, EncryptedDataGoesOutInWhole32ByteUnits) {
    Bytes data = sample(80, 21);
    std::fill(data.begin(), data.begin() + 32, 0xFF);  // looks erased, is data all the same
    Bytes block = data;
    block.resize(0x4000, 0xFF);

    FakeChip plain;
    ASSERT_EQ(plain.command(FLASH_BEGIN, words({80, 1, 0x4000, 0x3000})).status, 0);
    auto refused = plain.data_command(ENCRYPT_DATA, block, 0);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error, STUB_ERR_INVALID_COMMAND);

    FakeChip chip;
    chip.offer_encryption();
    ASSERT_EQ(chip.command(FLASH_BEGIN, words({80, 1, 0x4000, 0x3000})).status, 0);
    ASSERT_EQ(chip.data_command(ENCRYPT_DATA, block, 0).status, 0);
    Bytes expected = data;
    expected.resize(96, 0xFF);
    for (uint8_t& b : expected) b ^= 0xA5;
    EXPECT_EQ(slice(chip.flash, 0x3000, 96), expected);
    EXPECT_EQ(slice(chip.flash, 0x3060, 32), Bytes(32, 0xFF));
    std::vector<std::string> calls;
    for (auto& e : chip.events)
        if (e.rfind("encrypted", 0) == 0) calls.push_back(e);
    EXPECT_EQ(calls, (std::vector<std::string>{"encrypted 12288 96"}));
    EXPECT_EQ(chip.writes, 1);  // that one call: nothing went through the plain write

    FakeChip misaligned;
    misaligned.offer_encryption();
    ASSERT_EQ(misaligned.command(FLASH_BEGIN, words({80, 1, 0x4000, 0x3010})).status, 0);
    auto r = misaligned.data_command(ENCRYPT_DATA, block, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, STUB_ERR_BAD_ADDRESS);
    EXPECT_EQ(slice(misaligned.flash, 0x3000, 0x100), Bytes(0x100, 0xFF));
}
