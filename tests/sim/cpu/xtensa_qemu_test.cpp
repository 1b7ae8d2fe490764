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

// --- Register windows against QEMU -------------------------------------------------
//
// Recursion through three functions that call each other with CALL4, CALL8 and CALL12 in
// turn, deeper than any register file: QEMU raises the window exceptions and runs the
// standard overflow and underflow handlers (placed at its vector base), the model spills
// and reloads by itself. Both must end with the same result and the same registers in
// the outermost frame.

namespace win {

Bytes l32e(unsigned at, unsigned as, int off) { return enc::rrr(0, at, as, static_cast<unsigned>(off + 64) / 4, 9, 0); }
Bytes s32e(unsigned at, unsigned as, int off) { return enc::rrr(0, at, as, static_cast<unsigned>(off + 64) / 4, 9, 4); }
Bytes rfwo() { return enc::rrr(0, 0, 4, 3, 0, 0); }
Bytes rfwu() { return enc::rrr(0, 0, 5, 3, 0, 0); }

// The window vectors, as the instruction set's reference handlers do it.
std::vector<std::pair<uint32_t, Bytes>> vectors() {
    std::vector<std::pair<uint32_t, Bytes>> v;
    Bytes b;
    // Overflow4: a0..a3 below the callee's stack pointer (a5).
    for (int i = 0; i < 4; ++i) emit(b, s32e(static_cast<unsigned>(i), 5, -16 + 4 * i));
    emit(b, rfwo());
    v.push_back({0x00, b});
    b.clear();
    for (int i = 0; i < 4; ++i) emit(b, l32e(static_cast<unsigned>(i), 5, -16 + 4 * i));
    emit(b, rfwu());
    v.push_back({0x40, b});
    // Overflow8: a0..a3 below the callee's sp (a9), a4..a7 below the caller's sp, found in
    // our own base save area.
    b.clear();
    emit(b, s32e(0, 9, -16));
    emit(b, l32e(0, 1, -12));
    emit(b, s32e(1, 9, -12));
    emit(b, s32e(2, 9, -8));
    emit(b, s32e(3, 9, -4));
    for (int i = 4; i < 8; ++i) emit(b, s32e(static_cast<unsigned>(i), 0, -32 + 4 * (i - 4)));
    emit(b, rfwo());
    v.push_back({0x80, b});
    b.clear();
    emit(b, l32e(1, 9, -12));
    emit(b, l32e(0, 9, -16));
    emit(b, l32e(7, 1, -12));
    emit(b, l32e(2, 9, -8));
    emit(b, l32e(4, 7, -32));
    emit(b, l32e(3, 9, -4));
    emit(b, l32e(5, 7, -28));
    emit(b, l32e(6, 7, -24));
    emit(b, l32e(7, 7, -20));
    emit(b, rfwu());
    v.push_back({0xC0, b});
    b.clear();
    emit(b, s32e(0, 13, -16));
    emit(b, l32e(0, 1, -12));
    emit(b, s32e(1, 13, -12));
    emit(b, s32e(2, 13, -8));
    emit(b, s32e(3, 13, -4));
    for (int i = 4; i < 12; ++i) emit(b, s32e(static_cast<unsigned>(i), 0, -48 + 4 * (i - 4)));
    emit(b, rfwo());
    v.push_back({0x100, b});
    b.clear();
    emit(b, l32e(1, 13, -12));
    emit(b, l32e(0, 13, -16));
    emit(b, l32e(11, 1, -12));
    emit(b, l32e(2, 13, -8));
    emit(b, l32e(4, 11, -48));
    emit(b, l32e(8, 11, -32));
    emit(b, l32e(3, 13, -4));
    emit(b, l32e(5, 11, -44));
    emit(b, l32e(6, 11, -40));
    emit(b, l32e(7, 11, -36));
    emit(b, l32e(9, 11, -28));
    emit(b, l32e(10, 11, -24));
    emit(b, l32e(11, 11, -20));
    emit(b, rfwu());
    v.push_back({0x140, b});
    return v;
}

constexpr uint32_t FUNCS = BASE + 0x1000;  // f1, f4... one every 0x100
constexpr uint32_t MAIN = BASE + 0x2000;
constexpr uint32_t STACK = BASE + 0x10000;
constexpr uint32_t DUMP = BASE + 0x11000;

Program build(uint32_t depth, unsigned first) {
    Program p;
    p.image.assign(DUMP + 0x100 - BASE, 0);
    auto put = [&p](uint32_t addr, const Bytes& b) { std::copy(b.begin(), b.end(), p.image.begin() + (addr - BASE)); };
    for (auto& [off, code] : vectors()) put(BASE + off, code);
    auto fn = [](unsigned n) { return FUNCS + 0x100 * n; };
    for (unsigned n = 1; n <= 3; ++n) {
        unsigned m = n % 3 + 1;  // the size of the next call
        unsigned arg = 4 * m + 2, keep = 4 * m - 1;
        uint32_t pc = fn(n);
        Bytes b = enc::entry(1, 48);
        size_t beqz_at = b.size();
        emit(b, Bytes(3, 0));
        emit(b, enc::addi(arg, 2, -1));
        emit(b, enc::rrr(0, 2, 2, keep, 0, 10));     // keep = 5n
        emit(b, enc::rrr(0, 2, keep, keep, 0, 12));  // 4n
        emit(b, enc::rrr(0, 2, keep, keep, 0, 12));  // 3n
        emit(b, enc::call(m, pc + static_cast<uint32_t>(b.size()), fn(m)));
        emit(b, enc::rrr(0, arg, keep, 2, 0, 8));
        emit(b, enc::retw());
        size_t done = b.size();
        emit(b, enc::movi(2, 0));
        emit(b, enc::retw_n());
        uint32_t w = static_cast<uint32_t>(done - beqz_at - 4) << 12 | 2u << 8 | 1u << 4 | 6;
        b[beqz_at] = static_cast<uint8_t>(w), b[beqz_at + 1] = static_cast<uint8_t>(w >> 8);
        b[beqz_at + 2] = static_cast<uint8_t>(w >> 16);
        put(pc, b);
    }
    // main: window state, stack, the outermost save area, then the call and the dump.
    Bytes b;
    uint32_t pc = MAIN;
    auto code = [&](const Bytes& c) {
        emit(b, c);
        pc = MAIN + static_cast<uint32_t>(b.size());
    };
    uint32_t lit = BASE + 0x1F00;
    auto literal = [&](unsigned reg, uint32_t value) {
        put(lit, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)});
        code(enc::l32r(reg, pc, lit));
        lit += 4;
    };
    literal(2, BASE);
    code(enc::wsr(2, 231));  // VECBASE
    code(enc::movi(2, 0));
    code(enc::wsr(2, 72));   // WINDOWBASE
    code(enc::movi(2, 1));
    code(enc::wsr(2, 73));   // WINDOWSTART
    literal(2, 1u << 18 | 1u << 5 | 15);  // PS: WOE, UM, interrupts off
    code(enc::wsr(2, 230));
    code(enc::rrr(0, 0, 0, 2, 0, 0));  // isync
    literal(1, STACK);
    literal(2, STACK + 0x100);  // the outermost frame's caller, for its save area
    code(enc::addi(3, 1, -16));
    code(enc::s32i(2, 3, 4));   // [sp - 12]
    literal(0, 0x1000);
    for (unsigned i = 3; i < 16; ++i) literal(i, 0x1000 + i);
    unsigned arg = 4 * first + 2;
    literal(arg, depth);
    code(enc::call(first, pc, FUNCS + 0x100 * first));
    literal(2, DUMP);
    for (unsigned i = 0; i < 16; ++i)
        if (i != 2) code(enc::s32i(i, 2, 4 * i));
    code(enc::movi(3, 1));
    literal(4, DUMP);
    code(enc::movi(5, 64));
    code(enc::movi(2, 4));
    p.simcalls.push_back(pc);
    code(enc::simcall());
    code(enc::movi(2, 1));
    code(enc::movi(3, 0));
    code(enc::simcall());
    put(MAIN, b);
    return p;
}

}  // namespace win

