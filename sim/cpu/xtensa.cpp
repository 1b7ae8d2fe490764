/*
 * Emulates an Xtensa core one instruction at a time, either the ESP8266's lx106 or the windowed
 * cores of the ESP32 family, as an XtensaConfig selects. The decoder turns encodings the variant
 * lacks into ILLEGAL, which leaves few variant checks to the executor. step() takes a decoded
 * instruction from a cache or fetches it, spills register-window frames in its way, then executes
 * it; pc_ and the retired count move only on success. Window overflow and underflow run as C++
 * instead of exception vectors. Memory accesses report faults through the Step, and stores drop
 * cached instructions they may have overwritten.
 */
#include "sim/cpu/xtensa.hpp"

#include <bit>

namespace sim::cpu {

// Sets nothing but the reset PS; the optional features and PRID stay at the struct's defaults. WOE
// is left out because this core has no register windows to enable.
XtensaConfig XtensaConfig::lx106() {
    XtensaConfig c;
    c.reset_ps = xps::UM;
    return c;
}

// Base for the other windowed variants, so a feature switched on here also reaches esp32s2() and
// esp32s3() unless they undo it. WOE is set from reset, since ENTRY, RETW and the overflow check
// depend on it.
XtensaConfig XtensaConfig::esp32() {
    XtensaConfig c;
    c.windowed = c.loops = c.div32 = c.mul32_high = c.minmax = c.sext = c.clamps = c.s32c1i = true;
    c.prid = 0xCDCD;  // the PRO CPU
    c.reset_ps = xps::UM | xps::WOE;
    return c;
}

XtensaConfig XtensaConfig::esp32s2() {
    XtensaConfig c = esp32();
    // Makes the decoder reject LOOP, LOOPNEZ and LOOPGTZ, selects the register table without LBEG,
    // LEND and LCOUNT, and turns off the loop-back test at the end of execute().
    c.loops = false;
    c.prid = 0;
    return c;
}

XtensaConfig XtensaConfig::esp32s3() {
    XtensaConfig c = esp32();
    c.prid = 0xCDCD;
    return c;
}

// Expands the SIM_XTENSA_OPS list into strings and indexes them by the enum value, so the enum
// must keep the order of that list. There is no range check: a value outside the list would read
// past the table.
const char* xtensa_op_name(XtensaOp op) {
    static const char* const names[] = {
#define SIM_XTENSA_NAME(op, name) name,
        SIM_XTENSA_OPS(SIM_XTENSA_NAME)
#undef SIM_XTENSA_NAME
    };
    return names[static_cast<unsigned>(op)];
}

namespace {

using Op = XtensaOp;

// Flips the sign bit and subtracts it again, which borrows through the upper bits when it was set.
// For 8 bits, 0xFE ^ 0x80 = 0x7E, minus 0x80 gives -2. The bits above the field must already be
// clear, or they end up in the result.
constexpr int32_t sext(uint32_t value, unsigned bits) {
    uint32_t m = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ m) - m);
}

