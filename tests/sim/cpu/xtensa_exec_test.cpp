// The Xtensa model's execution, by tables of instructions with their edge cases, and the
// register windows under calls deeper than the register file.
#include <gtest/gtest.h>

#include <climits>

#include "xtensa_test_support.hpp"

using sim::cpu::Fault;
using sim::cpu::XtensaConfig;
using sim::cpu::XtensaCore;
using xtest::Bytes;
using xtest::emit;
namespace enc = xtest::enc;
namespace xsr = sim::cpu::xsr;
namespace xps = sim::cpu::xps;

namespace {

constexpr uint32_t CODE = 0x40080000u;
constexpr uint32_t DATA = 0x3FFC0000u;
constexpr uint32_t DATA_SIZE = 0x10000u;
// This is 0x3FFCFF00. The 0x100 bytes left above it are mapped memory, so the window tests can
// name STACK_TOP + 0x40 as an outer caller's stack pointer and still have the save area below that
// pointer land inside data RAM.
constexpr uint32_t STACK_TOP = DATA + DATA_SIZE - 0x100;

// One core with its own memory, built afresh for each case so that no register, SAR or memory
// state leaks into the next. The bus must stay declared before the core, because members are
// constructed in declaration order and the core is handed the bus.
struct Machine {
    xtest::FlatBus bus;
    XtensaCore core;
    explicit Machine(const XtensaConfig& config = XtensaConfig::lx106()) : core(bus, config) {
        // FetchOutsideCodeMemoryFaults places instructions at CODE + 0xFFFE and expects the fault
        // at CODE + 0x10000, so this size cannot change without that test.
        bus.add(CODE, 0x10000);
        // Unlike code memory, this area refuses instruction fetches, while loads and stores work.
        // The fetch test depends on that difference.
        bus.add(DATA, DATA_SIZE, true, false);
        core.reset(CODE, STACK_TOP);
    }
    // Writes at CODE, where reset left the pc, and does not move the pc itself. Tests that start
    // elsewhere write through the bus and call set_pc.
    void load(const Bytes& code) { bus.write_bytes(CODE, code); }
    // Runs until a fault; BREAK ends the program.
    sim::cpu::Step run(int limit = 100000) {
        // The limit keeps a program that loops forever from hanging the test. Reaching it records
        // a non-fatal failure and returns a default Step, so the caller still goes on to its own
        // expectations.
        for (int i = 0; i < limit; ++i) {
            auto st = core.step();
            if (st.fault != Fault::None) return st;
        }
        ADD_FAILURE() << "program did not end";
        return {};
    }
};

// RRR-format operations: a2 = op(a3, a4), with SAR preset.
struct AluCase {
    // The result is read from a2. Instructions with a single source use only a3 or only a4, and
    // the unused operand is given as 0.
    const char* what;
    Bytes insn;
    uint32_t a3, a4, sar;
    uint32_t expect;
};

// Takes the two opcode fields first and gives the registers defaults, so rrr(0, 8) is add a2, a3,
// a4. Note that enc::rrr wants t, s, r in the opposite order. NSA and NSAU put their result in t,
// which is why their rows pass 2 last and use r as part of the opcode.
Bytes rrr(unsigned op1, unsigned op2, unsigned r = 2, unsigned s = 3, unsigned t = 4) {
    return enc::rrr(0, t, s, r, op1, op2);
}

// SAR ranges over 0..32, not 0..31, and both ends are covered: SLL shifts left by 32 - SAR, so SAR
// 31 turns 3 into 6 and SAR 0 clears the register. SLLI likewise encodes 32 minus its amount, so t
// = 1 means a shift of 31. EXTUI holds its width less one in op2: shift 30 with op2 = 1 takes two
// bits, giving 3 from 0xC0000000.
TEST(XtensaExec, ArithmeticLogicAndShiftsByTable) {
    const uint32_t MIN = 0x80000000u;
    const std::vector<AluCase> cases = {
        {"add wraps", rrr(0, 8), 0xFFFFFFFFu, 2, 0, 1},
        {"addx2", rrr(0, 9), 3, 1, 0, 7},
        {"addx4", rrr(0, 10), 3, 1, 0, 13},
        {"addx8", rrr(0, 11), 0x20000001u, 1, 0, 9},
        {"sub", rrr(0, 12), 1, 2, 0, 0xFFFFFFFFu},
        {"subx2", rrr(0, 13), 3, 1, 0, 5},
        {"subx4", rrr(0, 14), 3, 13, 0, 0xFFFFFFFFu},
        {"subx8", rrr(0, 15), 1, 9, 0, 0xFFFFFFFFu},
        {"and", rrr(0, 1), 0xF0F0, 0xFF00, 0, 0xF000},
        {"or", rrr(0, 2), 0xF0F0, 0xFF00, 0, 0xFFF0},
        {"xor", rrr(0, 3), 0xF0F0, 0xFF00, 0, 0x0FF0},
        {"neg", rrr(0, 6, 2, 0, 4), 0, 5, 0, 0xFFFFFFFBu},
        {"abs of a negative", rrr(0, 6, 2, 1, 4), 0, 0xFFFFFFFBu, 0, 5},
        {"abs of the most negative stays", rrr(0, 6, 2, 1, 4), 0, MIN, 0, MIN},
        {"mul16u uses the low halves", rrr(1, 12), 0x1FFFF, 0x10002, 0, 0x1FFFE},
        {"mul16s sign-extends the halves", rrr(1, 13), 0xFFFF, 0x0003, 0, 0xFFFFFFFDu},
        {"mull keeps the low word", rrr(2, 8), 0x10001, 0x10001, 0, 0x20001},
        {"srl by sar", rrr(1, 9, 2, 0, 4), 0, 0x80000000u, 31, 1},
        {"srl by 32 clears", rrr(1, 9, 2, 0, 4), 0, 0xFFFFFFFFu, 32, 0},
        {"sra by sar", rrr(1, 11, 2, 0, 4), 0, 0x80000000u, 4, 0xF8000000u},
        {"sra by 32 leaves the sign", rrr(1, 11, 2, 0, 4), 0, 0x80000000u, 32, 0xFFFFFFFFu},
        {"sll shifts by 32 - sar", rrr(1, 10, 2, 3, 0), 0x3, 0, 31, 6},
        {"sll with sar 32 (ssl 0) keeps", rrr(1, 10, 2, 3, 0), 0x12345678u, 0, 32, 0x12345678u},
        {"sll with sar 0 clears", rrr(1, 10, 2, 3, 0), 0x12345678u, 0, 0, 0},
        {"src funnels a3:a4", rrr(1, 8), 0x000000ABu, 0xCD000000u, 24, 0x0000ABCDu},
        {"src by 32 gives a3", rrr(1, 8), 0x11111111u, 0x22222222u, 32, 0x11111111u},
        {"nsa of zero", rrr(0, 4, 14, 3, 2), 0, 0, 0, 31},
        {"nsa of minus one", rrr(0, 4, 14, 3, 2), 0xFFFFFFFFu, 0, 0, 31},
        {"nsa of one", rrr(0, 4, 14, 3, 2), 1, 0, 0, 30},
        {"nsa of a negative", rrr(0, 4, 14, 3, 2), 0xFFFF0000u, 0, 0, 15},
        {"nsau of zero", rrr(0, 4, 15, 3, 2), 0, 0, 0, 32},
        {"nsau of the top bit", rrr(0, 4, 15, 3, 2), MIN, 0, 0, 0},
        {"moveqz moves on zero", rrr(3, 8), 7, 0, 0, 7},
        {"movnez keeps on zero", rrr(3, 9), 7, 0, 0, 0x5A5A5A5Au},
        {"movltz moves on negative", rrr(3, 10), 7, MIN, 0, 7},
        {"movgez keeps on negative", rrr(3, 11), 7, MIN, 0, 0x5A5A5A5Au},
        {"extui bits 30..31", enc::rrr(0, 4, 14, 2, 5, 1), 0, 0xC0000000u, 0, 3},
        {"extui 16 bits at 4", enc::rrr(0, 4, 4, 2, 4, 15), 0, 0x12345678u, 0, 0x4567},
        {"slli 31", enc::rrr(0, 1, 3, 2, 1, 0), 1, 0, 0, MIN},
        {"srai 31", enc::rrr(0, 4, 15, 2, 1, 3), 0, MIN, 0, 0xFFFFFFFFu},
        {"srli 15", enc::rrr(0, 4, 15, 2, 1, 4), 0, MIN, 0, 0x10000},
    };
    for (const auto& c : cases) {
        Machine m;
        Bytes code = c.insn;
        // The BREAK directly after the instruction ends the run, so a Breakpoint fault shows that
        // the instruction under test was accepted and passed.
        emit(code, enc::break_());
        m.load(code);
        // A marker in the destination: conditional moves whose condition fails must leave it
        // untouched, and an instruction that forgets to write its result shows up as this value.
        m.core.set_reg(2, 0x5A5A5A5Au);
        m.core.set_reg(3, c.a3);
        m.core.set_reg(4, c.a4);
        m.core.set_special_register(xsr::SAR, c.sar);
        auto st = m.run();
        EXPECT_EQ(st.fault, Fault::Breakpoint) << c.what;
        EXPECT_EQ(m.core.reg(2), c.expect) << c.what;
    }
}

// Operations of the LX6/LX7 cores only; the lx106 refuses each of them.
TEST(XtensaExec, WindowedCoreArithmeticByTable) {
    const uint32_t MIN = 0x80000000u;
    // SEXT and CLAMPS encode their bit position as t + 7: t = 0 sign-extends from bit 7 or clamps
    // to -128..127, and t = 8 works from bit 15. So 0x1280 with t = 0 keeps only its low byte 0x80
    // and becomes 0xFFFFFF80. The most negative value divided by -1 has no 32-bit quotient; the
    // rows require it to wrap to itself with remainder 0 and not to fault.
    const std::vector<AluCase> cases = {
        {"quou", rrr(2, 12), 0xFFFFFFFFu, 2, 0, 0x7FFFFFFFu},
        {"quos rounds toward zero", rrr(2, 13), static_cast<uint32_t>(-7), 2, 0, static_cast<uint32_t>(-3)},
        {"quos of the most negative by -1", rrr(2, 13), MIN, 0xFFFFFFFFu, 0, MIN},
        {"remu", rrr(2, 14), 17, 5, 0, 2},
        {"rems takes the dividend's sign", rrr(2, 15), static_cast<uint32_t>(-7), 2, 0, static_cast<uint32_t>(-1)},
        {"rems of the most negative by -1", rrr(2, 15), MIN, 0xFFFFFFFFu, 0, 0},
        {"muluh", rrr(2, 10), 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFEu},
        {"mulsh", rrr(2, 11), 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
        {"mulsh negative", rrr(2, 11), MIN, 2, 0, 0xFFFFFFFFu},
        {"min", rrr(3, 4), 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu},
        {"max", rrr(3, 5), 0xFFFFFFFFu, 1, 0, 1},
        {"minu", rrr(3, 6), 0xFFFFFFFFu, 1, 0, 1},
        {"maxu", rrr(3, 7), 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu},
        {"sext from bit 7", rrr(3, 2, 2, 3, 0), 0x1280, 0, 0, 0xFFFFFF80u},
        {"sext from bit 15 positive", rrr(3, 2, 2, 3, 8), 0xFFFF7FFFu, 0, 0, 0x7FFF},
        {"clamps to 8 bits high", rrr(3, 3, 2, 3, 0), 300, 0, 0, 127},
        {"clamps to 8 bits low", rrr(3, 3, 2, 3, 0), static_cast<uint32_t>(-300), 0, 0, static_cast<uint32_t>(-128)},
        {"clamps in range", rrr(3, 3, 2, 3, 8), static_cast<uint32_t>(-5), 0, 0, static_cast<uint32_t>(-5)},
    };
    for (const auto& c : cases) {
        // Each row runs on both configurations with the same bytes, so one table proves both the
        // result on the ESP32 and the refusal on the lx106. SAR is left alone because none of
        // these operations reads it.
        for (bool windowed : {true, false}) {
            Machine m(windowed ? XtensaConfig::esp32() : XtensaConfig::lx106());
            Bytes code = c.insn;
            emit(code, enc::break_());
            m.load(code);
            m.core.set_reg(3, c.a3);
            m.core.set_reg(4, c.a4);
            auto st = m.run();
            if (windowed) {
                EXPECT_EQ(st.fault, Fault::Breakpoint) << c.what;
                EXPECT_EQ(m.core.reg(2), c.expect) << c.what;
            } else {
                EXPECT_EQ(st.fault, Fault::IllegalInstruction) << c.what << " on the lx106";
            }
        }
    }
}

// The divisor a4 is not set, so this relies on registers being zero after reset. Any fault is
// accepted, but its pc must be that of the division: a core that divided and carried on would stop
// at a later address.
TEST(XtensaExec, DivisionByZeroStopsTheCore) {
    Machine m(XtensaConfig::esp32());
    m.load(rrr(2, 12));
    m.core.set_reg(3, 1);
    auto st = m.run();
    EXPECT_NE(st.fault, Fault::None);
    EXPECT_EQ(st.pc, CODE);
}

// Branches: taken ones land on a BREAK at +0x20, fall-through ones on the one after.
struct BranchCase {
    // The pc at which the program stops tells the two outcomes apart, so neither branch direction
    // needs a register to record it.
    const char* what;
    Bytes insn;
    uint32_t a3, a4;
    bool taken;
};

// Branch offsets count from pc + 4, hence 0x20 - 4 = 0x1C to reach CODE + 0x20. The same
// subtraction appears in each encoder and row below.
Bytes rri8_branch(unsigned r, unsigned s = 3, unsigned t = 4) { return enc::rri8(7, t, s, r, 0x20 - 4); }
// m selects the condition, 0 to 3 in the order named. For example bz(0) gives w = 0x1C316, stored
// low byte first as 16 C3 01.
Bytes bz(unsigned m, unsigned s = 3) {  // BEQZ/BNEZ/BLTZ/BGEZ, 12-bit offset
    uint32_t w = (0x20u - 4) << 12 | s << 8 | m << 6 | 1u << 4 | 6;
    return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16)};
}
// r is an index into a constant table, not the constant: n = 2 uses the signed table, where r = 0
// is -1 and r = 10 is 12. n = 3 with m = 2 or 3 selects the unsigned compares, whose table differs
// at the first two entries, 32768 and 65536. bi(2, 0, 0) is 0x1C0326.
Bytes bi(unsigned n, unsigned m, unsigned r, unsigned s = 3) {  // B*I / B*UI with a B4CONST index
    uint32_t w = (0x20u - 4) << 16 | r << 12 | s << 8 | m << 6 | n << 4 | 6;
    return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16)};
}

