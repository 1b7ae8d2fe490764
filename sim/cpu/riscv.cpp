/*
 * Interprets RV32 machine code one instruction per step() call. step() fetches a halfword, lets
 * its low two bits pick execute16() or execute32(), and counts the instruction if no fault came
 * back. Both decoders take memory accesses through load() and store(), results through write(),
 * which keeps x0 at zero, and CSR work through csr_access(). They build the following address in a
 * local and assign pc_ last, so a faulting instruction leaves pc_ pointing at itself.
 */
#include "sim/cpu/riscv.hpp"

namespace sim::cpu {
namespace {

// Both ends are inclusive: bits(0xABCD, 7, 4) is 0xC. The field must be narrower than 32 bits,
// because a shift by 32 is undefined.
constexpr uint32_t bits(uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }
constexpr uint32_t bit(uint32_t v, unsigned n) { return (v >> n) & 1u; }
// Flipping the sign bit and then subtracting its weight extends the sign without a branch. For
// width 12, 0xFFF becomes 0x7FF and then 0xFFFFFFFF, while 0x7FF comes back unchanged. v must have
// no bits set above width.
constexpr uint32_t sext(uint32_t v, unsigned width) {
    uint32_t m = 1u << (width - 1);
    return (v ^ m) - m;
}

// Immediates of the 32-bit formats.
constexpr uint32_t imm_i(uint32_t i) { return static_cast<uint32_t>(static_cast<int32_t>(i) >> 20); }
constexpr uint32_t imm_s(uint32_t i) { return sext((bits(i, 31, 25) << 5) | bits(i, 11, 7), 12); }
// Bit 0 of a branch offset is not stored, hence 13 bits from a 12-bit field. 0xFE000EE3 gathers to
// 0x1FFC, which is -4.
constexpr uint32_t imm_b(uint32_t i) {
    return sext((bit(i, 31) << 12) | (bit(i, 7) << 11) | (bits(i, 30, 25) << 5) | (bits(i, 11, 8) << 1), 13);
}
constexpr uint32_t imm_j(uint32_t i) {
    return sext((bit(i, 31) << 20) | (bits(i, 19, 12) << 12) | (bit(i, 20) << 11) | (bits(i, 30, 21) << 1), 21);
}

// Immediates of the compressed formats.
constexpr uint32_t cj_offset(uint32_t c) {
    // The offset bits are scattered over the halfword and bit 0 is implied zero, giving -2048 to
    // 2046. 0xBFFD has all of them set: 0xFFE, or -2.
    return sext((bit(c, 12) << 11) | (bit(c, 11) << 4) | (bits(c, 10, 9) << 8) | (bit(c, 8) << 10) |
                    (bit(c, 7) << 6) | (bit(c, 6) << 7) | (bits(c, 5, 3) << 1) | (bit(c, 2) << 5),
                12);
}
constexpr uint32_t cb_offset(uint32_t c) {
    return sext((bit(c, 12) << 8) | (bits(c, 11, 10) << 3) | (bits(c, 6, 5) << 6) | (bits(c, 4, 3) << 1) |
                    (bit(c, 2) << 5),
                9);
}
constexpr uint32_t ci_imm(uint32_t c) { return sext((bit(c, 12) << 5) | bits(c, 6, 2), 6); }
// Unsigned and scaled by four, so the reach is 0 to 124 bytes above the base register.
constexpr uint32_t cl_word_offset(uint32_t c) {
    return (bits(c, 12, 10) << 3) | (bit(c, 6) << 2) | (bit(c, 5) << 6);
}
constexpr unsigned rc(uint32_t field) { return 8 + field; }  // x8..x15 of the 3-bit fields

uint32_t mulh(int32_t a, int32_t b) { return static_cast<uint32_t>((int64_t{a} * int64_t{b}) >> 32); }
// b fits in int64_t and the product stays below 2^63 in magnitude, so nothing overflows. The
// signed shift keeps the sign: -1 times 2 gives a high word of 0xFFFFFFFF.
uint32_t mulhsu(int32_t a, uint32_t b) { return static_cast<uint32_t>((int64_t{a} * static_cast<int64_t>(b)) >> 32); }
uint32_t mulhu(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} * uint64_t{b}) >> 32); }

