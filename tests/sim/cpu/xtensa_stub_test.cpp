// The committed Xtensa stub images, run instruction by instruction on the model, on a small
// chip of their family: RAM where the stub lives, UART0's FIFO and status registers, the
// other peripheral registers as plain words, flash in a host vector and the ROM's flash
// routines answered at their entry addresses through the model's calling-convention helpers.
// The host then talks to the stub as the flasher does: greeting, baud change, compressed
// write, digest, streamed read-back, erase.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "brennix/stubs/stub_images.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "slip_codec.hpp"
#include "xtensa_test_support.hpp"

using sim::cpu::Fault;
using sim::cpu::XtensaConfig;
using sim::cpu::XtensaCore;
using stubtest::Bytes;
using stubtest::words;

namespace {

// What run_rom does when the program counter reaches a ROM entry: the addresses differ by family,
// the actions do not.
enum class Rom { Attach, ConfigParam, Unlock, Read, Write, EraseSector, EraseBlock, EraseChip, DelayUs, EfusePins };

// `base` is an absolute address, the other two are offsets from it: on the ESP32 the first data
// word is at 0x3FF42000 + 0x80 = 0x3FF42080.
struct SpiRegs {
    uint32_t base, rd_status, w0;
};

struct Family {
    const char* name;
    brennix::StubFamily family;
    XtensaConfig config;
    uint32_t uart_base;
    SpiRegs spi;  // the flash controller: page programs and status reads by its command bits
    std::vector<std::pair<uint32_t, uint32_t>> peripherals;  // plain register windows
    bool iram_words_only;
    std::map<uint32_t, Rom> rom;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

Family esp8266() {
    return {"esp8266", brennix::StubFamily::ESP8266, XtensaConfig::lx106(), 0x60000000u, {0x60000200u, 0x10, 0x40},
            {{0x60000000u, 0x2000u}}, false,
            {{0x40004644u, Rom::Attach}, {0x40004c2cu, Rom::ConfigParam}, {0x40004878u, Rom::Unlock},
             {0x40004b1cu, Rom::Read}, {0x40004a4cu, Rom::Write}, {0x40004a00u, Rom::EraseSector},
             {0x400049b4u, Rom::EraseBlock}, {0x40004984u, Rom::EraseChip}, {0x40002eccu, Rom::DelayUs}}};
}

Family esp32() {
    return {"esp32", brennix::StubFamily::ESP32, XtensaConfig::esp32(), 0x3FF40000u, {0x3FF42000u, 0x10, 0x80},
            {{0x3FF40000u, 0x40000u}, {0x60000000u, 0x1000u}}, true,
            {{0x40062a6cu, Rom::Attach}, {0x40063238u, Rom::ConfigParam}, {0x40062ed8u, Rom::Read},
             {0x40062d50u, Rom::Write}, {0x40062cccu, Rom::EraseSector}, {0x40062c4cu, Rom::EraseBlock},
             {0x40062c14u, Rom::EraseChip}, {0x40008534u, Rom::DelayUs}, {0x40008658u, Rom::EfusePins}}};
}

Family esp32s2() {
    return {"esp32s2", brennix::StubFamily::ESP32S2, XtensaConfig::esp32s2(), 0x3F400000u, {0x3F402000u, 0x2C, 0x58},
            {{0x3F400000u, 0x40000u}, {0x60000000u, 0x1000u}}, true,
            {{0x40017004u, Rom::Attach}, {0x40017500u, Rom::ConfigParam}, {0x40016e88u, Rom::Unlock},
             {0x4001728cu, Rom::Read}, {0x400171ccu, Rom::Write}, {0x4001716cu, Rom::EraseSector},
             {0x4001710cu, Rom::EraseBlock}, {0x400170ecu, Rom::EraseChip}, {0x4000d888u, Rom::DelayUs}, {0x4000e4a0u, Rom::EfusePins}}};
}

Family esp32s3() {
    return {"esp32s3", brennix::StubFamily::ESP32S3BETA2, XtensaConfig::esp32s3(), 0x60000000u,
            {0x60002000u, 0x2C, 0x58}, {{0x60000000u, 0x40000u}}, true,
            {{0x40000aecu, Rom::Attach}, {0x40000a50u, Rom::ConfigParam}, {0x40000a2cu, Rom::Unlock},
             {0x40000a20u, Rom::Read}, {0x40000a14u, Rom::Write}, {0x400009fcu, Rom::EraseSector},
             {0x40000a08u, Rom::EraseBlock}, {0x4000099cu, Rom::EraseChip}, {0x40000600u, Rom::DelayUs}}};
}

// The FIFO address is shared by the families, while the received-byte count is read at uart_base +
// 0x1C: on the ESP32 that is 0x3FF4001C.
constexpr uint32_t UART_FIFO = 0x60000000u;
constexpr uint32_t FLASH_SIZE = 0x40000;

class MiniChip {
public:
    // Builds the memory map, loads the image and points the core at its entry; nothing runs until
    // the first read_frame. The I/O handlers capture `this`, so a chip must not be copied or
    // moved.
    explicit MiniChip(const Family& f) : family_(f), core_(bus_, f.config), flash_(FLASH_SIZE, 0xFF) {
        const brennix::StubImage& image = brennix::stub_image(f.family);
        auto& iram = bus_.add(image.text_start & ~0xFFFFu, 0x20000, true, true);
        // Set before the next add, which may move the bus's regions and leave this reference
        // dangling.
        iram.words_only = f.iram_words_only;
        bus_.add(image.data_start & ~0xFFFFu, 0x30000, true, false);
        // The UART, then the rest of the peripheral windows as plain registers.
        bus_.add_io(f.uart_base + 0x1C, 4, [this](uint32_t, unsigned, bool write, uint32_t& v) {
            // The count is capped at 127, so 200 queued bytes read as 127 first and the remainder
            // shows as the FIFO is drained.
            if (!write) v = static_cast<uint32_t>(rx_.size() < 0x7F ? rx_.size() : 0x7F);
            return true;
        });
        bus_.add_io(UART_FIFO, 4, [this](uint32_t, unsigned, bool write, uint32_t& v) {
            if (write) {
                // Only the low byte of the store is sent. The decoder gets one byte at a time, so
                // a frame appears with the byte that completes it.
                for (auto& frame : decoder_.feed(reinterpret_cast<const uint8_t*>(&v), 1)) frames_.push_back(frame);
            } else if (!rx_.empty()) {
                v = rx_.front();
                rx_.pop_front();
            } else {
                v = 0;
            }
            return true;
        });
        // The flash controller's command bits act at once: write enable, read status (never
        // busy here), page program from W0 with the count in ADDR's top byte.
        bus_.add_io(f.spi.base, 0x100, [this](uint32_t addr, unsigned, bool write, uint32_t& v) {
            const SpiRegs& spi = family_.spi;
            if (!write) {
                v = regs_[addr];
                return true;
            }
            if (addr != spi.base) {
                regs_[addr] = v;
                return true;
            }
            if (v & (1u << 30)) write_enabled_ = true;
            // Status is a snapshot taken by this command: 2 while writes are enabled, otherwise 0.
            // A later change does not show until status is requested again.
            if (v & (1u << 27)) regs_[spi.base + spi.rd_status] = write_enabled_ ? 2 : 0;
            if ((v & (1u << 25)) && write_enabled_) {
                // An address register of 0x20010000 means 32 bytes (top byte 0x20) at flash
                // address 0x10000.
                uint32_t a = regs_[spi.base + 4], at = a & 0xFFFFFF, n = a >> 24;
                for (uint32_t i = 0; i < n; ++i) {
                    uint32_t word = regs_[spi.base + spi.w0 + i / 4 * 4];
                    // The address wraps inside its 256-byte page: starting at 0x100F0, byte 16
                    // lands at 0x10000, not 0x10100.
                    uint32_t to = (at & ~0xFFu) | ((at + i) & 0xFFu);
                    // Programming can only clear bits, hence the AND; bytes not erased to 0xFF
                    // first would come out wrong.
                    if (to < flash_.size()) flash_[to] &= static_cast<uint8_t>(word >> (8 * (i % 4)));
                }
                // Each program uses up its write enable; another program command without a new
                // enable is ignored.
                write_enabled_ = false;
                ++page_programs;
            }
            regs_[addr] = 0;  // the command has gone out
            return true;
        });
        // These windows overlap the handlers above, and the bus takes the first window holding the
        // address, so they must be added last. Otherwise flash commands would just be stored.
        for (auto [base, size] : f.peripherals)
            bus_.add_io(base, size, [this](uint32_t addr, unsigned, bool write, uint32_t& v) {
                if (write) regs_[addr] = v;
                else v = regs_[addr];
                return true;
            });
        bus_.write_bytes(image.text_start, image.text);
        bus_.write_bytes(image.data_start, image.data);
        // The data region is 0x30000 bytes long, so this stack starts 16 bytes below its end.
        uint32_t rom_stack = (image.data_start & ~0xFFFFu) + 0x2FFF0;
        core_.reset(image.entry, rom_stack);
    }

