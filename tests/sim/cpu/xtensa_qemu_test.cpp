// The Xtensa model against QEMU: generated instruction sequences run in both, each block
// starting from registers loaded from a literal pool and ending by storing its registers
// and SAR next to the data it loaded and stored; QEMU hands that memory out through
// semihosting, the model's bus holds it. Skipped where qemu-system-xtensa is missing.
// QEMU runs one instruction per translation block: translating several at a time, QEMU 7.2
// computed another result for one of these sequences than when stepping (where it agrees
// with the model).
#include <gtest/gtest.h>

#include <random>

#include "xtensa_test_support.hpp"

using sim::cpu::Fault;
using sim::cpu::XtensaConfig;
using sim::cpu::XtensaCore;
using xtest::Bytes;
using xtest::emit;
namespace enc = xtest::enc;

namespace {

constexpr uint32_t BASE = 0x60000000u;   // system RAM of QEMU's lx60 board without MMU
constexpr uint32_t LITERALS = BASE;      // 17 words per block
constexpr uint32_t CODE = BASE + 0x1000;
constexpr uint32_t AREAS = BASE + 0x20000;  // per block: 256 bytes of data, the dump at +512
constexpr uint32_t AREA_SIZE = 1024;
constexpr unsigned BLOCKS = 24;
constexpr unsigned LENGTH = 120;            // generated instructions per block

// An instruction of the sequence; branches name how many following entries they skip.
struct Item {
    Bytes bytes;
    int skip = 0;
    bool narrow_branch = false;
};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    uint32_t value() {
        switch (pick(8)) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu;
        case 2: return 0x80000000u;
        case 3: return 0x7FFFFFFFu;
        case 4: return pick(64);
        case 5: return static_cast<uint32_t>(-static_cast<int32_t>(pick(64)));
        default: return static_cast<uint32_t>(rng_());
        }
    }

    std::vector<Item> sequence(unsigned n) {
        std::vector<Item> items;
        for (unsigned i = 0; i < n; ++i) items.push_back(one(n - i - 1));
        return items;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    unsigned dst() {  // any register but a1, which holds the data area
        unsigned r = pick(15);
        return r == 0 ? 0 : r + 1;
    }
    unsigned src() { return pick(16); }

    Item one(unsigned left) {
        Item it;
        switch (pick(12)) {
        case 0: case 1: case 2: {  // three-register operations
            static const unsigned ops[][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 8}, {0, 9}, {0, 10}, {0, 11}, {0, 12},
                                              {0, 13}, {0, 14}, {0, 15}, {1, 8}, {1, 12}, {1, 13}, {2, 8},
                                              {3, 8}, {3, 9}, {3, 10}, {3, 11}};
            auto& op = ops[pick(sizeof ops / sizeof ops[0])];
            it.bytes = enc::rrr(0, src(), src(), dst(), op[0], op[1]);
            break;
        }
        case 3: {  // shifts through SAR, and SAR setters
            switch (pick(9)) {
            case 0: it.bytes = enc::rrr(0, src(), 0, dst(), 1, 9); break;   // srl
            case 1: it.bytes = enc::rrr(0, 0, src(), dst(), 1, 10); break;  // sll
            case 2: it.bytes = enc::rrr(0, src(), 0, dst(), 1, 11); break;  // sra
            case 3: it.bytes = enc::rrr(0, 0, src(), 0, 0, 4); break;       // ssr
            case 4: it.bytes = enc::rrr(0, 0, src(), 1, 0, 4); break;       // ssl
            case 5: it.bytes = enc::rrr(0, 0, src(), 2, 0, 4); break;       // ssa8l
            case 6: it.bytes = enc::rrr(0, 0, src(), 3, 0, 4); break;       // ssa8b
            case 7: {
                unsigned sa = pick(32);
                it.bytes = enc::rrr(0, sa >> 4, sa & 15, 4, 0, 4);  // ssai
                break;
            }
            default: it.bytes = enc::rrr(0, src(), src(), dst(), 1, 8); break;  // src
            }
            break;
        }
        case 4: {  // immediate shifts, extract, neg/abs, nsa/nsau
            switch (pick(7)) {
            case 0: {
                unsigned sa = 1 + pick(31), f = 32 - sa;
                it.bytes = enc::rrr(0, f & 15, src(), dst(), 1, f >> 4);  // slli
                break;
            }
            case 1: {
                unsigned sa = pick(32);
                it.bytes = enc::rrr(0, src(), sa & 15, dst(), 1, 2 | sa >> 4);  // srai
                break;
            }
            case 2: it.bytes = enc::rrr(0, src(), pick(16), dst(), 1, 4); break;  // srli
            case 3: {
                unsigned shift = pick(32), bits = 1 + pick(16);
                it.bytes = enc::rrr(0, src(), shift & 15, dst(), 4 | shift >> 4, bits - 1);  // extui
                break;
            }
            case 4: it.bytes = enc::rrr(0, src(), pick(2), dst(), 0, 6); break;  // neg, abs
            default: it.bytes = enc::rrr(0, dst(), src(), 14 + pick(2), 0, 4); break;  // nsa, nsau
            }
            break;
        }
        case 5: {  // immediates
            switch (pick(6)) {
            case 0: it.bytes = enc::movi(dst(), static_cast<int32_t>(pick(4096)) - 2048); break;
            case 1: it.bytes = enc::addi(dst(), src(), static_cast<int32_t>(pick(256)) - 128); break;
            case 2: it.bytes = enc::rri8(2, dst(), src(), 13, pick(256)); break;  // addmi
            case 3: {
                unsigned v = pick(128);  // movi.n: t holds the top three bits
                it.bytes = enc::rrrn(12, (v >> 4) & 7, dst(), v & 15);
                break;
            }
            case 4: it.bytes = enc::rrrn(11, pick(16), src(), dst()); break;  // addi.n
            default: it.bytes = pick(2) ? enc::rrrn(10, src(), src(), dst()) : enc::rrrn(13, dst(), src(), 0); break;
            }
            break;
        }
        case 6: case 7: {  // loads and stores in the data area (a1)
            unsigned kind = pick(9);
            unsigned word = pick(64);
            switch (kind) {
            case 0: it.bytes = enc::rri8(2, dst(), 1, 0, pick(256)); break;           // l8ui
            case 1: it.bytes = enc::rri8(2, dst(), 1, 1, pick(128)); break;           // l16ui
            case 2: it.bytes = enc::rri8(2, dst(), 1, 9, pick(128)); break;           // l16si
            case 3: it.bytes = enc::rri8(2, dst(), 1, 2, word); break;                // l32i
            case 4: it.bytes = enc::rri8(2, src(), 1, 4, pick(256)); break;           // s8i
            case 5: it.bytes = enc::rri8(2, src(), 1, 5, pick(128)); break;           // s16i
            case 6: it.bytes = enc::rri8(2, src(), 1, 6, word); break;                // s32i
            case 7: it.bytes = enc::rrrn(8, dst(), 1, pick(16)); break;               // l32i.n
            default: it.bytes = enc::rrrn(9, src(), 1, pick(16)); break;              // s32i.n
            }
            break;
        }
        default: {  // forward branches over one to three of the following instructions
            if (left == 0) return one(0);
            it.skip = 1 + static_cast<int>(pick(std::min(3u, left)));
            switch (pick(5)) {
            case 0: it.bytes = enc::rri8(7, src(), src(), pick(16), 0); break;  // RRI8 branches, bbci/bbsi
            case 1: {
                unsigned w = src() << 8 | pick(4) << 6 | 1u << 4 | 6;  // beqz/bnez/bltz/bgez
                it.bytes = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), 0};
                break;
            }
            case 2: it.bytes = enc::rri8(6, pick(4) << 2 | 2, src(), pick(16), 0); break;  // beqi..bgei
            case 3: it.bytes = enc::rri8(6, (2 + pick(2)) << 2 | 3, src(), pick(16), 0); break;  // bltui/bgeui
            default:
                it.bytes = enc::rrrn(12, 8 | pick(2) << 2, src(), 0);  // beqz.n / bnez.n
                it.narrow_branch = true;
                break;
            }
            break;
        }
        }
        return it;
    }

    std::mt19937 rng_;
};