// Constants that the 4-bit r field of BEQI, BNEI, BLTI and BGEI selects: r = 9 compares with 10,
// not 9. The unsigned table below differs in its first two entries only.
constexpr int32_t B4CONST[16] = {-1, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr int32_t B4CONSTU[16] = {32768, 65536, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 32, 64, 128, 256};

// Which of the r, s, t fields name address registers: for the window check.
enum : uint8_t { FR = 1, FS = 2, FT = 4 };

// Feeds the window check: a field left out here lets an instruction write over registers that
// still belong to an older frame. Fields holding a constant, a condition or a special register
// number must not be listed, or frames would be spilled needlessly. CALL4/8/12 write a register no
// field names, so xtensa_decode adds that one itself.
uint8_t register_fields(Op op) {
    switch (op) {
    case Op::JX: case Op::CALLX0: case Op::CALLX4: case Op::CALLX8: case Op::CALLX12:
    case Op::SSR: case Op::SSL: case Op::SSA8L: case Op::SSA8B: case Op::BEQZ: case Op::BNEZ:
    case Op::BLTZ: case Op::BGEZ: case Op::BEQI: case Op::BNEI: case Op::BLTI: case Op::BGEI:
    case Op::BLTUI: case Op::BGEUI: case Op::LOOP: case Op::LOOPNEZ: case Op::LOOPGTZ:
    case Op::BEQZ_N: case Op::BNEZ_N: case Op::MOVI_N: case Op::ENTRY:
        return FS;
    case Op::MOVSP: case Op::NSA: case Op::NSAU: case Op::L32I_N: case Op::S32I_N: case Op::MOV_N:
    case Op::L8UI: case Op::L16UI: case Op::L32I: case Op::S8I: case Op::S16I: case Op::S32I:
    case Op::L16SI: case Op::L32AI: case Op::ADDI: case Op::ADDMI: case Op::S32C1I: case Op::S32RI:
    case Op::BNONE: case Op::BEQ: case Op::BLT: case Op::BLTU: case Op::BALL: case Op::BBC:
    case Op::BANY: case Op::BNE: case Op::BGE: case Op::BGEU: case Op::BNALL: case Op::BBS:
    case Op::L32E: case Op::S32E: case Op::RER: case Op::WER:
        return FS | FT;
    case Op::RSIL: case Op::XSR: case Op::RSR: case Op::WSR: case Op::L32R: case Op::MOVI:
    case Op::RITLB0: case Op::RITLB1: case Op::RDTLB0: case Op::RDTLB1:
        // RSIL, the special register moves, L32R and MOVI use t alone, because s holds a level,
        // half of a register number or immediate bits. The TLB reads name an address in s and a
        // destination in t.
        return op == Op::RITLB0 || op == Op::RITLB1 || op == Op::RDTLB0 || op == Op::RDTLB1 ? FS | FT : FT;
    case Op::IITLB: case Op::PITLB: case Op::IDTLB: case Op::PDTLB:
        // The probes return a result in t, while the invalidates take just an address in s.
        return op == Op::PITLB || op == Op::PDTLB ? FS | FT : FS;
    case Op::WITLB: case Op::WDTLB:
        return FS | FT;
    case Op::BBCI: case Op::BBSI:
        return FS;
    case Op::AND: case Op::OR: case Op::XOR: case Op::ADD: case Op::ADDX2: case Op::ADDX4:
    case Op::ADDX8: case Op::SUB: case Op::SUBX2: case Op::SUBX4: case Op::SUBX8: case Op::SRC:
    case Op::MUL16U: case Op::MUL16S: case Op::MULL: case Op::MULUH: case Op::MULSH: case Op::QUOU:
    case Op::QUOS: case Op::REMU: case Op::REMS: case Op::MIN: case Op::MAX: case Op::MINU:
    case Op::MAXU: case Op::MOVEQZ: case Op::MOVNEZ: case Op::MOVLTZ: case Op::MOVGEZ:
    case Op::ADD_N:
        return FR | FS | FT;
    case Op::NEG: case Op::ABS: case Op::SRAI: case Op::SRLI: case Op::SRL: case Op::SRA:
    case Op::EXTUI:
        return FR | FT;
    case Op::SLLI: case Op::SLL: case Op::SEXT: case Op::CLAMPS: case Op::ADDI_N:
        return FR | FS;
    default:
        return 0;
    }
}

// Special registers each variant has (RSR/WSR/XSR): one bit per register number.
struct SrSet {
    uint64_t bits[4] = {};
    constexpr void add(unsigned sr) { bits[sr >> 6] |= uint64_t{1} << (sr & 63); }
    constexpr bool has(unsigned sr) const { return (bits[sr >> 6] >> (sr & 63)) & 1; }
};

// Kept apart because some numbers work in one direction only, or mean different registers when
// read and when written. XSR needs both directions on the same register, so it has its own set.
struct SrTables {
    SrSet read, write, exchange;
};

// The lx106's: as its disassembler knows them.
constexpr SrTables lx106_srs() {
    SrTables t;
    for (unsigned sr : {3u, 5u, 96u, 104u, 128u, 144u, 160u, 177u, 178u, 179u, 192u, 194u, 195u,
                        209u, 210u, 211u, 228u, 230u, 231u, 232u, 233u, 234u, 236u, 237u, 238u, 240u}) {
        t.read.add(sr);
        t.write.add(sr);
        t.exchange.add(sr);
    }
    for (unsigned sr : {176u, 208u, 226u, 235u}) t.read.add(sr);           // CONFIGID0/1, INTERRUPT, PRID
    for (unsigned sr : {89u, 176u, 226u, 227u}) t.write.add(sr);           // MMID, CONFIGID0, INTSET, INTCLEAR
    return t;
}

// The LX6/LX7 cores of the ESP32 family (without MAC16, booleans, coprocessors' state).
constexpr SrTables windowed_srs(bool loops, bool atomics) {
    SrTables t;
    // Registers that behave the same in both directions, and so may be exchanged as well.
    auto rw = [&t](unsigned sr) {
        t.read.add(sr);
        t.write.add(sr);
        t.exchange.add(sr);
    };
    for (unsigned sr : {3u, 5u, 72u, 73u, 96u, 97u, 104u, 128u, 129u, 144u, 145u, 160u, 161u, 192u, 224u,
                        228u, 230u, 231u, 232u, 233u, 234u, 236u, 237u, 238u, 240u, 241u, 242u, 244u, 245u,
                        246u, 247u})
        rw(sr);
    for (unsigned sr = 177; sr <= 183; ++sr) rw(sr);  // EPC1..7
    for (unsigned sr = 194; sr <= 199; ++sr) rw(sr);  // EPS2..7
    for (unsigned sr = 209; sr <= 215; ++sr) rw(sr);  // EXCSAVE1..7
    // The zero-overhead loop registers LBEG, LEND and LCOUNT exist only where the loop
    // instructions do.
    if (loops) rw(0), rw(1), rw(2);
    if (atomics) rw(12), rw(99);
    // The same one-way numbers as on the lx106, kept out of the exchange set.
    for (unsigned sr : {176u, 208u, 226u, 235u}) t.read.add(sr);
    for (unsigned sr : {89u, 176u, 226u, 227u}) t.write.add(sr);
    return t;
}

// Built at compile time, so a legality check while decoding is no more than a bit test.
constexpr SrTables LX106_SRS = lx106_srs();
constexpr SrTables LX6_SRS = windowed_srs(true, true);
constexpr SrTables LX7_NOLOOP_SRS = windowed_srs(false, true);

// Chooses by windowing first and loops second. A variant with another mix of features needs its
// own table here, or it would silently get one of these three.
const SrTables& sr_tables(const XtensaConfig& c) {
    if (!c.windowed) return LX106_SRS;
    return c.loops ? LX6_SRS : LX7_NOLOOP_SRS;
}

// Decodes the op0 = 0 formats, narrowing by op1, then op2, then r, and in a few groups t and s.
// Operands needing more than a register field go into imm in the form execute() uses. An encoding
// that is reserved, or that the variant lacks, gives ILLEGAL; imm may already be set then, which
// does no harm because ILLEGAL ignores it.
Op decode_qrst(uint32_t w, const XtensaConfig& c, int32_t& imm) {
    unsigned t = (w >> 4) & 15, s = (w >> 8) & 15, r = (w >> 12) & 15, op1 = (w >> 16) & 15,
             op2 = (w >> 20) & 15;
    switch (op1) {
    case 0:  // RST0
        switch (op2) {
        case 0:  // ST0
            switch (r) {
            case 0: {  // SNM0
                // In this group t is not a register: its upper two bits pick the kind of jump and
                // its lower two the variant, which for calls is the window increment.
                unsigned m = t >> 2, n = t & 3;
                if (m == 0) return n == 0 && s == 0 ? Op::ILL : Op::ILLEGAL;
                if (m == 2) {
                    if (n == 0) return Op::RET;
                    if (n == 1) return c.windowed ? Op::RETW : Op::ILLEGAL;
                    if (n == 2) return Op::JX;
                    return Op::ILLEGAL;
                }
                if (m == 3) {
                    if (n == 0) return Op::CALLX0;
                    if (!c.windowed) return Op::ILLEGAL;
                    return n == 1 ? Op::CALLX4 : n == 2 ? Op::CALLX8 : Op::CALLX12;
                }
                return Op::ILLEGAL;
            }
            case 1:
                return c.windowed ? Op::MOVSP : Op::ILLEGAL;
            case 2:  // SYNC
                if (s != 0) return Op::ILLEGAL;
                switch (t) {
                case 0: return Op::ISYNC;
                case 1: return Op::RSYNC;
                case 2: return Op::ESYNC;
                case 3: return Op::DSYNC;
                case 8: return Op::EXCW;
                case 12: return Op::MEMW;
                case 13: return Op::EXTW;
                case 15: return Op::NOP;
                default: return Op::ILLEGAL;
                }
            case 3:  // RFEI
                if (t == 0) {
                    switch (s) {
                    case 0: return Op::RFE;
                    case 1: return c.windowed ? Op::RFUE : Op::ILLEGAL;
                    case 2: return Op::RFDE;
                    case 4: return c.windowed ? Op::RFWO : Op::ILLEGAL;
                    case 5: return c.windowed ? Op::RFWU : Op::ILLEGAL;
                    default: return Op::ILLEGAL;
                    }
                }
                if (t == 1) return Op::RFI;
                return Op::ILLEGAL;
            case 4:
                imm = static_cast<int32_t>(s << 4 | t);
                return Op::BREAK;
            case 5:
                if (t != 0) return Op::ILLEGAL;
                return s == 0 ? Op::SYSCALL : s == 1 ? Op::SIMCALL : Op::ILLEGAL;
            case 6:
                return Op::RSIL;
            case 7:
                return t == 0 ? Op::WAITI : Op::ILLEGAL;
            default:
                return Op::ILLEGAL;
            }
        case 1: return Op::AND;
        case 2: return Op::OR;
        case 3: return Op::XOR;
        case 4:  // ST1
            switch (r) {
            case 0: return t == 0 ? Op::SSR : Op::ILLEGAL;
            case 1: return t == 0 ? Op::SSL : Op::ILLEGAL;
            case 2: return t == 0 ? Op::SSA8L : Op::ILLEGAL;
            case 3: return t == 0 ? Op::SSA8B : Op::ILLEGAL;
            case 4:
                if ((t & 14) != 0) return Op::ILLEGAL;
                // The fifth bit of the shift amount sits in the lowest bit of t, giving 0..31. The
                // check above rejects encodings with the other t bits set.
                imm = static_cast<int32_t>(s | (t & 1) << 4);
                return Op::SSAI;
            case 6: return Op::RER;
            case 7: return Op::WER;
            case 8:
                if (!c.windowed || s != 0) return Op::ILLEGAL;
                // A signed count of register groups, -8..7; the 4-bit field 15 means one group
                // back.
                imm = sext(t, 4);
                return Op::ROTW;
            case 14: return Op::NSA;
            case 15: return Op::NSAU;
            default: return Op::ILLEGAL;
            }
        case 5:  // TLB
            switch (r) {
            case 3: return Op::RITLB0;
            case 4: return t == 0 ? Op::IITLB : Op::ILLEGAL;
            case 5: return Op::PITLB;
            case 6: return Op::WITLB;
            case 7: return Op::RITLB1;
            case 11: return Op::RDTLB0;
            case 12: return t == 0 ? Op::IDTLB : Op::ILLEGAL;
            case 13: return Op::PDTLB;
            case 14: return Op::WDTLB;
            case 15: return Op::RDTLB1;
            default: return Op::ILLEGAL;
            }
        case 6:
            if (s == 0) return Op::NEG;
            if (s == 1) return Op::ABS;
            return Op::ILLEGAL;
        case 8: return Op::ADD;
        case 9: return Op::ADDX2;
        case 10: return Op::ADDX4;
        case 11: return Op::ADDX8;
        case 12: return Op::SUB;
        case 13: return Op::SUBX2;
        case 14: return Op::SUBX4;
        case 15: return Op::SUBX8;
        default: return Op::ILLEGAL;
        }
    case 1:  // RST1
        switch (op2) {
        case 0: case 1:
            // The encoding holds 32 minus the shift. A shift by 4 is stored as 28, so op2's low
            // bit is 1 and t is 12, and 32 - 28 gives 4 again. The final mask turns a stored 0
            // into a shift of 0 rather than 32, which C++ leaves undefined for a 32-bit value.
            imm = static_cast<int32_t>((32 - ((op2 & 1) << 4 | t)) & 31);
            return Op::SLLI;
        case 2: case 3:
            // The shift's top bit is the low bit of op2, which is why two op2 values lead here.
            imm = static_cast<int32_t>((op2 & 1) << 4 | s);
            return Op::SRAI;
        case 4:
            // Reaches shifts of 0..15 only, as there is no fifth bit; EXTUI covers the larger
            // ones.
            imm = static_cast<int32_t>(s);
            return Op::SRLI;
        case 6:
            imm = static_cast<int32_t>(r << 4 | s);
            // Checking the register number at decode time means execute() can call read_sr and
            // write_sr without asking whether the register exists. RSR and WSR below do the same
            // against their own sets.
            return sr_tables(c).exchange.has(r << 4 | s) ? Op::XSR : Op::ILLEGAL;
        case 8: return Op::SRC;
        case 9: return s == 0 ? Op::SRL : Op::ILLEGAL;
        case 10: return t == 0 ? Op::SLL : Op::ILLEGAL;
        case 11: return s == 0 ? Op::SRA : Op::ILLEGAL;
        case 12: return Op::MUL16U;
        case 13: return Op::MUL16S;
        case 15:  // IMP
            if (r == 14 && t == 0) return Op::RFDO;
            if (r == 14 && t == 1) return Op::RFDD;
            return Op::ILLEGAL;
        default: return Op::ILLEGAL;
        }
    case 2:  // RST2
        switch (op2) {
        case 8: return Op::MULL;
        case 10: return c.mul32_high ? Op::MULUH : Op::ILLEGAL;
        case 11: return c.mul32_high ? Op::MULSH : Op::ILLEGAL;
        case 12: return c.div32 ? Op::QUOU : Op::ILLEGAL;
        case 13: return c.div32 ? Op::QUOS : Op::ILLEGAL;
        case 14: return c.div32 ? Op::REMU : Op::ILLEGAL;
        case 15: return c.div32 ? Op::REMS : Op::ILLEGAL;
        default: return Op::ILLEGAL;
        }
    case 3:  // RST3
        switch (op2) {
        case 0:
            imm = static_cast<int32_t>(r << 4 | s);
            return sr_tables(c).read.has(r << 4 | s) ? Op::RSR : Op::ILLEGAL;
        case 1:
            imm = static_cast<int32_t>(r << 4 | s);
            return sr_tables(c).write.has(r << 4 | s) ? Op::WSR : Op::ILLEGAL;
        case 2:
            // Position of the sign bit, 7..22. CLAMPS below uses the same encoding for its limit.
            imm = static_cast<int32_t>(t + 7);
            return c.sext ? Op::SEXT : Op::ILLEGAL;
        case 3:
            imm = static_cast<int32_t>(t + 7);
            return c.clamps ? Op::CLAMPS : Op::ILLEGAL;
        case 4: return c.minmax ? Op::MIN : Op::ILLEGAL;
        case 5: return c.minmax ? Op::MAX : Op::ILLEGAL;
        case 6: return c.minmax ? Op::MINU : Op::ILLEGAL;
        case 7: return c.minmax ? Op::MAXU : Op::ILLEGAL;
        case 8: return Op::MOVEQZ;
        case 9: return Op::MOVNEZ;
        case 10: return Op::MOVLTZ;
        case 11: return Op::MOVGEZ;
        default: return Op::ILLEGAL;
        }
    case 4: case 5:
        // Packs two operands in one imm. With op1 = 5, s = 2 and op2 = 7 the shift is 18 and the
        // width 8, stored as 0x812. The width runs from 1 to 16, so the mask built from it in
        // execute() cannot overflow.
        imm = static_cast<int32_t>(((op1 & 1) << 4 | s) | (op2 + 1) << 8);  // shift, mask width
        return Op::EXTUI;
    case 9:  // LSC4
        if (!c.windowed) return Op::ILLEGAL;
        // Offsets -64..-4 in steps of four, r = 15 giving -4: the save areas lie below a stack
        // pointer.
        imm = static_cast<int32_t>(r << 2) - 64;
        if (op2 == 0) return Op::L32E;
        if (op2 == 4) return Op::S32E;
        return Op::ILLEGAL;
    default:
        return Op::ILLEGAL;
    }
}

// Decodes loads, stores and immediates with an 8-bit constant. Offsets are unsigned and scaled by
// the access size, so L16UI reaches 510 and L32I 1020 bytes. An aligned base therefore gives an
// aligned address.
Op decode_lsai(uint32_t w, const XtensaConfig& c, int32_t& imm) {
    unsigned t = (w >> 4) & 15, s = (w >> 8) & 15, r = (w >> 12) & 15, imm8 = (w >> 16) & 255;
    (void)t;
    switch (r) {
    case 0: imm = static_cast<int32_t>(imm8); return Op::L8UI;
    case 1: imm = static_cast<int32_t>(imm8 << 1); return Op::L16UI;
    case 2: imm = static_cast<int32_t>(imm8 << 2); return Op::L32I;
    case 4: imm = static_cast<int32_t>(imm8); return Op::S8I;
    case 5: imm = static_cast<int32_t>(imm8 << 1); return Op::S16I;
    case 6: imm = static_cast<int32_t>(imm8 << 2); return Op::S32I;
    case 9: imm = static_cast<int32_t>(imm8 << 1); return Op::L16SI;
    // No source register here: s supplies the upper four bits of a 12-bit signed constant,
    // -2048..2047.
    case 10: imm = sext(s << 8 | imm8, 12); return Op::MOVI;
    case 11: imm = static_cast<int32_t>(imm8 << 2); return c.s32c1i ? Op::L32AI : Op::ILLEGAL;
    case 12: imm = sext(imm8, 8); return Op::ADDI;
    // Adds multiples of 256, from -32768 to 32512, to extend the reach of the 8-bit offsets.
    case 13: imm = sext(imm8, 8) * 256; return Op::ADDMI;
    case 14: imm = static_cast<int32_t>(imm8 << 2); return c.s32c1i ? Op::S32C1I : Op::ILLEGAL;
    case 15: imm = static_cast<int32_t>(imm8 << 2); return c.s32c1i ? Op::S32RI : Op::ILLEGAL;
    default: return Op::ILLEGAL;
    }
}

// Splits by n into the jump, compare-with-zero, compare-with-constant and mixed groups, with 18,
// 12 and 8 offset bits in the first three. The architecture counts these offsets from pc + 4; the
// 4 is folded into imm here, so execute() simply adds imm to the instruction's own address.
Op decode_si(uint32_t w, const XtensaConfig& c, int32_t& imm) {
    unsigned n = (w >> 4) & 3, m = (w >> 6) & 3, r = (w >> 12) & 15, s = (w >> 8) & 15;
    (void)s;
    switch (n) {
    case 0:
        imm = sext(w >> 6, 18) + 4;
        return Op::J;
    case 1:
        imm = sext(w >> 12, 12) + 4;
        return m == 0 ? Op::BEQZ : m == 1 ? Op::BNEZ : m == 2 ? Op::BLTZ : Op::BGEZ;
    case 2:
        imm = sext(w >> 16, 8) + 4;
        return m == 0 ? Op::BEQI : m == 1 ? Op::BNEI : m == 2 ? Op::BLTI : Op::BGEI;
    default:
        switch (m) {
        case 0:
            // Frame size in units of 8 bytes, up to 4095 * 8 = 32760, and unsigned: ENTRY
            // subtracts it from the stack pointer.
            imm = static_cast<int32_t>((w >> 12) << 3);
            return c.windowed ? Op::ENTRY : Op::ILLEGAL;
        case 1:
            // Unsigned, unlike the branch offsets around it, since a loop's end lies after its
            // start.
            imm = static_cast<int32_t>((w >> 16) & 255) + 4;
            if (!c.loops) return Op::ILLEGAL;
            return r == 8 ? Op::LOOP : r == 9 ? Op::LOOPNEZ : r == 10 ? Op::LOOPGTZ : Op::ILLEGAL;
        case 2:
            imm = sext(w >> 16, 8) + 4;
            return Op::BLTUI;
        default:
            imm = sext(w >> 16, 8) + 4;
            return Op::BGEUI;
        }
    }
}

Op decode_b(uint32_t w, int32_t& imm) {
    unsigned r = (w >> 12) & 15;
    imm = sext(w >> 16, 8) + 4;
    // Indexed by r. BBCI and BBSI take two entries apiece because the low bit of r is the top bit
    // of the bit number: r = 7 with t = 3 tests bit 19.
    static constexpr Op ops[16] = {Op::BNONE, Op::BEQ, Op::BLT,  Op::BLTU, Op::BALL,  Op::BBC,
                                   Op::BBCI,  Op::BBCI, Op::BANY, Op::BNE,  Op::BGE,   Op::BGEU,
                                   Op::BNALL, Op::BBS, Op::BBSI, Op::BBSI};
    return ops[r];
}

}  // namespace