    // Runs until a frame has come from the stub.
    Bytes read_frame() {
        while (frames_.empty()) run_some();
        Bytes f = frames_.front();
        frames_.pop_front();
        return f;
    }

    void write(const Bytes& b) { rx_.insert(rx_.end(), b.begin(), b.end()); }

    // Queues one request, then takes the next frame as its answer. Frames still pending, such as
    // the greeting, must be read first, or they are parsed in its place.
    stubtest::Response command(uint8_t op, const Bytes& body, uint32_t chk = 0) {
        write(stubtest::slip_encode(stubtest::request(op, body, chk)));
        auto r = stubtest::parse_response(read_frame());
        if (!r || r->op != op) throw std::runtime_error("unexpected answer");
        return *r;
    }

    const Bytes& flash() const { return flash_; }
    Bytes& flash() { return flash_; }
    XtensaCore& core() { return core_; }
    uint64_t rom_calls = 0;
    uint64_t page_programs = 0;

private:
    // Steps the core until a frame is complete. A fault, a malformed ROM call or 50 million rounds
    // without a frame throw, so a hung stub ends the test instead of blocking it.
    void run_some() {
        const uint32_t rom_end = family_.rom.rbegin()->first + 1;
        for (int i = 0; i < 50'000'000; ++i) {
            auto rom = core_.pc() < rom_end ? family_.rom.find(core_.pc()) : family_.rom.end();
            if (rom != family_.rom.end()) {
                std::string why = core_.check_routine_call();
                if (!why.empty()) throw std::runtime_error("ROM call: " + why);
                // run_rom is evaluated first, so it reads the arguments while the call is still in
                // place. The whole routine counts as one round.
                core_.return_from_routine(run_rom(rom->second));
                ++rom_calls;
                if (!frames_.empty()) return;
                continue;
            }
            auto st = core_.step();
            if (st.fault != Fault::None) {
                char msg[96];
                snprintf(msg, sizeof msg, "fault %d at pc 0x%08x, address 0x%08x", static_cast<int>(st.fault), st.pc,
                         st.addr);
                throw std::runtime_error(msg);
            }
            if (!frames_.empty()) return;
        }
        throw std::runtime_error("the stub stopped talking");
    }