// The two early returns cover the cases C++ leaves undefined, division by zero and -2^31 / -1,
// with the results RISC-V defines for them. Otherwise the quotient truncates toward zero: -7 / 2
// is -3.
uint32_t div_s(uint32_t a, uint32_t b) {
    if (b == 0) return 0xFFFFFFFFu;
    if (a == 0x80000000u && b == 0xFFFFFFFFu) return a;
    return static_cast<uint32_t>(static_cast<int32_t>(a) / static_cast<int32_t>(b));
}
// The remainder takes the sign of the dividend, -7 % 2 being -1, so quotient * b + remainder gives
// back a, also when b is zero.
uint32_t rem_s(uint32_t a, uint32_t b) {
    if (b == 0) return a;
    if (a == 0x80000000u && b == 0xFFFFFFFFu) return 0;
    return static_cast<uint32_t>(static_cast<int32_t>(a) % static_cast<int32_t>(b));
}

}  // namespace

// Clears ra along with the other registers, so check_routine_call() reports a missing return
// address until something sets it. Memory behind the bus is not touched.
void RiscvCore::reset(uint32_t entry, uint32_t sp) {
    x_.fill(0);
    x_[2] = sp;
    pc_ = entry;
    retired_ = 0;
    mstatus_ = 0x1800;
    mie_ = mtvec_ = mscratch_ = mepc_ = mcause_ = mtval_ = 0;
}

// Has the effect of the callee's own return: the result goes to a0 (x10) and execution resumes at
// ra (x1), bit 0 dropped as JALR does. It does not count as a retired instruction.
void RiscvCore::return_from_routine(uint32_t value) {
    x_[10] = value;
    pc_ = x_[1] & ~1u;
}

// An empty string means the call can go ahead. The stack pointer is tested first, so it is the one
// reported when both are wrong.
std::string RiscvCore::check_routine_call() const {
    if (x_[2] & 3u) return "stack pointer is not word-aligned";
    if ((x_[1] & 1u) || x_[1] == 0) return "no return address in ra";
    return {};
}

// With write false, csr_access() changes no member, which is what the const_cast relies on. An
// unknown number reads as 0, the same as a register holding 0.
uint32_t RiscvCore::csr(uint16_t number) const {
    uint32_t v = 0;
    const_cast<RiscvCore*>(this)->csr_access(number, v, false, 0);
    return v;
}

// Returns false for an unknown CSR or a refused write, which execute32() turns into an illegal
// instruction. On a write, value receives the contents from before it.
bool RiscvCore::csr_access(uint16_t number, uint32_t& value, bool write, uint32_t nv) {
    uint32_t* slot = nullptr;
    switch (number) {
    case MSTATUS: slot = &mstatus_; break;
    case MIE: slot = &mie_; break;
    case MTVEC: slot = &mtvec_; break;
    case MSCRATCH: slot = &mscratch_; break;
    case MEPC: slot = &mepc_; break;
    case MCAUSE: slot = &mcause_; break;
    case MTVAL: slot = &mtval_; break;
    case MISA: value = 0x40001104u; return true;  // RV32 I M C, writes ignored
    case MIP: value = 0; return true;
    case MHARTID:
        value = 0;
        return !write;  // read-only
    // Both counters show the low 32 bits of the retired count, so one instruction passes for one
    // cycle and the value wraps. Writes to MCYCLE are accepted and dropped; writes to CYCLE are
    // refused.
    case MCYCLE:
    case CYCLE:
        value = static_cast<uint32_t>(retired_);
        return !write || number == MCYCLE;
    default: return false;
    }
    value = *slot;
    if (write) {
        // Writing 0 therefore reads back as 0x1800, and writing all ones as 0x1888.
        if (number == MSTATUS) nv = (nv & 0x88u) | 0x1800u;  // MIE, MPIE; MPP fixed to machine
        if (number == MEPC) nv &= ~1u;
        *slot = nv;
    }
    return true;
}