// Signed and unsigned compares are given the same operand pairs, such as 0xFFFFFFFF against 1, so
// that mixing them up flips the outcome. The narrow branches split their offset: the low bits of t
// hold 1 and r holds 0xC, together 0x1C.
TEST(XtensaExec, BranchesByTable) {
    const uint32_t NEG = 0xFFFFFFFFu, MIN = 0x80000000u;
    const std::vector<BranchCase> cases = {
        {"beq", rri8_branch(1), 5, 5, true},
        {"bne equal", rri8_branch(9), 5, 5, false},
        {"blt signed", rri8_branch(2), NEG, 1, true},
        {"bltu unsigned", rri8_branch(3), NEG, 1, false},
        {"bge signed", rri8_branch(10), 1, NEG, true},
        {"bgeu unsigned", rri8_branch(11), 1, NEG, false},
        {"bnone", rri8_branch(0), 0xF0, 0x0F, true},
        {"bany", rri8_branch(8), 0xF0, 0x0F, false},
        {"ball all set", rri8_branch(4), 0xFF, 0x0F, true},
        {"ball one missing", rri8_branch(4), 0xF7, 0x0F, false},
        {"bnall one missing", rri8_branch(12), 0xF7, 0x0F, true},
        {"bbc bit 31 of a3 (a4 = 63 masks to 31)", rri8_branch(5), 0x7FFFFFFFu, 63, true},
        {"bbs bit 0", rri8_branch(13), 1, 32, true},
        {"bbci bit 4", enc::rri8(7, 4, 3, 6, 0x20 - 4), 0xFFFFFFEFu, 0, true},
        {"bbci bit 20", enc::rri8(7, 4, 3, 7, 0x20 - 4), 0x00100000u, 0, false},
        {"bbsi bit 31", enc::rri8(7, 15, 3, 15, 0x20 - 4), MIN, 0, true},
        {"bbsi bit 15", enc::rri8(7, 15, 3, 14, 0x20 - 4), MIN, 0, false},
        {"beqz", bz(0), 0, 0, true},
        {"bnez", bz(1), 0, 0, false},
        {"bltz", bz(2), MIN, 0, true},
        {"bgez", bz(3), MIN, 0, false},
        {"beqi -1", bi(2, 0, 0), NEG, 0, true},
        {"bnei 256", bi(2, 1, 15), 256, 0, false},
        {"blti 1 with -1", bi(2, 2, 1), NEG, 0, true},
        {"bgei 12 with 12", bi(2, 3, 10), 12, 0, true},
        {"bltui 32768", bi(3, 2, 0), 32767, 0, true},
        {"bltui 65536 with -1", bi(3, 2, 1), NEG, 0, false},
        {"bgeui 2 with -1", bi(3, 3, 2), NEG, 0, true},
        {"beqz.n", enc::rrrn(12, 8 | 1, 3, 0xC), 0, 0, true},   // offset 0x1C + 4
        {"bnez.n", enc::rrrn(12, 12 | 1, 3, 0xC), 0, 0, false},
    };
    for (const auto& c : cases) {
        Machine m;
        Bytes code = c.insn;
        emit(code, enc::break_());
        // Pads with zeros up to the branch target. Three zero bytes are the ILL instruction, so a
        // branch that lands between the two BREAKs ends in an illegal instruction and fails the
        // Breakpoint check.
        code.resize(0x20, 0);
        emit(code, enc::break_());
        m.load(code);
        m.core.set_reg(3, c.a3);
        m.core.set_reg(4, c.a4);
        auto st = m.run();
        EXPECT_EQ(st.fault, Fault::Breakpoint) << c.what;
        // For a branch not taken the expected pc depends on the encoding's size, 3 bytes or 2 for
        // the .n forms, so this also checks how far the core advances.
        EXPECT_EQ(st.pc, c.taken ? CODE + 0x20 : CODE + c.insn.size()) << c.what;
    }
}