    uint32_t run_rom(Rom what) {
        auto arg = [this](unsigned i) { return core_.argument(i); };
        switch (what) {
        case Rom::EfusePins: return 0;  // the default flash pins
        case Rom::Read: {
            uint32_t addr = arg(0), buf = arg(1), len = arg(2);
            // Summed in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass.
            if (uint64_t{addr} + len > flash_.size()) return 1;
            bus_.write_bytes(buf, Bytes(flash_.begin() + addr, flash_.begin() + addr + len));
            return 0;
        }
        case Rom::Write: {
            uint32_t addr = arg(0), buf = arg(1), len = arg(2);
            if (uint64_t{addr} + len > flash_.size() || (buf & 3)) return 1;
            Bytes data = bus_.read_bytes(buf, len);
            for (uint32_t i = 0; i < len; ++i) flash_[addr + i] &= data[i];
            return 0;
        }
        case Rom::EraseSector:
        case Rom::EraseBlock: {
            uint32_t unit = what == Rom::EraseSector ? 0x1000 : 0x10000;
            // The argument is a sector or block number, not an address: sector 16 starts at 16 *
            // 0x1000 = 0x10000.
            uint64_t start = uint64_t{arg(0)} * unit;
            if (start + unit > flash_.size()) return 1;
            std::fill(flash_.begin() + static_cast<long>(start), flash_.begin() + static_cast<long>(start + unit), 0xFF);
            return 0;
        }
        case Rom::EraseChip:
            std::fill(flash_.begin(), flash_.end(), 0xFF);
            return 0;
        // Attach, ConfigParam, Unlock and DelayUs change nothing in this model and report success;
        // a delay passes at once.
        default:
            return 0;
        }
    }