// size must be 1, 2 or 4, since size - 1 serves as the alignment mask: address 0x1002 with size 4
// leaves 2 and faults before the bus is asked. out is set only on success and st only on failure.
bool RiscvCore::load(uint32_t addr, unsigned size, bool sign, uint32_t& out, Step& st) {
    if (addr & (size - 1)) {
        st = fault(Fault::Misaligned, addr);
        return false;
    }
    uint32_t v = 0;
    if (!bus_.load(addr, size, v)) {
        st = fault(Fault::LoadError, addr);
        return false;
    }
    out = sign ? sext(v, size * 8) : v;
    return true;
}

bool RiscvCore::store(uint32_t addr, unsigned size, uint32_t value, Step& st) {
    if (addr & (size - 1)) {
        st = fault(Fault::Misaligned, addr);
        return false;
    }
    // Cuts off register bits beyond the access width, so a byte store of 0x1234 passes 0x34 to the
    // bus. Words skip this because a shift by 32 is undefined.
    if (size < 4) value &= (1u << (size * 8)) - 1;
    if (!bus_.store(addr, size, value)) {
        st = fault(Fault::StoreError, addr);
        return false;
    }
    return true;
}

Step RiscvCore::step() {
    uint32_t lo = 0;
    // Fetches by halfword because instructions need only 2-byte alignment, and a compressed one
    // may be the last halfword of memory, where a 4-byte fetch would fail.
    if ((pc_ & 1u) || !bus_.fetch(pc_, 2, lo)) return fault(Fault::FetchError, pc_);
    Step st;
    if ((lo & 3u) != 3u) {
        st = execute16(lo);
    } else {
        uint32_t hi = 0;
        // The fault address is that of the second halfword, while the reported pc stays at the
        // start of the instruction.
        if (!bus_.fetch(pc_ + 2, 2, hi)) return fault(Fault::FetchError, pc_ + 2);
        st = execute32(lo | (hi << 16));
    }
    // A faulting instruction is not counted and keeps the pc that fault() recorded; a completed
    // one reports the address of the next instruction.
    if (st.fault == Fault::None) {
        ++retired_;
        st.pc = pc_;
    }
    return st;
}