// Loads and stores: widths, sign, and the faults of a chip that does not allow unaligned
// accesses or accesses outside its memory.
struct MemCase {
    const char* what;
    Bytes insn;     // base a3, value/target a4
    // The value put in a3. The instruction's own offset is added to it, scaled by the access
    // width: a field of 1 means 2 bytes for a half-word and 4 for a word.
    uint32_t base;
    Fault fault;
    // The data address the core must report in Step::addr, which is separate from the pc of the
    // instruction.
    uint32_t fault_addr;
    uint32_t expect_a4;
};

TEST(XtensaExec, LoadsStoresAndTheirFaultsByTable) {
    const std::vector<MemCase> cases = {
        {"l8ui", enc::rri8(2, 4, 3, 0, 3), DATA, Fault::None, 0, 0x88},
        {"l16ui", enc::rri8(2, 4, 3, 1, 1), DATA, Fault::None, 0, 0x8877},
        {"l16si sign-extends", enc::rri8(2, 4, 3, 9, 1), DATA, Fault::None, 0, 0xFFFF8877u},
        {"l32i", enc::rri8(2, 4, 3, 2, 1), DATA, Fault::None, 0, 0x44332211u},
        {"l32i.n", enc::rrrn(8, 4, 3, 1), DATA, Fault::None, 0, 0x44332211u},
        {"l16ui at an odd address", enc::rri8(2, 4, 3, 1, 0), DATA + 1, Fault::Misaligned, DATA + 1, 0},
        {"l32i at a half-word", enc::rri8(2, 4, 3, 2, 0), DATA + 2, Fault::Misaligned, DATA + 2, 0},
        {"s16i at an odd address", enc::rri8(2, 4, 3, 5, 0), DATA + 3, Fault::Misaligned, DATA + 3, 0},
        {"s32i.n at a half-word", enc::rrrn(9, 4, 3, 0), DATA + 2, Fault::Misaligned, DATA + 2, 0},
        {"l32i outside memory", enc::rri8(2, 4, 3, 2, 0), 0x50000000u, Fault::LoadError, 0x50000000u, 0},
        {"s8i outside memory", enc::rri8(2, 4, 3, 4, 0), 0x50000001u, Fault::StoreError, 0x50000001u, 0},
        {"l8ui just past the end", enc::rri8(2, 4, 3, 0, 0), DATA + DATA_SIZE, Fault::LoadError, DATA + DATA_SIZE, 0},
    };
    for (const auto& c : cases) {
        Machine m;
        m.bus.write_bytes(DATA, {0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44});
        // Overlays bytes 2 and 3, so memory reads 00 00 77 88 11 22 33 44. L16UI with field 1 then
        // reads DATA + 2 and gets 0x8877, and L32I with field 1 reads DATA + 4 and gets
        // 0x44332211.
        m.bus.write_bytes(DATA + 2, {0x77, 0x88});
        Bytes code = c.insn;
        emit(code, enc::break_());
        m.load(code);
        m.core.set_reg(3, c.base);
        // Serves as the value to store and as a marker for loads: after a faulting load a4 must
        // still hold it, so no partial result may be written.
        m.core.set_reg(4, 0xA5A5A5A5u);
        auto st = m.run();
        if (c.fault == Fault::None) {
            // Loads that succeed run on into the BREAK; the rows that must fault stop on the first
            // instruction, which the other arm pins down with pc and a retired count of 0.
            EXPECT_EQ(st.fault, Fault::Breakpoint) << c.what;
            EXPECT_EQ(m.core.reg(4), c.expect_a4) << c.what;
        } else {
            EXPECT_EQ(st.fault, c.fault) << c.what;
            EXPECT_EQ(st.addr, c.fault_addr) << c.what;
            EXPECT_EQ(st.pc, CODE) << c.what;
            EXPECT_EQ(m.core.pc(), CODE) << c.what << ": the faulting instruction is not retired";
            EXPECT_EQ(m.core.reg(4), 0xA5A5A5A5u) << c.what;
            EXPECT_EQ(m.core.instructions_retired(), 0u) << c.what;
        }
    }
}