// Decodes from the low 24 bits of `w`; for a two-byte instruction the third byte may hold
// anything. The result depends on nothing but the word and the config, which is what allows it to
// be cached by address.
XtensaInsn xtensa_decode(uint32_t w, const XtensaConfig& c) {
    XtensaInsn d;
    // The helpers sign-extend with shifts such as w >> 6 and rely on nothing being set above bit
    // 23.
    w &= 0xFFFFFF;
    unsigned op0 = w & 15;
    d.t = (w >> 4) & 15;
    d.s = (w >> 8) & 15;
    d.r = (w >> 12) & 15;
    int32_t imm = 0;
    Op op = Op::ILLEGAL;
    if (op0 >= 8) {
        // Must agree with the length rule in fetch_insn, which decides how many bytes are read
        // before this runs. The values 14 and 15 keep op at ILLEGAL.
        d.length = op0 >= 14 ? 3 : 2;
        switch (op0) {
        case 8: op = Op::L32I_N; imm = d.r << 2; break;
        case 9: op = Op::S32I_N; imm = d.r << 2; break;
        case 10: op = Op::ADD_N; break;
        // Adding 0 would be useless, so t = 0 encodes -1 and the range becomes -1 and 1..15.
        case 11: op = Op::ADDI_N; imm = d.t == 0 ? -1 : d.t; break;
        case 12:
            if ((d.t & 8) == 0) {
                unsigned v = (d.t & 7) << 4 | d.r;
                // A lopsided 7-bit range, -32..95: values with both top bits set are negative.
                // 0x5F stays 95, while 0x60 becomes 96 - 128 = -32.
                imm = (v & 0x60) == 0x60 ? static_cast<int32_t>(v) - 128 : static_cast<int32_t>(v);
                op = Op::MOVI_N;
            } else {
                // Six unsigned bits, so the narrow branches go forward only, to pc + 4..pc + 67.
                imm = static_cast<int32_t>((d.t & 3) << 4 | d.r) + 4;
                op = (d.t & 4) ? Op::BNEZ_N : Op::BEQZ_N;
            }
            break;
        case 13:
            if (d.r == 0) {
                op = Op::MOV_N;
            } else if (d.r == 15) {
                switch (d.t) {
                case 0: op = Op::RET_N; break;
                case 1: op = c.windowed ? Op::RETW_N : Op::ILLEGAL; break;
                case 2: op = Op::BREAK_N; imm = d.s; break;
                case 3: op = d.s == 0 ? Op::NOP_N : Op::ILLEGAL; break;
                case 6: op = d.s == 0 ? Op::ILL_N : Op::ILLEGAL; break;
                default: break;
                }
            }
            break;
        default: break;
        }
    } else {
        d.length = 3;
        switch (op0) {
        case 0: op = decode_qrst(w, c, imm); break;
        // The 16-bit field is extended with ones, not by its sign: literals lie at negative
        // offsets, from -4 for 0xFFFF down to -262144 for 0.
        case 1: op = Op::L32R; imm = static_cast<int32_t>(((w >> 8) & 0xFFFF) | 0xFFFF0000u) * 4; break;
        case 2: op = decode_lsai(w, c, imm); break;
        case 5:
            // Calls count words from the aligned address of the instruction. With a field of 0 at
            // pc 0x40000002 the target is 0x40000004, as execute() clears the low pc bits before
            // adding imm.
            imm = sext(w >> 6, 18) * 4 + 4;
            op = (w >> 4 & 3) == 0 ? Op::CALL0 : !c.windowed ? Op::ILLEGAL
               : (w >> 4 & 3) == 1 ? Op::CALL4 : (w >> 4 & 3) == 2 ? Op::CALL8 : Op::CALL12;
            break;
        case 6: op = decode_si(w, c, imm); break;
        case 7: op = decode_b(w, imm); break;
        default: break;
        }
    }
    d.op = op;
    d.imm = imm;
    uint8_t fields = register_fields(op);
    // Finds the highest group of four registers the instruction touches: ADD with a9 and a3 gives
    // 2. Group 0 needs no check because a0..a3 belong to the running frame.
    unsigned group = 0;
    if (fields & FR) group = d.r >> 2;
    if ((fields & FS) && (d.s >> 2) > group) group = d.s >> 2;
    if ((fields & FT) && (d.t >> 2) > group) group = d.t >> 2;
    switch (op) {  // registers the encoding names implicitly
    // The return address goes to a4, a8 or a12, so that group must be free even when the named
    // register is lower.
    case Op::CALL4: case Op::CALLX4: group = group > 1 ? group : 1; break;
    case Op::CALL8: case Op::CALLX8: group = group > 2 ? group : 2; break;
    case Op::CALL12: case Op::CALLX12: group = 3; break;
    default: break;
    }
    d.wgroup = static_cast<uint8_t>(group);
    return d;
}

}  // namespace sim::cpu