// Lays the items out from `at`, filling in the branch offsets.
Bytes layout(std::vector<Item> items, uint32_t at) {
    std::vector<uint32_t> start(items.size() + 1, at);
    for (size_t i = 0; i < items.size(); ++i) start[i + 1] = start[i] + static_cast<uint32_t>(items[i].bytes.size());
    Bytes out;
    for (size_t i = 0; i < items.size(); ++i) {
        Item& it = items[i];
        if (it.skip) {
            uint32_t offset = start[i + 1 + static_cast<size_t>(it.skip)] - start[i] - 4;
            if (it.narrow_branch) {
                it.bytes[0] = static_cast<uint8_t>((it.bytes[0] & 0xCF) | ((offset >> 4) & 3) << 4);
                it.bytes[1] = static_cast<uint8_t>((it.bytes[1] & 0x0F) | (offset & 15) << 4);
            } else if ((it.bytes[0] & 15) == 6 && ((it.bytes[0] >> 4) & 3) == 1) {
                it.bytes[1] = static_cast<uint8_t>((it.bytes[1] & 0x0F) | (offset & 15) << 4);
                it.bytes[2] = static_cast<uint8_t>(offset >> 4);
            } else {
                it.bytes[2] = static_cast<uint8_t>(offset);
            }
        }
        emit(out, it.bytes);
    }
    return out;
}

struct Program {
    Bytes image;             // from BASE
    std::vector<uint32_t> simcalls;
};