// The offsets 0, 2, 4 and 8 lay the four stores side by side without overlap, so a store of the
// wrong width would spill into bytes checked for another store.
TEST(XtensaExec, StoresOfEachWidthReachMemory) {
    Machine m;
    Bytes code;
    emit(code, enc::rri8(2, 4, 3, 4, 0));   // s8i a4, a3, 0
    emit(code, enc::rri8(2, 4, 3, 5, 1));   // s16i a4, a3, 2
    emit(code, enc::rri8(2, 4, 3, 6, 1));   // s32i a4, a3, 4
    emit(code, enc::rrrn(9, 4, 3, 2));      // s32i.n a4, a3, 8
    emit(code, enc::break_());
    m.load(code);
    m.core.set_reg(3, DATA);
    m.core.set_reg(4, 0x11223344u);
    EXPECT_EQ(m.run().fault, Fault::Breakpoint);
    // Byte 1 must still be 0: S8I writes only 0x44, the low byte of a4. The rest is 0x11223344 cut
    // to its low half or whole, in little-endian order.
    EXPECT_EQ(m.bus.read_bytes(DATA, 12),
              (Bytes{0x44, 0, 0x44, 0x33, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11}));
}

TEST(XtensaExec, FetchOutsideCodeMemoryFaults) {
    Machine m;
    // Data RAM takes no instruction fetches here; and an instruction straddling the end of
    // code memory needs its second word.
    m.core.set_pc(DATA);
    auto st = m.core.step();
    EXPECT_EQ(st.fault, Fault::FetchError);
    EXPECT_EQ(st.pc, DATA);
    // The low nibble of 0x22 marks a 3-byte instruction, of which only two bytes are mapped. The
    // fault address must be the first unmapped byte, not the address of the instruction.
    m.bus.write_bytes(CODE + 0xFFFE, {0x22, 0xa0});  // movi a2, ... cut off by the end
    m.core.set_pc(CODE + 0xFFFE);
    st = m.core.step();
    EXPECT_EQ(st.fault, Fault::FetchError);
    EXPECT_EQ(st.addr, CODE + 0x10000);
    // The same two bytes now hold a complete 2-byte instruction, so the core must not fault merely
    // because the word after it is unmapped.
    m.bus.write_bytes(CODE + 0xFFFE, {0x0d, 0xf0});  // ret.n fits
    m.core.set_reg(0, CODE);
    EXPECT_EQ(m.core.step().fault, Fault::None);
    EXPECT_EQ(m.core.pc(), CODE);
}