Step RiscvCore::execute32(uint32_t i) {
    const unsigned rd = bits(i, 11, 7), rs1 = bits(i, 19, 15), rs2 = bits(i, 24, 20);
    const unsigned f3 = bits(i, 14, 12), f7 = bits(i, 31, 25);
    // Copies taken before any write(), so an instruction whose rd is also a source, such as jalr
    // x1, 0(x1), still works with the old value.
    const uint32_t a = x_[rs1], b = x_[rs2];
    uint32_t next = pc_ + 4;
    Step st;
    switch (i & 0x7F) {
    case 0x37: write(rd, i & 0xFFFFF000u); break;             // LUI
    case 0x17: write(rd, pc_ + (i & 0xFFFFF000u)); break;     // AUIPC
    case 0x6F:                                                // JAL
        // next still holds the return address here, so the link must be written before next
        // becomes the target.
        write(rd, next);
        next = pc_ + imm_j(i);
        break;
    case 0x67: {  // JALR
        if (f3 != 0) return fault(Fault::IllegalInstruction);
        uint32_t target = (a + imm_i(i)) & ~1u;
        write(rd, next);
        next = target;
        break;
    }
    case 0x63: {  // branches
        bool taken;
        switch (f3) {
        case 0: taken = a == b; break;
        case 1: taken = a != b; break;
        // The casts matter: 0xFFFFFFFF is less than 1 here, but not in the unsigned comparison of
        // case 6.
        case 4: taken = static_cast<int32_t>(a) < static_cast<int32_t>(b); break;
        case 5: taken = static_cast<int32_t>(a) >= static_cast<int32_t>(b); break;
        case 6: taken = a < b; break;
        case 7: taken = a >= b; break;
        default: return fault(Fault::IllegalInstruction);
        }
        if (taken) next = pc_ + imm_b(i);
        break;
    }
    case 0x03: {  // loads
        // Access width by f3, with 0 marking encodings that have no load. f3 below 4 selects sign
        // extension, and 4 and 5 are the unsigned byte and halfword.
        static constexpr unsigned size[8] = {1, 2, 4, 0, 1, 2, 0, 0};
        if (size[f3] == 0) return fault(Fault::IllegalInstruction);
        uint32_t v;
        // Leaves before write(), so a failed load does not disturb rd.
        if (!load(a + imm_i(i), size[f3], f3 < 4, v, st)) return st;
        write(rd, v);
        break;
    }
    case 0x23: {  // stores
        if (f3 > 2) return fault(Fault::IllegalInstruction);
        if (!store(a + imm_s(i), 1u << f3, b, st)) return st;
        break;
    }
    case 0x13: {  // register-immediate
        uint32_t imm = imm_i(i);
        switch (f3) {
        case 0: write(rd, a + imm); break;
        case 2: write(rd, static_cast<int32_t>(a) < static_cast<int32_t>(imm)); break;
        // The immediate is sign-extended first and then compared as unsigned: -1 becomes
        // 0xFFFFFFFF, which every other value is below.
        case 3: write(rd, a < imm); break;
        case 4: write(rd, a ^ imm); break;
        case 6: write(rd, a | imm); break;
        case 7: write(rd, a & imm); break;
        case 1:
            if (f7 != 0) return fault(Fault::IllegalInstruction);
            // In immediate shifts the rs2 field is the shift amount itself, 0 to 31, not a
            // register number.
            write(rd, a << rs2);
            break;
        case 5:
            if (f7 == 0) write(rd, a >> rs2);
            else if (f7 == 0x20) write(rd, static_cast<uint32_t>(static_cast<int32_t>(a) >> rs2));
            else return fault(Fault::IllegalInstruction);
            break;
        }
        break;
    }
    case 0x33: {  // register-register
        uint32_t v;
        if (f7 == 0x01) {
            switch (f3) {
            // The low 32 bits of a product are the same for signed and unsigned operands, so one
            // wrapping multiply serves both.
            case 0: v = a * b; break;
            case 1: v = mulh(static_cast<int32_t>(a), static_cast<int32_t>(b)); break;
            case 2: v = mulhsu(static_cast<int32_t>(a), b); break;
            case 3: v = mulhu(a, b); break;
            case 4: v = div_s(a, b); break;
            case 5: v = b == 0 ? 0xFFFFFFFFu : a / b; break;
            case 6: v = rem_s(a, b); break;
            default: v = b == 0 ? a : a % b; break;
            }
        } else if (f7 == 0) {
            switch (f3) {
            case 0: v = a + b; break;
            // Only the low five bits of the amount count, so 33 shifts by 1; the mask also avoids
            // C++'s undefined shifts of 32 or more.
            case 1: v = a << (b & 31); break;
            case 2: v = static_cast<int32_t>(a) < static_cast<int32_t>(b); break;
            case 3: v = a < b; break;
            case 4: v = a ^ b; break;
            case 5: v = a >> (b & 31); break;
            case 6: v = a | b; break;
            default: v = a & b; break;
            }
        } else if (f7 == 0x20 && f3 == 0) {
            v = a - b;
        } else if (f7 == 0x20 && f3 == 5) {
            v = static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31));
        } else {
            return fault(Fault::IllegalInstruction);
        }
        write(rd, v);
        break;
    }
    case 0x0F:  // FENCE, FENCE.I: memory is coherent here
        if (f3 > 1) return fault(Fault::IllegalInstruction);
        break;
    case 0x73: {  // SYSTEM
        if (f3 == 0) {
            if (i == 0x00100073u) return fault(Fault::Breakpoint);  // EBREAK
            // Returns early to set the last field of Step, so it has to advance pc_ itself. step()
            // still counts it as retired.
            if (i == 0x10500073u) {                                 // WFI
                pc_ = next;
                return Step{Fault::None, pc_, 0, true};
            }
            return fault(Fault::IllegalInstruction);  // ECALL, MRET: no trap handler here
        }
        if (f3 == 4) return fault(Fault::IllegalInstruction);
        uint16_t number = static_cast<uint16_t>(i >> 20);
        uint32_t operand = f3 >= 5 ? rs1 : a;  // immediate forms use the rs1 field
        unsigned op = f3 & 3;                  // 1 write, 2 set, 3 clear
        // Set and clear with rs1 of zero must not write at all, or reading read-only MHARTID with
        // csrrs x5, mhartid, x0 would fault. The plain write form always writes, even a zero.
        bool writes = op == 1 || rs1 != 0;
        uint32_t old = 0;
        if (!csr_access(number, old, false, 0)) return fault(Fault::IllegalInstruction);
        if (writes) {
            uint32_t nv = op == 1 ? operand : op == 2 ? (old | operand) : (old & ~operand);
            uint32_t ignored;
            // A refused write leaves before rd is updated, so the faulting instruction changes no
            // register.
            if (!csr_access(number, ignored, true, nv)) return fault(Fault::IllegalInstruction);
        }
        write(rd, old);
        break;
    }
    default: return fault(Fault::IllegalInstruction);
    }
    pc_ = next;
    return st;
}