    Family family_;
    xtest::FlatBus bus_;
    XtensaCore core_;
    Bytes flash_;
    std::deque<uint8_t> rx_;
    stubtest::SlipDecoder decoder_;
    std::deque<Bytes> frames_;
    // Values by exact address, shared by the flash controller and the plain windows. A register
    // never written reads as zero, since operator[] creates it so.
    std::map<uint32_t, uint32_t> regs_;
    bool write_enabled_ = false;
};

Bytes md5_of(const Bytes& b) {
    auto d = platform::md5(b);
    return Bytes(d.begin(), d.end());
}

// Alternates 512 bytes of repeated text with 512 pseudo-random bytes, so the compressor meets both
// easy and hard input. The fixed seed makes each run identical; the arithmetic wraps in 32 bits.
Bytes firmware_like(size_t n) {
    Bytes d(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        d[i] = (i / 512) % 2 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>("stub text "[i % 10]);
    }
    return d;
}

class StubImageOnModel : public testing::TestWithParam<Family> {};

// One chip goes through the whole session, and steps lean on earlier ones: digest, read-back and
// erase need the data written at `offset`.
TEST_P(StubImageOnModel, FlashesVerifiesReadsBackAndErases) {
    MiniChip chip(GetParam());
    // The greeting has to be taken off the queue first, or command would read it as the answer.
    ASSERT_EQ(chip.read_frame(), (Bytes{'O', 'H', 'A', 'I'}));
    EXPECT_EQ(chip.command(0x0F, words({921600, 115200})).status, 0);

    const uint32_t offset = 0x10000;
    Bytes data = firmware_like(24000);
    Bytes z = platform::zlib_compress(data);
    const uint32_t block_size = 0x1000;
    // Rounded up: 12500 compressed bytes would need (12500 + 4095) / 4096 = 4 blocks, the last one
    // short.
    uint32_t blocks = static_cast<uint32_t>((z.size() + block_size - 1) / block_size);
    ASSERT_EQ(chip.command(0x10, words({uint32_t(data.size()), blocks, block_size, offset})).status, 0);
    for (uint32_t seq = 0; seq < blocks; seq++) {
        Bytes block(z.begin() + seq * block_size, z.begin() + std::min<size_t>(z.size(), (seq + 1) * block_size));
        auto r = chip.command(0x11, stubtest::data_block(block, seq), stubtest::checksum(block));
        ASSERT_EQ(r.status, 0) << "block " << seq << " error " << int(r.error);
    }
    ASSERT_EQ(chip.command(0x12, words({1})).status, 0);
    // Looks straight at the host vector, so the write is checked independently of the stub's own
    // digest, which is tested next.
    EXPECT_EQ(Bytes(chip.flash().begin() + offset, chip.flash().begin() + offset + data.size()), data);

    auto md5 = chip.command(0x13, words({offset, uint32_t(data.size()), 0, 0}));
    EXPECT_EQ(md5.data, md5_of(data));

    const uint32_t length = 0x1800;
    ASSERT_EQ(chip.command(0xD2, words({offset, length, 0x800, 2})).status, 0);
    Bytes back;
    // Each packet is answered with the running total of bytes received; with 0x800-byte packets
    // that is 0x800, 0x1000, 0x1800. The digest frame comes after the data, so the loop must stop
    // at `length`.
    while (back.size() < length) {
        Bytes packet = chip.read_frame();
        ASSERT_FALSE(packet.empty());
        back.insert(back.end(), packet.begin(), packet.end());
        chip.write(stubtest::slip_encode(words({uint32_t(back.size())})));
    }
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + length));
    EXPECT_EQ(chip.read_frame(), md5_of(back));