TEST(XtensaExec, LiteralsAndImmediates) {
    Machine m;
    Bytes code;
    // A literal pool before the code, as the compiler places it with text-section literals.
    m.bus.write32(CODE + 0x100, 0xDEADBEEFu);
    // L32R counts from (pc + 3) & ~3, here CODE + 0x108, so the literal is at offset -8. Rounding
    // the pc itself down would give CODE + 0x104 and read the wrong word.
    const uint32_t start = CODE + 0x105;  // odd: L32R aligns pc + 3 down
    emit(code, enc::l32r(2, start, CODE + 0x100));
    emit(code, enc::movi(3, -2048));
    // ADDMI scales its signed byte by 256: 0x80 is -128, so a4 becomes -2048 - 32768 = -34816.
    emit(code, enc::rri8(2, 4, 3, 13, 0x80));  // addmi a4, a3, -32768
    // The 7-bit immediate covers -32..95, not a symmetric range: the encoded 0x60 has its two top
    // bits set and so means -32, while anything from 0 to 0x5F is taken as it stands.
    emit(code, enc::rrrn(12, 6, 5, 0));        // movi.n a5, -32
    // ADDI.N has no use for adding 0, so the field value 0 stands for -1.
    emit(code, enc::rrrn(11, 0, 5, 6));        // addi.n a6, a5, -1
    emit(code, enc::break_());
    // The address must be the one given to enc::l32r above, since the literal's offset was
    // computed from it. load() would put the code at CODE instead.
    m.bus.write_bytes(start, code);
    m.core.set_pc(start);
    EXPECT_EQ(m.run().fault, Fault::Breakpoint);
    EXPECT_EQ(m.core.reg(2), 0xDEADBEEFu);
    EXPECT_EQ(m.core.reg(3), static_cast<uint32_t>(-2048));
    EXPECT_EQ(m.core.reg(4), static_cast<uint32_t>(-2048 - 32768));
    EXPECT_EQ(m.core.reg(5), static_cast<uint32_t>(-32));
    EXPECT_EQ(m.core.reg(6), static_cast<uint32_t>(-33));
}

// SSR and SSL use only the low five bits of a3: 37 becomes 5, giving SAR 5 and 32 - 5 = 27. SSL 0
// yields 32, which needs SAR's sixth bit. The byte forms use the low two bits times 8: SSA8L of 7
// is 24, and SSA8B of 1 is 32 - 8 = 24. SSAI ignores a3 and joins s = 15 with a high bit in t to
// make 31.
TEST(XtensaExec, ShiftAmountSetters) {
    struct Case {
        const char* what;
        Bytes insn;
        uint32_t a3;
        uint32_t sar;
    };
    const std::vector<Case> cases = {
        {"ssr", enc::rrr(0, 0, 3, 0, 0, 4), 37, 5},
        {"ssl", enc::rrr(0, 0, 3, 1, 0, 4), 37, 27},
        {"ssl 0", enc::rrr(0, 0, 3, 1, 0, 4), 0, 32},
        {"ssa8l", enc::rrr(0, 0, 3, 2, 0, 4), 7, 24},
        {"ssa8b", enc::rrr(0, 0, 3, 3, 0, 4), 1, 24},
        {"ssa8b aligned", enc::rrr(0, 0, 3, 3, 0, 4), 4, 32},
        {"ssai 31", enc::rrr(0, 1, 15, 4, 0, 4), 0, 31},
    };
    for (const auto& c : cases) {
        Machine m;
        Bytes code = c.insn;
        emit(code, enc::break_());
        m.load(code);
        m.core.set_reg(3, c.a3);
        EXPECT_EQ(m.run().fault, Fault::Breakpoint) << c.what;
        EXPECT_EQ(m.core.special_register(xsr::SAR), c.sar) << c.what;
    }
}

TEST(XtensaExec, ProcessorStateInstructions) {
    Machine m;
    Bytes code;
    emit(code, enc::rrr(0, 2, 15, 6, 0, 0));  // rsil a2, 15
    emit(code, enc::rrr(0, 0, 0, 2, 0, 0));   // isync
    emit(code, enc::rrr(0, 12, 0, 2, 0, 0));  // memw
    emit(code, enc::rrrn(13, 3, 0, 15));      // nop.n
    emit(code, enc::rrr(0, 0, 3, 7, 0, 0));   // waiti 3
    emit(code, enc::break_());
    m.load(code);
    uint32_t ps_before = m.core.special_register(xsr::PS);
    // Runs RSIL, ISYNC, MEMW and NOP.N one step at a time, so that PS can be examined before WAITI
    // lowers the level again.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.core.step().fault, Fault::None);
    // RSIL hands back PS as it was before raising the level, which is what lets code restore it
    // later.
    EXPECT_EQ(m.core.reg(2), ps_before);
    EXPECT_EQ(m.core.special_register(xsr::PS) & xps::INTLEVEL, 15u);
    auto st = m.core.step();
    // WAITI completes with a flag, not a fault, after setting the interrupt level to its operand.
    // Waiting is left to the caller: the next step simply goes on to the BREAK.
    EXPECT_TRUE(st.waiting);
    EXPECT_EQ(st.fault, Fault::None);
    EXPECT_EQ(m.core.special_register(xsr::PS) & xps::INTLEVEL, 3u);
    st = m.core.step();
    EXPECT_EQ(st.fault, Fault::Breakpoint);
    EXPECT_EQ(m.core.pc(), st.pc);
    // The five instructions before the BREAK count; the BREAK itself does not, and the pc stays on
    // it.
    EXPECT_EQ(m.core.instructions_retired(), 5u);
}