Step RiscvCore::execute16(uint32_t c) {
    const unsigned f3 = bits(c, 15, 13);
    const unsigned rd = bits(c, 11, 7), rs2 = bits(c, 6, 2);
    const unsigned rdp = rc(bits(c, 4, 2)), rs1p = rc(bits(c, 9, 7));
    uint32_t next = pc_ + 2;
    Step st;
    // The key is quadrant times 8 plus f3. For 0x4501 the low bits are 1 and f3 is 2, giving 0x0A:
    // C.LI with rd 10 and immediate 0.
    switch ((c & 3u) << 3 | f3) {
    // Quadrant 0
    case 0x00: {  // C.ADDI4SPN
        uint32_t imm = (bits(c, 12, 11) << 4) | (bits(c, 10, 7) << 6) | (bit(c, 6) << 2) | (bit(c, 5) << 3);
        if (imm == 0) return fault(Fault::IllegalInstruction);  // includes the all-zero word
        write(rdp, x_[2] + imm);
        break;
    }
    case 0x02: {  // C.LW
        uint32_t v;
        if (!load(x_[rs1p] + cl_word_offset(c), 4, false, v, st)) return st;
        write(rdp, v);
        break;
    }
    case 0x06:  // C.SW
        if (!store(x_[rs1p] + cl_word_offset(c), 4, x_[rdp], st)) return st;
        break;
    // Quadrant 1
    case 0x08: write(rd, x_[rd] + ci_imm(c)); break;  // C.ADDI / C.NOP
    case 0x09:                                         // C.JAL
        // next is pc_ + 2 here, so the link points just past the two-byte instruction.
        write(1, next);
        next = pc_ + cj_offset(c);
        break;
    case 0x0A: write(rd, ci_imm(c)); break;  // C.LI
    case 0x0B:
        if (rd == 2) {  // C.ADDI16SP
            // A signed multiple of 16, from -512 to 496, which keeps the alignment sp already has.
            uint32_t imm = sext((bit(c, 12) << 9) | (bit(c, 6) << 4) | (bit(c, 5) << 6) | (bits(c, 4, 3) << 7) |
                                    (bit(c, 2) << 5),
                                10);
            if (imm == 0) return fault(Fault::IllegalInstruction);
            write(2, x_[2] + imm);
        } else {  // C.LUI
            // The sign carries into the upper bits: field 0x1F gives 0x1F000, and 0x20 gives
            // 0xFFFE0000.
            uint32_t imm = ci_imm(c) << 12;
            if (imm == 0) return fault(Fault::IllegalInstruction);
            write(rd, imm);
        }
        break;
    case 0x0C: {  // arithmetic on x8..x15
        unsigned r = rs1p;
        uint32_t shamt = bits(c, 6, 2);
        switch (bits(c, 11, 10)) {
        case 0:
            // Bit 12 is bit 5 of the shift amount, which has no use with 32-bit registers.
            if (bit(c, 12)) return fault(Fault::IllegalInstruction);
            write(r, x_[r] >> shamt);
            break;
        case 1:
            if (bit(c, 12)) return fault(Fault::IllegalInstruction);
            write(r, static_cast<uint32_t>(static_cast<int32_t>(x_[r]) >> shamt));
            break;
        // No test of bit 12 here, because it is the sign of the immediate.
        case 2: write(r, x_[r] & ci_imm(c)); break;
        default:
            if (bit(c, 12)) return fault(Fault::IllegalInstruction);  // RV64 forms
            switch (bits(c, 6, 5)) {
            case 0: write(r, x_[r] - x_[rdp]); break;
            case 1: write(r, x_[r] ^ x_[rdp]); break;
            case 2: write(r, x_[r] | x_[rdp]); break;
            default: write(r, x_[r] & x_[rdp]); break;
            }
        }
        break;
    }
    case 0x0D: next = pc_ + cj_offset(c); break;  // C.J
    case 0x0E:                                     // C.BEQZ
        if (x_[rs1p] == 0) next = pc_ + cb_offset(c);
        break;
    case 0x0F:  // C.BNEZ
        if (x_[rs1p] != 0) next = pc_ + cb_offset(c);
        break;
    // Quadrant 2
    case 0x10:  // C.SLLI
        if (bit(c, 12)) return fault(Fault::IllegalInstruction);
        write(rd, x_[rd] << rs2);
        break;
    case 0x12: {  // C.LWSP
        if (rd == 0) return fault(Fault::IllegalInstruction);
        uint32_t off = (bit(c, 12) << 5) | (bits(c, 6, 4) << 2) | (bits(c, 3, 2) << 6);
        uint32_t v;
        if (!load(x_[2] + off, 4, false, v, st)) return st;
        write(rd, v);
        break;
    }
    case 0x14:
        // Bit 12, rs2 and rd together separate five instructions: rs2 of zero means a jump or
        // breakpoint, any other value a move or an add.
        if (!bit(c, 12)) {
            if (rs2 == 0) {  // C.JR
                if (rd == 0) return fault(Fault::IllegalInstruction);
                next = x_[rd] & ~1u;
            } else {  // C.MV
                write(rd, x_[rs2]);
            }
        } else if (rs2 == 0) {
            if (rd == 0) return fault(Fault::Breakpoint);  // C.EBREAK
            // The target is read before the link is written, since with rd of 1 the link would
            // overwrite it and the jump would go to the next instruction.
            uint32_t target = x_[rd] & ~1u;                // C.JALR
            write(1, next);
            next = target;
        } else {  // C.ADD
            write(rd, x_[rd] + x_[rs2]);
        }
        break;
    case 0x16: {  // C.SWSP
        // Unsigned and scaled by four, 0 to 252, with the bits placed differently from C.LWSP.
        uint32_t off = (bits(c, 12, 9) << 2) | (bits(c, 8, 7) << 6);
        if (!store(x_[2] + off, 4, x_[rs2], st)) return st;
        break;
    }
    default: return fault(Fault::IllegalInstruction);  // floating point and reserved
    }
    pc_ = next;
    return st;
}

}  // namespace sim::cpu