Program build_program(uint32_t seed) {
    Generator gen(seed);
    Program p;
    p.image.assign(AREAS + BLOCKS * AREA_SIZE - BASE, 0);
    auto put = [&p](uint32_t addr, const Bytes& b) { std::copy(b.begin(), b.end(), p.image.begin() + (addr - BASE)); };
    auto put32 = [&put](uint32_t addr, uint32_t v) {
        put(addr, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                   static_cast<uint8_t>(v >> 24)});
    };
    uint32_t pc = CODE;
    auto code = [&](const Bytes& b) {
        put(pc, b);
        pc += static_cast<uint32_t>(b.size());
    };
    for (unsigned k = 0; k < BLOCKS; ++k) {
        uint32_t lit = LITERALS + k * 17 * 4, area = AREAS + k * AREA_SIZE;
        for (unsigned i = 0; i < 16; ++i) put32(lit + 4 * i, i == 1 ? area : gen.value());
        put32(lit + 64, gen.value() & 63);
        for (unsigned i = 0; i < 256; i += 4) put32(area + i, gen.value());
        code(enc::l32r(2, pc, lit + 64));
        code(enc::wsr(2, 3));  // SAR
        for (unsigned i = 0; i < 16; ++i) code(enc::l32r(i, pc, lit + 4 * i));
        Bytes seq = layout(gen.sequence(LENGTH), pc);
        code(seq);
        for (unsigned i = 0; i < 16; ++i) code(enc::s32i(i, 1, 512 + 4 * i));
        code(enc::rsr(2, 3));
        code(enc::s32i(2, 1, 512 + 64));
    }
    // Everything out through semihosting, then exit.
    code(enc::movi(2, 4));  // write(1, AREAS, size)
    code(enc::movi(3, 1));
    uint32_t lit = LITERALS + BLOCKS * 17 * 4;
    put32(lit, AREAS);
    put32(lit + 4, BLOCKS * AREA_SIZE);
    code(enc::l32r(4, pc, lit));
    code(enc::l32r(5, pc, lit + 4));
    p.simcalls.push_back(pc);
    code(enc::simcall());
    code(enc::movi(2, 1));
    code(enc::movi(3, 0));
    p.simcalls.push_back(pc);
    code(enc::simcall());
    return p;
}

class AgainstQemu : public testing::TestWithParam<uint32_t> {};

TEST_P(AgainstQemu, GeneratedSequencesLeaveTheSameRegistersAndMemory) {
    auto qemu = xtest::find_program("qemu-system-xtensa");
    if (!qemu) GTEST_SKIP() << "qemu-system-xtensa is not installed (qemu-system-misc)";
    Program p = build_program(GetParam());

    xtest::TempDir dir;
    std::string elf = dir.write("seq.elf", xtest::make_elf(p.image, BASE, CODE));
    auto out = xtest::run_captured({*qemu, "-M", "lx60-nommu", "-cpu", "lx106", "-semihosting", "-display", "none",
                                    "-serial", "null", "-monitor", "none", "-nodefaults", "-singlestep", "-kernel", elf},
                                   60);
    ASSERT_TRUE(out) << "QEMU did not finish";
    ASSERT_EQ(out->size(), BLOCKS * AREA_SIZE) << "QEMU's output: " << out->substr(0, 200);

    xtest::FlatBus bus;
    bus.add(BASE, static_cast<uint32_t>(p.image.size()));
    bus.write_bytes(BASE, p.image);
    XtensaCore core(bus, XtensaConfig::lx106());
    core.reset(CODE, 0);
    sim::cpu::Step st;
    for (int i = 0; i < 1000000 && st.fault == Fault::None; ++i) st = core.step();
    // SIMCALL belongs to the simulator: the model stops there.
    ASSERT_EQ(st.fault, Fault::IllegalInstruction);
    ASSERT_EQ(st.pc, p.simcalls[0]);
    Bytes mine = bus.read_bytes(AREAS, BLOCKS * AREA_SIZE);
    for (unsigned k = 0; k < BLOCKS; ++k) {
        for (unsigned off = 0; off < 512 + 68; off += 4) {
            if (off == 256) off = 512;
            size_t at = k * AREA_SIZE + off;
            uint32_t want = static_cast<uint8_t>((*out)[at]) | static_cast<uint8_t>((*out)[at + 1]) << 8 |
                            static_cast<uint8_t>((*out)[at + 2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>((*out)[at + 3])) << 24;
            uint32_t got = mine[at] | mine[at + 1] << 8 | mine[at + 2] << 16 | static_cast<uint32_t>(mine[at + 3]) << 24;
            std::string what = off >= 512 ? (off == 512 + 64 ? "SAR" : "a" + std::to_string((off - 512) / 4))
                                           : "data +" + std::to_string(off);
            EXPECT_EQ(got, want) << "block " << k << ", " << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, AgainstQemu, testing::Values(1u, 2u, 3u, 4u));

}  // namespace