// The loop body adds 1 to a2, so a2 ends as the number of passes. It is not set beforehand, so the
// counts rely on reset leaving it 0.
TEST(XtensaExec, ZeroOverheadLoops) {
    // loop a3, end; addi a2, a2, 1; end: break   -- and LOOPNEZ / LOOPGTZ skipping on 0 / -1.
    struct Case {
        const char* what;
        unsigned r;  // 8 loop, 9 loopnez, 10 loopgtz
        uint32_t count;
        uint32_t expect;
    };
    const std::vector<Case> cases = {
        {"loop 5", 8, 5, 5},     {"loopnez 5", 9, 5, 5}, {"loopnez 0 skips", 9, 0, 0},
        {"loopgtz -1 skips", 10, 0xFFFFFFFFu, 0}, {"loop 1", 8, 1, 1},
    };
    for (const auto& c : cases) {
        // The ESP32-S2 configuration has no loop hardware, so the same bytes must be refused
        // there. The expectation is chosen by config.loops, not by chip name.
        for (auto config : {XtensaConfig::esp32(), XtensaConfig::esp32s2()}) {
            Machine m(config);
            // LEND is CODE + 6: 3 bytes of loop instruction and 3 of ADDI. If the body changes
            // length, the final 2 must change with it.
            Bytes code = enc::rri8(6, 7, 3, c.r, 2);  // LEND = pc + 4 + 2: just after the addi
            emit(code, enc::addi(2, 2, 1));
            emit(code, enc::break_());
            m.load(code);
            m.core.set_reg(3, c.count);
            auto st = m.run();
            if (!config.loops) {
                EXPECT_EQ(st.fault, Fault::IllegalInstruction) << c.what;
                continue;
            }
            EXPECT_EQ(st.fault, Fault::Breakpoint) << c.what;
            EXPECT_EQ(m.core.reg(2), c.expect) << c.what;
        }
    }
}

// --- Register windows ---------------------------------------------------------------

// f(n) = n == 0 ? 0 : 3 * n + f(n - 1), recursing with CALL<4n> and keeping a value in
// the highest register of its frame across the call, so that every register the window
// spills must come back.
Bytes recursive_program(unsigned n, uint32_t base, uint32_t& f_addr) {
    // Builds main followed by f, with n counting window steps of four registers. For CALL8 (n = 2)
    // the argument goes in a10, which is f's a2 after its ENTRY rotates the window, and the kept
    // value in a7. The result comes back by the same register, since f leaves it in its a2.
    Bytes code;
    const unsigned arg = 4 * n + 2;   // the callee's a2 in our window
    const unsigned keep = 4 * n - 1;  // our highest register below the callee's frame
    // main: a(arg) = a2; call f; a2 = a(arg); break
    emit(code, enc::rrr(0, 2, 2, arg, 0, 2));  // mov a(arg), a2
    uint32_t call_at = base + static_cast<uint32_t>(code.size());
    // f's address is known only after main has been laid out and padded, so three bytes are
    // reserved here and overwritten once f_addr is set.
    emit(code, Bytes(3, 0));                   // call, patched below
    emit(code, enc::rrr(0, arg, arg, 2, 0, 2));  // mov a2, a(arg)
    emit(code, enc::break_());
    while (code.size() % 4) code.push_back(0);
    // The padding before this matters: CALLn encodes its target as a word offset, so f must start
    // on a 4-byte boundary. That also requires base to be aligned.
    f_addr = base + static_cast<uint32_t>(code.size());
    Bytes c = enc::call(n, call_at, f_addr);
    std::copy(c.begin(), c.end(), code.begin() + (call_at - base));
    // 48 bytes is what CALL12 needs: 16 for the save area of a0..a3 and 32 for a4..a11. The
    // smaller calls need less but share the frame size.
    emit(code, enc::entry(1, 48));
    size_t beqz_at = code.size();
    emit(code, Bytes(3, 0));                            // beqz a2, done
    emit(code, enc::addi(arg, 2, -1));                  // a(arg) = n - 1
    // With n = 2 in a2, the three instructions give 10, 8 and 6. The 3n sits in the top register
    // that survives the call, so a spill that misses the end of the frame corrupts the sum.
    emit(code, enc::rrr(0, 2, 2, keep, 0, 10));         // a(keep) = 4n... addx4 a(keep), a2, a2 = 5n
    emit(code, enc::rrr(0, 2, keep, keep, 0, 12));      // sub a(keep), a(keep), a2 = 4n
    emit(code, enc::rrr(0, 2, keep, keep, 0, 12));      // = 3n
    // The call is relative to its own address, so this must be taken immediately before the call
    // is emitted, and the program must be loaded at base.
    uint32_t inner = base + static_cast<uint32_t>(code.size());
    emit(code, enc::call(n, inner, f_addr));
    emit(code, enc::rrr(0, arg, keep, 2, 0, 8));        // a2 = a(keep) + a(arg)
    emit(code, enc::retw());
    // Depth 0 ends here, returning by RETW.N, while the other frames return by the 3-byte RETW, so
    // both forms are exercised in one run.
    size_t done = code.size();
    emit(code, enc::movi(2, 0));
    emit(code, enc::retw_n());
    // The BEQZ offset counts from its own address plus 4. The eight 3-byte instructions from BEQZ
    // to RETW put done 24 bytes on, so the field is 20.
    uint32_t w = static_cast<uint32_t>(done - beqz_at - 4) << 12 | 2u << 8 | 0u << 6 | 1u << 4 | 6;
    code[beqz_at] = static_cast<uint8_t>(w), code[beqz_at + 1] = static_cast<uint8_t>(w >> 8),
    code[beqz_at + 2] = static_cast<uint8_t>(w >> 16);
    return code;
}

struct WindowCase {
    unsigned n;  // CALL4, CALL8 or CALL12
    // The argument main passes to f. As f also runs for 0, it is entered depth + 1 times.
    uint32_t depth;
};

class WindowedRecursion : public testing::TestWithParam<WindowCase> {};

// Runs the recursion and then checks that the machine is as it started: the sum, the stack
// pointer, one of main's registers, and a window state with main as the only live frame.
TEST_P(WindowedRecursion, SpillsAndRestoresEveryFrame) {
    const auto& c = GetParam();
    Machine m(XtensaConfig::esp32());
    uint32_t f = 0;
    m.load(recursive_program(c.n, CODE, f));
    // The outermost frame's save area names its caller's stack pointer, as start-up code
    // leaves it.
    m.bus.write32(STACK_TOP - 12, STACK_TOP + 0x40);
    m.core.set_reg(2, c.depth);
    m.core.set_reg(3, 0x33333333u);  // one of main's own registers
    auto st = m.run(1000000);
    ASSERT_EQ(st.fault, Fault::Breakpoint) << "pc 0x" << std::hex << st.pc;
    // The sum of 3n for n = 1..depth: 18 at depth 3 and 2460 at depth 40. One frame restored
    // wrongly changes it.
    EXPECT_EQ(m.core.reg(2), 3 * c.depth * (c.depth + 1) / 2);
    EXPECT_EQ(m.core.reg(1), STACK_TOP);
    EXPECT_EQ(m.core.reg(3), 0x33333333u);
    EXPECT_EQ(m.core.special_register(xsr::WINDOWBASE), 0u);
    EXPECT_EQ(m.core.special_register(xsr::WINDOWSTART), 1u);
    // The register file has 16 window positions, and each level of recursion takes n of them. The
    // parameters lie well to either side of the limit, such as 2 * 2 = 4 and 2 * 40 = 80, so
    // main's and the last frame need no exact count. Shallow runs must store nothing, which proves
    // that windows are spilled only under pressure.
    if (c.depth * c.n > 16) EXPECT_GT(m.bus.stores, 0u) << "deep enough to need the stack";
    else EXPECT_EQ(m.bus.stores, 0u) << "fits in the register file";
}