namespace sim::cpu {

XtensaCore::XtensaCore(Bus& bus, const XtensaConfig& config)
    : bus_(bus), config_(config), cache_(new CacheEntry[CACHE_SIZE]) {
    // reset() walks the cache entries, so the cache has to be allocated by now.
    reset(0, 0);
}

// Gives a state in which execution can start at `entry` with a1 = `sp`. Memory is left alone.
// Cached instructions are dropped too, since the code may have been replaced since they were
// decoded.
void XtensaCore::reset(uint32_t entry, uint32_t sp) {
    ar_.fill(0);
    sregs_.fill(0);
    pc_ = entry;
    ps_ = config_.reset_ps;
    sar_ = 0;
    // Comes before the write to a(1), because a() goes through the current window. WINDOWSTART = 1
    // then marks frame 0 as the one live frame, matching the base.
    set_windowbase(0);
    windowstart_ = 1;
    lbeg_ = lend_ = lcount_ = 0;
    litbase_ = 0;
    ccount_offset_ = 0;
    retired_ = 0;
    arrived_by_call_ = arrived_by_windowed_call_ = false;
    a(1) = sp;
    flush_decode_cache();
}

void XtensaCore::flush_decode_cache() {
    for (unsigned i = 0; i < CACHE_SIZE; ++i) cache_[i].valid = false;
    // An empty range, lowest above highest, so no store matches it until an instruction is cached
    // again. Entries are only marked invalid, not erased: the instruction being executed is a
    // reference into this array and must stay readable when its own store flushes it.
    cached_lo_ = UINT32_MAX;
    cached_hi_ = 0;
}

// For use at a routine's first instruction, before ENTRY has rotated the window. The arguments are
// then still in the caller's view: after CALL8, argument 0 is a10, which becomes a2 after ENTRY.
// Only register arguments can be had: a CALL12 leaves room for two, a14 and a15.
uint32_t XtensaCore::argument(unsigned i) const {
    unsigned first = config_.windowed ? 2 + 4 * callinc() : 2;
    return a(first + i);
}

// Ends a routine that is carried out outside the emulated code, as if it had run and returned. It
// expects the state right after the call: ENTRY has not rotated the window, so none has to be
// rotated back. The registers a callee may change are overwritten, so code relying on them shows
// up.
void XtensaCore::return_from_routine(uint32_t value) {
    if (config_.windowed) {
        // As the routine's RETW would: back to the caller's window, the result in the
        // callee's a2, the callee's other registers as the routine left them.
        unsigned n = 4 * callinc();
        uint32_t ret = a(n);
        if (n != 0)
            for (unsigned i = n + 1; i < 16; ++i) a(i) = CLOBBERED;
        // Must follow the clobbering loop, which covers this register as well.
        a(n + 2) = value;
        // The top two bits of a windowed return address carry the call increment, so the address
        // region comes from the current pc instead.
        pc_ = (pc_ & 0xC0000000u) | (ret & 0x3FFFFFFFu);
    } else {
        // call0: a2..a11 are the caller's to save; a12..a15 and a0/a1 survive.
        for (unsigned i = 3; i < 12; ++i) a(i) = CLOBBERED;
        a(2) = value;
        pc_ = a(0);
    }
    arrived_by_call_ = arrived_by_windowed_call_ = false;
}

// Tells whether the instruction just executed was a proper windowed call; an empty string means it
// was, or that the core has no windows. After CALL8, PS.CALLINC is 2 and the top two bits of a8
// must be 2 as well. It has to run before another instruction executes, as that resets the arrival
// flags.
std::string XtensaCore::check_routine_call() const {
    if (!config_.windowed) return {};
    if (!arrived_by_windowed_call_)
        return arrived_by_call_ ? "windowed routine reached by CALL0/CALLX0 (PS.CALLINC = 0)"
                                : "windowed routine reached without a call (PS.CALLINC = 0)";
    if ((a(4 * callinc()) >> 30) != callinc()) return "return address does not carry the window increment";
    return {};
}

bool XtensaCore::sr_exists(unsigned sr, bool write) const {
    const SrTables& t = sr_tables(config_);
    return write ? t.write.has(sr) : t.read.has(sr);
}

// Returns true for any number; whether the variant has the register is decided at decode time or
// through sr_exists. Registers with no effect in this model fall to the default and read back what
// was last written, 0 after reset.
bool XtensaCore::read_sr(unsigned sr, uint32_t& value) const {
    switch (sr) {
    case xsr::LBEG: value = lbeg_; return true;
    case xsr::LEND: value = lend_; return true;
    case xsr::LCOUNT: value = lcount_; return true;
    case xsr::SAR: value = sar_; return true;
    case xsr::LITBASE: value = litbase_; return true;
    case xsr::WINDOWBASE: value = windowbase_; return true;
    case xsr::WINDOWSTART: value = windowstart_; return true;
    case xsr::PS: value = ps_; return true;
    // Counts one cycle per retired instruction, wrapping at 32 bits.
    case xsr::CCOUNT: value = static_cast<uint32_t>(retired_) + ccount_offset_; return true;
    case xsr::PRID: value = config_.prid; return true;
    case xsr::INTERRUPT: value = 0; return true;  // nothing pending: no interrupt sources
    default: value = sregs_[sr & 255]; return true;
    }
}

// Keeps the ranges other code relies on, such as 6 bits of SAR and 16 of WINDOWSTART, on which the
// wraparound trick in step() depends.
bool XtensaCore::write_sr(unsigned sr, uint32_t value) {
    switch (sr) {
    case xsr::LBEG: lbeg_ = value; return true;
    case xsr::LEND: lend_ = value; return true;
    case xsr::LCOUNT: lcount_ = value; return true;
    case xsr::SAR: sar_ = value & 63; return true;
    // Keeps the 4 KB-aligned base and bit 0, which L32R tests to choose LITBASE over pc-relative
    // addressing.
    case xsr::LITBASE: litbase_ = value & 0xFFFFF001u; return true;
    case xsr::WINDOWBASE: set_windowbase(value); return true;
    case xsr::WINDOWSTART: windowstart_ = value & 0xFFFF; return true;
    // The windowed mask also keeps WOE, CALLINC and the old window base; the lx106 has just the
    // low eight bits.
    case xsr::PS: ps_ = value & (config_.windowed ? 0x70FFFu : 0xFFu); return true;
    // Stores the difference, so retired_ itself stays untouched. Writing 100 at retired_ = 1000
    // gives -900 modulo 2^32, and an RSR directly after the WSR reads 1001 - 900 = 101.
    case xsr::CCOUNT: ccount_offset_ = value - static_cast<uint32_t>(retired_); return true;
    // Accepted without effect, in line with INTERRUPT reading as 0.
    case xsr::INTERRUPT: case xsr::INTCLEAR: return true;
    default: sregs_[sr & 255] = value; return true;
    }
}

uint32_t XtensaCore::special_register(unsigned sr) const {
    uint32_t v = 0;
    read_sr(sr, v);
    return v;
}

void XtensaCore::set_special_register(unsigned sr, uint32_t value) { write_sr(sr, value); }

bool XtensaCore::mem_load(uint32_t addr, unsigned size, uint32_t& value, Step& st) {
    // `size` must be a power of two, so that size - 1 masks the low address bits. This comes
    // before the bus access, so a misaligned address is reported as such even where nothing is
    // mapped.
    if (addr & (size - 1)) {
        st.fault = Fault::Misaligned;
        st.addr = addr;
        return false;
    }
    if (!bus_.load(addr, size, value)) {
        st.fault = Fault::LoadError;
        st.addr = addr;
        return false;
    }
    return true;
}

bool XtensaCore::mem_store(uint32_t addr, unsigned size, uint32_t value, Step& st) {
    if (addr & (size - 1)) {
        st.fault = Fault::Misaligned;
        st.addr = addr;
        return false;
    }
    if (!bus_.store(addr, size, value)) {
        st.fault = Fault::StoreError;
        st.addr = addr;
        return false;
    }
    // Compares with the one range spanning all cached instructions, so a store to data lying
    // between two pieces of code also flushes; that costs time but not correctness. Memory changed
    // other than through mem_store goes unnoticed here and needs flush_decode_cache().
    if (addr + size > cached_lo_ && addr <= cached_hi_) flush_decode_cache();
    return true;
}

// The frame starting at register group `frame` is the oldest one in the register file
// and its registers are needed: store it as the chip's WindowOverflow4/8/12 vector would.
bool XtensaCore::spill_frame(unsigned frame, Step& st) {
    // The start bit of the next frame shows how far this one was advanced, and so how many
    // registers it must save. The callee's a1 lies just beyond them, in this frame's numbering.
    unsigned size = ws_bit(frame + 1) ? 4 : ws_bit(frame + 2) ? 8 : 12;
    uint32_t callee_sp = phys(frame, size + 1);
    // Following the windowed ABI, a0..a3 go to the 16 bytes below the callee's stack pointer,
    // whatever the frame size.
    for (unsigned i = 0; i < 4; ++i)
        if (!mem_store(callee_sp - 16 + 4 * i, 4, phys(frame, i), st)) return false;
    if (size > 4) {
        // The caller's stack pointer sits in the save area below this frame's own.
        uint32_t caller_sp = 0;
        // Readable because frames are spilled oldest first: the caller's a1 was saved at this
        // frame's a1 - 12 when the caller was spilled.
        if (!mem_load(phys(frame, 1) - 12, 4, caller_sp, st)) return false;
        // The extra registers end 16 bytes below the caller's stack pointer. For 8 registers,
        // a4..a7 go to caller_sp - 32 up to -20; for 12, a4..a11 start at -48.
        uint32_t base = caller_sp - 16 - 4 * (size - 4);
        for (unsigned i = 4; i < size; ++i)
            if (!mem_store(base + 4 * (i - 4), 4, phys(frame, i), st)) return false;
    }
    // Cleared last, so after a failed store the frame still counts as live and its registers
    // remain the valid copy. The index is masked because callers pass windowbase_ plus up to 3
    // unwrapped.
    windowstart_ &= ~(1u << (frame & 15));
    return true;
}

// The caller's frame at register group `frame`, of 4 * `n` registers, was spilled: load it
// back as the chip's WindowUnderflow4/8/12 vector would.
bool XtensaCore::restore_frame(unsigned frame, unsigned n, Step& st) {
    unsigned size = 4 * n;
    uint32_t callee_sp = phys(frame, size + 1);
    // Filled completely before a register is touched, so a load that fails halfway leaves the
    // register file and WINDOWSTART as they were.
    uint32_t v[12];
    for (unsigned i = 0; i < 4; ++i)
        if (!mem_load(callee_sp - 16 + 4 * i, 4, v[i], st)) return false;
    if (size > 4) {
        uint32_t caller_sp = 0;
        // v[1] is the restored frame's own a1, just loaded; the stack pointer of its caller was
        // saved 12 bytes below it.
        if (!mem_load(v[1] - 12, 4, caller_sp, st)) return false;
        uint32_t base = caller_sp - 16 - 4 * (size - 4);
        for (unsigned i = 4; i < size; ++i)
            if (!mem_load(base + 4 * (i - 4), 4, v[i], st)) return false;
    }
    for (unsigned i = 0; i < size; ++i) phys(frame, i) = v[i];
    windowstart_ |= 1u << (frame & 15);
    return true;
}

// Before an instruction touches registers of group `group` (1..3): spill the live frames
// those registers still hold, oldest first, as the overflow vectors would.
bool XtensaCore::window_check(unsigned group, Step& st) {
    // As on the chip, overflow is detected only with windows enabled and no exception in progress.
    if ((ps_ & (xps::WOE | xps::EXCM)) != xps::WOE) return true;
    for (;;) {
        // Going up from the current base around the ring, the first live frame met is the oldest.
        // Every successful spill clears its start bit, which ends the loop after at most three
        // rounds. A failed one returns with the earlier spills kept.
        unsigned n = 0;
        if (ws_bit(windowbase_ + 1)) n = 1;
        else if (group >= 2 && ws_bit(windowbase_ + 2)) n = 2;
        else if (group >= 3 && ws_bit(windowbase_ + 3)) n = 3;
        if (n == 0) return true;
        if (!spill_frame(windowbase_ + n, st)) return false;
    }
}

const XtensaInsn* XtensaCore::fetch_insn(Step& st) {
    // Slots are chosen by halfword, so an instruction at an odd address shares one with its
    // neighbour; the stored pc tells them apart. The mask requires CACHE_SIZE to be a power of
    // two.
    CacheEntry& e = cache_[(pc_ >> 1) & (CACHE_SIZE - 1)];
    uint32_t base = pc_ & ~3u, off = pc_ & 3u, lo = 0, hi = 0;
    if (!bus_.fetch(base, 4, lo)) {
        st.fault = Fault::FetchError;
        st.addr = base;
        return nullptr;
    }
    uint32_t word = lo >> (8 * off);
    // The first byte tells the length; a second word is needed only when the instruction
    // runs past this one.
    unsigned length = (word & 8) && (word & 15) < 14 ? 2 : 3;
    // Fetching the second word only when needed avoids a false fault for an instruction ending
    // exactly where mapped memory ends. Since length is at most 3, off is at least 2 in here,
    // which keeps the shift below under 32 bits.
    if (off + length > 4) {
        if (!bus_.fetch(base + 4, 4, hi)) {
            st.fault = Fault::FetchError;
            st.addr = base + 4;
            return nullptr;
        }
        word |= hi << (8 * (4 - off));
    }
    e.insn = xtensa_decode(word, config_);
    e.valid = true;
    e.pc = pc_;
    // Widens the range mem_store tests. Three bytes are counted even for a two-byte instruction,
    // which can cause an extra flush but not miss one.
    if (pc_ < cached_lo_) cached_lo_ = pc_;
    if (pc_ + 3 > cached_hi_) cached_hi_ = pc_ + 3;
    return &e.insn;
}

// Runs one instruction, or reports in the returned Step why it could not. After a fault, st.pc and
// pc_ still point at the instruction; after success both hold the next address.
Step XtensaCore::step() {
    Step st;
    st.pc = pc_;
    const CacheEntry& e = cache_[(pc_ >> 1) & (CACHE_SIZE - 1)];
    const XtensaInsn* d = e.valid && e.pc == pc_ ? &e.insn : fetch_insn(st);
    if (!d) return st;
    // A quick test for live frames in the three groups above the current one, sparing window_check
    // for most instructions. WINDOWSTART is doubled so the shift wraps: at base 15 it moves by 16,
    // and bits 16..18 stand for groups 0..2.
    if (config_.windowed && d->wgroup && (windowstart_ | windowstart_ << 16) >> (windowbase_ + 1) & 7) {
        // Must precede execute(), which writes registers without checking who owns them.
        if (!window_check(d->wgroup, st)) return st;
    }
    execute(*d, st);
    return st;
}

namespace {

// Counts the sign bits beyond the first, the shift that normalizes a signed value: 1 gives 30,
// 0x80000000 gives 0. Both 0 and -1 leave x = 0 and give 31.
uint32_t nsa(uint32_t v) {
    uint32_t x = (v & 0x80000000u) ? ~v : v;
    return x == 0 ? 31 : static_cast<uint32_t>(std::countl_zero(x)) - 1;
}

}  // namespace

// Carries out one instruction whose registers step() has cleared of older frames. A return inside
// the switch means a fault and skips the commit at the end, so pc_ and retired_ stay put. Reaching
// the end means success.
void XtensaCore::execute(const XtensaInsn& d, Step& st) {
    const uint32_t pc = pc_;
    uint32_t next = pc + d.length;
    bool jumped = false;
    bool windowed_call = false, call = false;
    // Sets `jumped` even when the target is the following instruction, since a taken branch must
    // not trigger the loop-back at the end.
    auto branch = [&](bool taken) {
        if (taken) {
            next = pc + static_cast<uint32_t>(d.imm);
            jumped = true;
        }
    };
    auto fault = [&](Fault f) { st.fault = f; };
    const unsigned r = d.r, s = d.s, t = d.t;
    switch (d.op) {
    case Op::ILLEGAL: case Op::ILL: case Op::ILL_N:
        return fault(Fault::IllegalInstruction);
    case Op::BREAK: case Op::BREAK_N:
        return fault(Fault::Breakpoint);

    // Calls and jumps.
    case Op::CALL0:
        a(0) = next;
        next = (pc & ~3u) + static_cast<uint32_t>(d.imm);
        jumped = call = true;
        break;
    case Op::CALLX0: {
        // Read before a0 is overwritten, because the target may itself be in a0.
        uint32_t target = a(s);
        a(0) = next;
        next = target;
        jumped = call = true;
        break;
    }
    case Op::CALL4: case Op::CALL8: case Op::CALL12:
    case Op::CALLX4: case Op::CALLX8: case Op::CALLX12: {
        unsigned n = d.op == Op::CALL4 || d.op == Op::CALLX4 ? 1 : d.op == Op::CALL8 || d.op == Op::CALLX8 ? 2 : 3;
        bool indirect = d.op == Op::CALLX4 || d.op == Op::CALLX8 || d.op == Op::CALLX12;
        // Read first, as CALLX8 a8 holds its target in the very register that receives the return
        // address.
        uint32_t target = indirect ? a(s) : (pc & ~3u) + static_cast<uint32_t>(d.imm);
        // The increment replaces the top two address bits, and RETW takes them from its own pc
        // again. A CALL8 at 0x400D1000 stores 0x800D1003. The window does not move yet: ENTRY does
        // that, using the CALLINC set below.
        a(4 * n) = (n << 30) | (next & 0x3FFFFFFFu);
        ps_ = (ps_ & ~xps::CALLINC) | (n << xps::CALLINC_SHIFT);
        next = target;
        jumped = call = windowed_call = true;
        break;
    }
    case Op::RET: case Op::RET_N:
        next = a(0);
        jumped = true;
        break;
    case Op::JX:
        next = a(s);
        jumped = true;
        break;
    case Op::J:
        branch(true);
        break;
    case Op::ENTRY: {
        if (s > 3 || (ps_ & (xps::WOE | xps::EXCM)) != xps::WOE) return fault(Fault::WindowError);
        unsigned inc = callinc();
        // The decoder marked just group 0 for ENTRY, since the increment is known only from PS at
        // run time; the group the new frame starts in has to be freed here.
        if (inc && !window_check(inc, st)) return;
        uint32_t sp = a(s) - static_cast<uint32_t>(d.imm);
        // Written through the old window, where the callee's register s is number 4 * inc + s. The
        // caller's own stack pointer stays unchanged.
        a(4 * inc + s) = sp;
        set_windowbase(windowbase_ + inc);
        windowstart_ |= 1u << windowbase_;
        break;
    }
    case Op::RETW: case Op::RETW_N: {
        uint32_t ret = a(0);
        unsigned n = ret >> 30;
        // Distance to the nearest live frame below, or 0 when none of the three groups before it
        // starts one, meaning the caller was spilled. If a frame is there, its distance must equal
        // the increment in a0; otherwise the return would enter the wrong window.
        unsigned m = ws_bit(windowbase_ - 1) ? 1 : ws_bit(windowbase_ - 2) ? 2 : ws_bit(windowbase_ - 3) ? 3 : 0;
        if (n == 0 || (m != 0 && m != n) || (ps_ & (xps::WOE | xps::EXCM)) != xps::WOE)
            return fault(Fault::WindowError);
        unsigned caller = (windowbase_ - n) & 15;
        // Happens while the current frame is still in place, because restore_frame takes the stack
        // pointer from it. A failed load then leaves the window unmoved.
        if (!ws_bit(caller) && !restore_frame(caller, n, st)) return;
        windowstart_ &= ~(1u << windowbase_);
        set_windowbase(caller);
        next = (pc & 0xC0000000u) | (ret & 0x3FFFFFFFu);
        jumped = true;
        break;
    }
    case Op::MOVSP: {
        // The caller's registers must be in the register file before its save area moves:
        // the chip's alloca handler reloads them.
        if ((ps_ & (xps::WOE | xps::EXCM)) == xps::WOE && !ws_bit(windowbase_ - 1) && !ws_bit(windowbase_ - 2) &&
            !ws_bit(windowbase_ - 3)) {
            // The return address in a0 still carries the increment of the call that made this
            // frame, which tells how many registers of the caller to reload.
            unsigned n = a(0) >> 30;
            if (n == 0) return fault(Fault::WindowError);
            if (!restore_frame(windowbase_ - n, n, st)) return;
        }
        a(t) = a(s);
        break;
    }
    case Op::ROTW:
        set_windowbase(windowbase_ + static_cast<uint32_t>(d.imm));
        break;

    // Branches.
    case Op::BEQZ: case Op::BEQZ_N: branch(a(s) == 0); break;
    case Op::BNEZ: case Op::BNEZ_N: branch(a(s) != 0); break;
    case Op::BLTZ: branch(static_cast<int32_t>(a(s)) < 0); break;
    case Op::BGEZ: branch(static_cast<int32_t>(a(s)) >= 0); break;
    // The cast turns -1 into 0xFFFFFFFF, so a register holding -1 compares equal.
    case Op::BEQI: branch(a(s) == static_cast<uint32_t>(B4CONST[r])); break;
    case Op::BNEI: branch(a(s) != static_cast<uint32_t>(B4CONST[r])); break;
    case Op::BLTI: branch(static_cast<int32_t>(a(s)) < B4CONST[r]); break;
    case Op::BGEI: branch(static_cast<int32_t>(a(s)) >= B4CONST[r]); break;
    case Op::BLTUI: branch(a(s) < static_cast<uint32_t>(B4CONSTU[r])); break;
    case Op::BGEUI: branch(a(s) >= static_cast<uint32_t>(B4CONSTU[r])); break;
    case Op::BNONE: branch((a(s) & a(t)) == 0); break;
    case Op::BANY: branch((a(s) & a(t)) != 0); break;
    case Op::BALL: branch((~a(s) & a(t)) == 0); break;
    case Op::BNALL: branch((~a(s) & a(t)) != 0); break;
    case Op::BEQ: branch(a(s) == a(t)); break;
    case Op::BNE: branch(a(s) != a(t)); break;
    case Op::BLT: branch(static_cast<int32_t>(a(s)) < static_cast<int32_t>(a(t))); break;
    case Op::BGE: branch(static_cast<int32_t>(a(s)) >= static_cast<int32_t>(a(t))); break;
    case Op::BLTU: branch(a(s) < a(t)); break;
    case Op::BGEU: branch(a(s) >= a(t)); break;
    case Op::BBC: branch(((a(s) >> (a(t) & 31)) & 1) == 0); break;
    case Op::BBS: branch(((a(s) >> (a(t) & 31)) & 1) != 0); break;
    case Op::BBCI: branch(((a(s) >> (t | (r & 1) << 4)) & 1) == 0); break;
    case Op::BBSI: branch(((a(s) >> (t | (r & 1) << 4)) & 1) != 0); break;

    case Op::LOOP: case Op::LOOPNEZ: case Op::LOOPGTZ: {
        uint32_t count = a(s);
        // LCOUNT holds the repeats still to come after the current pass. With a count of 3 it goes
        // 2, 1, 0 and the body runs three times. For plain LOOP a count of 0 wraps to 0xFFFFFFFF,
        // hence 2^32 passes.
        lcount_ = count - 1;
        lbeg_ = next;
        lend_ = pc + static_cast<uint32_t>(d.imm);
        if ((d.op == Op::LOOPNEZ && count == 0) || (d.op == Op::LOOPGTZ && static_cast<int32_t>(count) <= 0)) {
            next = lend_;
            // Needed when skipping the body: next equals LEND and LCOUNT may be 0xFFFFFFFF, so the
            // loop-back test would otherwise enter the loop after all.
            jumped = true;
        }
        break;
    }

    // Arithmetic and logic.
    case Op::AND: a(r) = a(s) & a(t); break;
    case Op::OR: a(r) = a(s) | a(t); break;
    case Op::XOR: a(r) = a(s) ^ a(t); break;
    case Op::ADD: case Op::ADD_N: a(r) = a(s) + a(t); break;
    case Op::ADDX2: a(r) = (a(s) << 1) + a(t); break;
    case Op::ADDX4: a(r) = (a(s) << 2) + a(t); break;
    case Op::ADDX8: a(r) = (a(s) << 3) + a(t); break;
    case Op::SUB: a(r) = a(s) - a(t); break;
    case Op::SUBX2: a(r) = (a(s) << 1) - a(t); break;
    case Op::SUBX4: a(r) = (a(s) << 2) - a(t); break;
    case Op::SUBX8: a(r) = (a(s) << 3) - a(t); break;
    case Op::NEG: a(r) = 0u - a(t); break;
    case Op::ABS: {
        uint32_t v = a(t);
        a(r) = (v & 0x80000000u) ? 0u - v : v;
        break;
    }
    case Op::ADDI: a(t) = a(s) + static_cast<uint32_t>(d.imm); break;
    case Op::ADDMI: a(t) = a(s) + static_cast<uint32_t>(d.imm); break;
    case Op::ADDI_N: a(r) = a(s) + static_cast<uint32_t>(d.imm); break;
    case Op::MOVI: a(t) = static_cast<uint32_t>(d.imm); break;
    case Op::MOVI_N: a(s) = static_cast<uint32_t>(d.imm); break;
    case Op::MOV_N: a(t) = a(s); break;
    case Op::MOVEQZ: if (a(t) == 0) a(r) = a(s); break;
    case Op::MOVNEZ: if (a(t) != 0) a(r) = a(s); break;
    case Op::MOVLTZ: if (static_cast<int32_t>(a(t)) < 0) a(r) = a(s); break;
    case Op::MOVGEZ: if (static_cast<int32_t>(a(t)) >= 0) a(r) = a(s); break;
    case Op::MIN: { int32_t x = static_cast<int32_t>(a(s)), y = static_cast<int32_t>(a(t)); a(r) = static_cast<uint32_t>(x < y ? x : y); break; }
    case Op::MAX: { int32_t x = static_cast<int32_t>(a(s)), y = static_cast<int32_t>(a(t)); a(r) = static_cast<uint32_t>(x < y ? y : x); break; }
    case Op::MINU: { uint32_t x = a(s), y = a(t); a(r) = x < y ? x : y; break; }
    case Op::MAXU: { uint32_t x = a(s), y = a(t); a(r) = x < y ? y : x; break; }
    // Masks down to imm + 1 bits first, as sext() needs. With imm = 7, 0x180 becomes 0x80 and then
    // -128.
    case Op::SEXT: a(r) = static_cast<uint32_t>(sext(a(s) & ((2u << d.imm) - 1), static_cast<unsigned>(d.imm) + 1)); break;
    case Op::CLAMPS: {
        // With imm = 7 the limits are -128 and 127.
        int32_t v = static_cast<int32_t>(a(s)), hi = static_cast<int32_t>((1u << d.imm) - 1), lo = -hi - 1;
        a(r) = static_cast<uint32_t>(v < lo ? lo : v > hi ? hi : v);
        break;
    }
    case Op::NSA: a(t) = nsa(a(s)); break;
    case Op::NSAU: a(t) = a(s) == 0 ? 32 : static_cast<uint32_t>(std::countl_zero(a(s))); break;
    case Op::EXTUI: a(r) = (a(t) >> (d.imm & 31)) & ((1u << (d.imm >> 8)) - 1); break;

    // Shifts.
    case Op::SLLI: a(r) = a(s) << d.imm; break;
    case Op::SRAI: a(r) = static_cast<uint32_t>(static_cast<int32_t>(a(t)) >> d.imm); break;
    case Op::SRLI: a(r) = a(t) >> d.imm; break;
    case Op::SSR: sar_ = a(s) & 31; break;
    // Gives 1..32, and SLL shifts by 32 - SAR: a shift of 5 sets 27, and 0 sets 32. Going through
    // 32 lets SRC use the same SAR for a left funnel shift.
    case Op::SSL: sar_ = 32 - (a(s) & 31); break;
    case Op::SSA8L: sar_ = (a(s) & 3) * 8; break;
    case Op::SSA8B: sar_ = 32 - (a(s) & 3) * 8; break;
    case Op::SSAI: sar_ = static_cast<uint32_t>(d.imm); break;
    // The shifts by SAR work on 64 bits because SAR can be 32 or more, which is undefined for a
    // 32-bit operand in C++. At SAR = 32 this yields a(s) unchanged.
    case Op::SRC: a(r) = static_cast<uint32_t>(((uint64_t{a(s)} << 32) | a(t)) >> (sar_ & 63)); break;
    case Op::SRL: a(r) = static_cast<uint32_t>(uint64_t{a(t)} >> (sar_ & 63)); break;
    // By 32 - SAR; SAR above 32 (only WSR can set it) shifts left by that amount modulo 64.
    case Op::SLL: a(r) = static_cast<uint32_t>(uint64_t{a(s)} << ((32 - sar_) & 63)); break;
    case Op::SRA: a(r) = static_cast<uint32_t>(static_cast<int64_t>(static_cast<int32_t>(a(t))) >> (sar_ & 63)); break;

    // Multiply and divide.
    case Op::MUL16U: a(r) = (a(s) & 0xFFFF) * (a(t) & 0xFFFF); break;
    case Op::MUL16S:
        a(r) = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(a(s))) *
                                     static_cast<int32_t>(static_cast<int16_t>(a(t))));
        break;
    case Op::MULL: a(r) = a(s) * a(t); break;
    case Op::MULUH: a(r) = static_cast<uint32_t>((uint64_t{a(s)} * a(t)) >> 32); break;
    case Op::MULSH:
        a(r) = static_cast<uint32_t>(static_cast<uint64_t>(int64_t{static_cast<int32_t>(a(s))} *
                                                           static_cast<int32_t>(a(t))) >> 32);
        break;
    case Op::QUOU: case Op::QUOS: case Op::REMU: case Op::REMS: {
        uint32_t x = a(s), y = a(t);
        // Division by zero raises IntegerDivideByZero on the chip: a crash here.
        if (y == 0) return fault(Fault::IllegalInstruction);
        int32_t sx = static_cast<int32_t>(x), sy = static_cast<int32_t>(y);
        // INT32_MIN / -1 does not fit in 32 bits and is undefined in C++, for the remainder too.
        // The quotient wraps to INT32_MIN and the remainder is 0.
        bool overflow = sx == INT32_MIN && sy == -1;
        switch (d.op) {
        case Op::QUOU: a(r) = x / y; break;
        case Op::REMU: a(r) = x % y; break;
        case Op::QUOS: a(r) = overflow ? x : static_cast<uint32_t>(sx / sy); break;
        default: a(r) = overflow ? 0 : static_cast<uint32_t>(sx % sy); break;
        }
        break;
    }