    ASSERT_EQ(chip.command(0xD1, words({offset, 0x1000})).status, 0);
    EXPECT_EQ(Bytes(chip.flash().begin() + offset, chip.flash().begin() + offset + 0x1000), Bytes(0x1000, 0xFF));
    EXPECT_EQ(chip.command(0x11, stubtest::data_block({1, 2}, 0), 0).status, 1);  // bad checksum refused
    EXPECT_GT(chip.rom_calls, 0u);
    // Pages go out in pieces through the controller: 64 bytes where its W0..W15 carry them
    // in one program (ESP32-S2, S3), 32 on the ESP8266 and ESP32.
    const bool programs_64 = GetParam().family == brennix::StubFamily::ESP32S2 ||
                             GetParam().family == brennix::StubFamily::ESP32S3BETA2;
    // A lower bound, as pieces may be smaller: 24000 bytes need at least 375 programs of 64 or 750
    // of 32.
    EXPECT_GE(chip.page_programs, data.size() / (programs_64 ? 64 : 32));
    RecordProperty("instructions", std::to_string(chip.core().instructions_retired()));
}

INSTANTIATE_TEST_SUITE_P(Families, StubImageOnModel, testing::Values(esp8266(), esp32(), esp32s2(), esp32s3()),
                         [](const auto& info) { return std::string(info.param.name); });

// One byte of the ESP8266 image's code changed into an illegal instruction: the core stops
// with the fault instead of greeting.
TEST(StubImageOnModel, BrokenImageCrashesInsteadOfGreeting) {
    Family f = esp8266();
    const brennix::StubImage& image = brennix::stub_image(f.family);
    xtest::FlatBus bus;
    bus.add(image.text_start & ~0xFFFFu, 0x20000);
    bus.add(image.data_start & ~0xFFFFu, 0x30000, true, false);
    bus.write_bytes(image.text_start, image.text);
    bus.write_bytes(image.data_start, image.data);
    // Written after the image, so it replaces the entry instruction; done earlier, loading the
    // text would restore it.
    bus.write_bytes(image.entry, {0x00, 0x00, 0x00});  // ILL in place of the first instruction
    XtensaCore core(bus, f.config);
    core.reset(image.entry, 0x3FFFFFF0u);
    // A single step is enough: the fault is reported for the entry address and pc stays there, so
    // the bad instruction is not skipped.
    auto st = core.step();
    EXPECT_EQ(st.fault, Fault::IllegalInstruction);
    EXPECT_EQ(st.pc, image.entry);
    EXPECT_EQ(core.pc(), image.entry);
}

}  // namespace