// Each call size gets one depth that fits the register file and one that overflows it several
// times over.
INSTANTIATE_TEST_SUITE_P(Windows, WindowedRecursion,
                         testing::Values(WindowCase{1, 3}, WindowCase{1, 40}, WindowCase{2, 2}, WindowCase{2, 40},
                                         WindowCase{3, 1}, WindowCase{3, 25}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, hence a form such as call8_depth40.
                             return "call" + std::to_string(4 * info.param.n) + "_depth" +
                                    std::to_string(info.param.depth);
                         });

TEST(XtensaWindows, OverflowAndUnderflowUseTheStandardSaveAreas) {
    // Eight frames of eight registers fill the register file (WINDOWSTART 0x5555); the
    // current one, at window 14, writes its a8, which is the oldest frame's a0 (window 0).
    Machine m(XtensaConfig::esp32());
    // Three nested stack pointers: the frame at window 2, the oldest frame at window 0, and that
    // frame's caller. Spilling the oldest frame needs the other two, because its registers are
    // split between the areas below them.
    const uint32_t main_sp = STACK_TOP, callee_sp = STACK_TOP - 64, caller_sp = STACK_TOP + 0x40;
    // To save a4..a7 the core has to find the caller's stack pointer, which it reads from this
    // word at a1 - 12. Without it those four registers would go to a wrong address.
    m.bus.write32(main_sp - 12, caller_sp);  // the oldest frame's caller's a1, spilled earlier
    // The registers must be filled while WINDOWBASE is still 0. Once it is 14, the same numbers
    // name other physical registers.
    for (unsigned i = 0; i < 8; ++i) m.core.set_reg(i, 0x100 + i);
    m.core.set_reg(1, main_sp);
    // Window 2 begins at physical register 8, so a9 seen from window 0 is that frame's a1.
    m.core.set_reg(9, callee_sp);  // a1 of the frame at window 2
    m.core.set_special_register(xsr::WINDOWBASE, 14);
    m.core.set_special_register(xsr::WINDOWSTART, 0x5555);
    // From window 14, a8 is physical register 14 * 4 + 8 = 64, which wraps to 0. The write must
    // first spill the frame living there.
    Bytes code = enc::movi(8, 5);
    emit(code, enc::break_());
    m.load(code);
    ASSERT_EQ(m.run().fault, Fault::Breakpoint);
    EXPECT_EQ(m.core.reg(8), 5u);
    // Only bit 0 is cleared: one frame is spilled, and the other seven stay live in the register
    // file.
    EXPECT_EQ(m.core.special_register(xsr::WINDOWSTART), 0x5554u);
    // a0..a3 below the callee's stack pointer, a4..a7 below the caller's, 16 bytes down.
    EXPECT_EQ(m.bus.read32(callee_sp - 16), 0x100u);
    EXPECT_EQ(m.bus.read32(callee_sp - 12), main_sp);
    EXPECT_EQ(m.bus.read32(callee_sp - 8), 0x102u);
    EXPECT_EQ(m.bus.read32(callee_sp - 4), 0x103u);
    // These go 32 bytes below the caller's stack pointer, above the 16 bytes that hold that
    // level's a0..a3. For example a5 is stored at caller_sp - 28 and must read 0x105.
    for (unsigned i = 4; i < 8; ++i) EXPECT_EQ(m.bus.read32(caller_sp - 32 + 4 * (i - 4)), 0x100u + i);

    // The frame at window 2 returns to it: RETW finds it spilled and loads it back.
    m.core.set_special_register(xsr::WINDOWBASE, 2);
    // Marks window 2 as the only live frame. With bit 0 clear, RETW has to take the underflow path
    // and load window 0 from the stack.
    m.core.set_special_register(xsr::WINDOWSTART, 1u << 2);
    // The top two bits of a0 carry the window increment, 2 for CALL8, and only 30 bits remain for
    // the address. RETW takes the missing top two from its own pc, so 0x80080040 returns to
    // 0x40080040.
    m.core.set_reg(0, 2u << 30 | ((CODE + 0x40) & 0x3FFFFFFFu));
    m.bus.write_bytes(CODE + 0x10, enc::retw());
    m.bus.write_bytes(CODE + 0x40, enc::break_());
    m.core.set_pc(CODE + 0x10);
    ASSERT_EQ(m.run().fault, Fault::Breakpoint);
    EXPECT_EQ(m.core.special_register(xsr::WINDOWBASE), 0u);
    EXPECT_EQ(m.core.special_register(xsr::WINDOWSTART), 1u);
    // a0 is the telling one: the MOVI above left 5 in that physical register, so reading 0x100
    // proves that the frame really came back from memory.
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(m.core.reg(i), i == 1 ? main_sp : 0x100u + i) << "a" << i;
}

struct MisuseCase {
    const char* what;
    Bytes code;
    uint32_t ps;
    Fault fault;
};

TEST(XtensaWindows, MisuseStopsTheCore) {
    // Starting from the configuration's own reset value means the second row differs in the WOE
    // bit alone.
    const uint32_t ps = XtensaConfig::esp32().reset_ps;
    // MOVI a0, 0x100 leaves the top two bits of a0 zero, an increment no windowed call produces.
    // ENTRY can name only a0..a3 as its stack register, so a5 is refused.
    const std::vector<MisuseCase> cases = {
        {"retw without a window increment in a0", [] { Bytes c = enc::movi(0, 0x100); emit(c, enc::retw()); return c; }(), ps,
         Fault::WindowError},
        {"entry with window overflow off", enc::entry(1, 32), ps & ~xps::WOE, Fault::WindowError},
        {"entry naming a high register", enc::entry(5, 32), ps, Fault::WindowError},
    };
    for (const auto& c : cases) {
        Machine m(XtensaConfig::esp32());
        m.load(c.code);
        m.core.set_special_register(xsr::PS, c.ps);
        auto st = m.run();
        EXPECT_EQ(st.fault, c.fault) << c.what;
    }
}