struct WindowRun {
    uint32_t depth;
    unsigned first;  // CALL4, CALL8 or CALL12 from main
};

class WindowsAgainstQemu : public testing::TestWithParam<WindowRun> {};

TEST_P(WindowsAgainstQemu, DeepMixedCallsEndAlike) {
    auto qemu = xtest::find_program("qemu-system-xtensa");
    if (!qemu) GTEST_SKIP() << "qemu-system-xtensa is not installed (qemu-system-misc)";
    const auto& run = GetParam();
    Program p = win::build(run.depth, run.first);
    xtest::TempDir dir;
    std::string elf = dir.write("win.elf", xtest::make_elf(p.image, BASE, win::MAIN));
    // de212: a windowed core with its vectors relocatable.
    auto out = xtest::run_captured({*qemu, "-M", "lx60-nommu", "-cpu", "de212", "-semihosting", "-display", "none",
                                    "-serial", "null", "-monitor", "none", "-nodefaults", "-singlestep", "-kernel", elf},
                                   60);
    ASSERT_TRUE(out) << "QEMU did not finish";
    ASSERT_EQ(out->size(), 64u) << "QEMU's output: " << out->substr(0, 200);

    xtest::FlatBus bus;
    bus.add(BASE, static_cast<uint32_t>(p.image.size()));
    bus.write_bytes(BASE, p.image);
    XtensaCore core(bus, XtensaConfig::esp32());
    core.reset(win::MAIN, 0);
    sim::cpu::Step st;
    for (int i = 0; i < 2000000 && st.fault == Fault::None; ++i) st = core.step();
    ASSERT_EQ(st.fault, Fault::IllegalInstruction);
    ASSERT_EQ(st.pc, p.simcalls[0]);
    Bytes mine = bus.read_bytes(win::DUMP, 64);
    const unsigned arg = 4 * run.first + 2;
    for (unsigned i = 0; i < 16; ++i) {
        if (i == 2) continue;
        uint32_t want = static_cast<uint8_t>((*out)[4 * i]) | static_cast<uint8_t>((*out)[4 * i + 1]) << 8 |
                        static_cast<uint8_t>((*out)[4 * i + 2]) << 16 |
                        static_cast<uint32_t>(static_cast<uint8_t>((*out)[4 * i + 3])) << 24;
        uint32_t got = mine[4 * i] | mine[4 * i + 1] << 8 | mine[4 * i + 2] << 16 | static_cast<uint32_t>(mine[4 * i + 3]) << 24;
        EXPECT_EQ(got, want) << "a" << i;
        if (i == arg) {
            EXPECT_EQ(got, 3 * run.depth * (run.depth + 1) / 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, WindowsAgainstQemu,
                         testing::Values(WindowRun{5, 1}, WindowRun{30, 1}, WindowRun{31, 2}, WindowRun{32, 3}),
                         [](const auto& info) {
                             return "call" + std::to_string(4 * info.param.first) + "_depth" +
                                    std::to_string(info.param.depth);
                         });