    // Loads and stores.
    case Op::L32R: {
        // Without LITBASE the offset counts from pc + 3 rounded down to a word: at pc 0x40000001
        // with imm -4 the literal is at 0x40000000.
        uint32_t addr = (litbase_ & 1) ? (litbase_ & 0xFFFFF000u) + static_cast<uint32_t>(d.imm)
                                       : ((pc + 3) & ~3u) + static_cast<uint32_t>(d.imm);
        uint32_t v;
        if (!mem_load(addr, 4, v, st)) return;
        a(t) = v;
        break;
    }
    case Op::L8UI: case Op::L16UI: case Op::L16SI: case Op::L32I: case Op::L32I_N: case Op::L32AI: {
        unsigned size = d.op == Op::L8UI ? 1 : d.op == Op::L16UI || d.op == Op::L16SI ? 2 : 4;
        uint32_t v;
        if (!mem_load(a(s) + static_cast<uint32_t>(d.imm), size, v, st)) return;
        a(t) = d.op == Op::L16SI ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))) : v;
        break;
    }
    case Op::S8I: case Op::S16I: case Op::S32I: case Op::S32I_N: case Op::S32RI: {
        unsigned size = d.op == Op::S8I ? 1 : d.op == Op::S16I ? 2 : 4;
        if (!mem_store(a(s) + static_cast<uint32_t>(d.imm), size, a(t), st)) return;
        break;
    }
    case Op::S32C1I: {
        uint32_t addr = a(s) + static_cast<uint32_t>(d.imm), v;
        if (!mem_load(addr, 4, v, st)) return;
        // Stores only if memory equals SCOMPARE1, and leaves early only if that store fails.
        // Either way a(t) ends up with the old memory value, from which the program sees whether
        // the swap took place; it is overwritten last because it first supplies the value to
        // store.
        if (v == sregs_[xsr::SCOMPARE1] && !mem_store(addr, 4, a(t), st)) return;
        a(t) = v;
        break;
    }
    case Op::L32E: {
        uint32_t v;
        if (!mem_load(a(s) + static_cast<uint32_t>(d.imm), 4, v, st)) return;
        a(t) = v;
        break;
    }
    case Op::S32E:
        if (!mem_store(a(s) + static_cast<uint32_t>(d.imm), 4, a(t), st)) return;
        break;

    // Special registers and processor state.
    case Op::RSR: {
        uint32_t v;
        read_sr(static_cast<unsigned>(d.imm), v);
        a(t) = v;
        break;
    }
    case Op::WSR:
        write_sr(static_cast<unsigned>(d.imm), a(t));
        break;
    case Op::XSR: {
        // Holds the old value, since a(t) is both the source of the write and the destination of
        // the read.
        uint32_t v;
        read_sr(static_cast<unsigned>(d.imm), v);
        write_sr(static_cast<unsigned>(d.imm), a(t));
        a(t) = v;
        break;
    }
    case Op::RSIL: {
        uint32_t old = ps_;
        ps_ = (ps_ & ~xps::INTLEVEL) | s;
        a(t) = old;
        break;
    }
    case Op::WAITI:
        ps_ = (ps_ & ~xps::INTLEVEL) | s;
        // Only flags the wait for the caller of step(). The instruction still retires, so the next
        // step would go on behind it.
        st.waiting = true;
        break;
    case Op::ISYNC: case Op::RSYNC: case Op::ESYNC: case Op::DSYNC: case Op::EXCW: case Op::MEMW:
    case Op::EXTW: case Op::NOP: case Op::NOP_N:
        break;

    default:
        // Exception returns, TLB and external-register access, system calls: no exception
        // or MMU machinery here.
        return fault(Fault::IllegalInstruction);
    }
    // Zero-overhead loop: falling through to LEND goes back to LBEG while repeats remain, without
    // a branch instruction. A jump that lands on LEND leaves the loop, and an exception in
    // progress suspends the mechanism.
    if (!jumped && config_.loops && next == lend_ && lcount_ != 0 && !(ps_ & xps::EXCM)) {
        --lcount_;
        next = lbeg_;
    }
    // Describe just the last retired instruction, which is why check_routine_call is meaningful
    // only directly after the call.
    arrived_by_call_ = call;
    arrived_by_windowed_call_ = windowed_call;
    pc_ = next;
    ++retired_;
    st.pc = next;
    return;
}

}  // namespace sim::cpu