// --- Calling-convention helpers -----------------------------------------------------

constexpr uint32_t ROUTINE = 0x40001000u;

// ROUTINE lies outside the memory the Machine maps, so nothing is ever fetched there. One step
// performs the call, and the core's helpers then play the routine's part: check the call, read
// arguments, return a value.
TEST(XtensaConvention, Call0RoutineArgumentsAndReturn) {
    Machine m;
    Bytes code = enc::call(0, CODE, ROUTINE);
    emit(code, enc::break_());
    m.load(code);
    for (unsigned i = 2; i < 16; ++i) m.core.set_reg(i, 0x1000 + i);
    EXPECT_EQ(m.core.step().fault, Fault::None);
    ASSERT_EQ(m.core.pc(), ROUTINE);
    // An empty string means the call was acceptable; otherwise the text describes the problem.
    EXPECT_EQ(m.core.check_routine_call(), "");
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(m.core.argument(i), 0x1002u + i);
    EXPECT_EQ(m.core.stack_pointer(), STACK_TOP);
    m.core.return_from_routine(77);
    EXPECT_EQ(m.core.pc(), CODE + 3);
    EXPECT_EQ(m.core.reg(2), 77u);
    EXPECT_EQ(m.core.reg(1), STACK_TOP);
    for (unsigned i = 12; i < 16; ++i) EXPECT_EQ(m.core.reg(i), 0x1000u + i) << "callee-saved a" << i;
    // Registers that a callee may destroy are deliberately overwritten on return, so that calling
    // code which wrongly relies on them fails visibly. a2 is left out because it carries the
    // result.
    for (unsigned i = 3; i < 12; ++i) EXPECT_EQ(m.core.reg(i), XtensaCore::CLOBBERED) << "caller-saved a" << i;
}

struct WindowedCallCase {
    const char* what;
    Bytes call;
    unsigned n;  // window increment in registers: 4, 8, 12
};

// The routine is entered before any ENTRY has run, so the window has not rotated and arguments are
// still in the caller's a(n + 2) upward: a6 after CALLX4, a10 after CALLX8, a14 after CALL12.
TEST(XtensaConvention, WindowedRoutineArgumentsAndReturn) {
    const std::vector<WindowedCallCase> cases = {
        {"callx4", enc::callx(1, 15), 4},
        {"callx8", enc::callx(2, 15), 8},
        {"call12", enc::call(3, CODE, ROUTINE), 12},
    };
    for (const auto& c : cases) {
        Machine m(XtensaConfig::esp32());
        Bytes code = c.call;
        emit(code, enc::break_());
        m.load(code);
        for (unsigned i = 2; i < 15; ++i) m.core.set_reg(i, 0x1000 + i);
        m.core.set_reg(15, ROUTINE);
        // A windowed call puts its return address in a(n), not in a0, so this value must survive
        // the whole round trip.
        m.core.set_reg(0, 0xAAAA);
        EXPECT_EQ(m.core.step().fault, Fault::None) << c.what;
        ASSERT_EQ(m.core.pc(), ROUTINE) << c.what;
        EXPECT_EQ(m.core.check_routine_call(), "") << c.what;
        // The bound stops before a15, which holds the target address: nine arguments are checked
        // for n = 4, five for n = 8 and one for n = 12.
        for (unsigned i = 0; i + c.n + 2 < 15; ++i) EXPECT_EQ(m.core.argument(i), 0x1000u + c.n + 2 + i) << c.what;
        EXPECT_EQ(m.core.stack_pointer(), STACK_TOP) << c.what;
        m.core.return_from_routine(99);
        EXPECT_EQ(m.core.pc(), CODE + 3) << c.what;
        EXPECT_EQ(m.core.reg(c.n + 2), 99u) << c.what;
        EXPECT_EQ(m.core.reg(0), 0xAAAAu) << c.what;
        EXPECT_EQ(m.core.reg(1), STACK_TOP) << c.what;
        // Registers below a(n) belong to the caller alone: a2 and a3 for CALLX4, up to a11 for
        // CALL12.
        for (unsigned i = 2; i < c.n; ++i) EXPECT_EQ(m.core.reg(i), 0x1000u + i) << c.what << " keeps a" << i;
        // The return must look as if the routine had run both ENTRY and RETW, leaving the caller's
        // window current and the only one live.
        EXPECT_EQ(m.core.special_register(xsr::WINDOWBASE), 0u) << c.what;
        EXPECT_EQ(m.core.special_register(xsr::WINDOWSTART), 1u) << c.what;
        EXPECT_EQ(m.core.step().fault, Fault::Breakpoint) << c.what;
    }
}

TEST(XtensaConvention, WindowedRoutineReachedWithoutWindowedCallIsReported) {
    struct Case {
        const char* what;
        Bytes code;
    };
    const std::vector<Case> cases = {
        {"call0", enc::call(0, CODE + 0x100, ROUTINE)},
        {"callx0", enc::callx(0, 15)},
        {"jx", enc::rrr(0, 10, 15, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        Machine m(XtensaConfig::esp32());
        Bytes code;
        // A windowed call just before leaves PS.CALLINC set: it must not count.
        emit(code, enc::callx(1, 14));
        m.load(code);
        // The case's code goes at CODE + 0x100 because the CALL0 row was encoded relative to that
        // address.
        m.bus.write_bytes(CODE + 0x100, c.code);
        m.bus.write_bytes(CODE + 0x200, enc::retw());
        m.core.set_reg(14, CODE + 0x200);
        m.core.set_reg(15, ROUTINE);
        EXPECT_EQ(m.core.step().fault, Fault::None);
        // Moves on by hand before the callee runs, so no ENTRY has used up the increment left by
        // the CALLX4. The check must therefore look at how ROUTINE itself was reached, not at PS
        // alone.
        m.core.set_pc(CODE + 0x100);
        EXPECT_EQ(m.core.step().fault, Fault::None) << c.what;
        ASSERT_EQ(m.core.pc(), ROUTINE) << c.what;
        EXPECT_NE(m.core.check_routine_call(), "") << c.what;
    }
}

}  // namespace
