// Xtensa instruction-set model: the lx106 (ESP8266, call0 only) and the windowed LX6/LX7
// cores (ESP32, ESP32-S2, ESP32-S3). Core instructions, the code-density option, MUL16,
// MUL32 and NSA on every core; on the windowed cores also the register windows (with
// window overflow and underflow done as the chip's standard vectors do them), DIV32,
// MUL32_HIGH, MIN/MAX, SEXT, CLAMPS and, where the core has them, zero-overhead loops.
// Interrupts, exceptions vectors, caches, MAC16, booleans and the FPU are not modelled:
// an instruction of theirs stops the core as an illegal instruction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/cpu/cpu.hpp"

namespace sim::cpu {

// What a core variant has beyond the base instructions, density, MUL16/MUL32 and NSA.
struct XtensaConfig {
    bool windowed = false;    // 64 physical registers, CALL4/8/12, ENTRY, RETW
    bool loops = false;       // LOOP, LOOPNEZ, LOOPGTZ and LBEG/LEND/LCOUNT
    bool div32 = false;       // QUOU, QUOS, REMU, REMS
    bool mul32_high = false;  // MULUH, MULSH
    bool minmax = false;      // MIN, MAX, MINU, MAXU
    bool sext = false;        // SEXT
    bool clamps = false;      // CLAMPS
    bool s32c1i = false;      // S32C1I, L32AI, S32RI and SCOMPARE1/ATOMCTL
    uint32_t prid = 0;        // what RSR PRID reads
    uint32_t reset_ps = 0;    // PS when the ROM jumps to loaded code

    static XtensaConfig lx106();    // ESP8266
    static XtensaConfig esp32();    // LX6
    static XtensaConfig esp32s2();  // LX7 without loops
    static XtensaConfig esp32s3();  // LX7
};

// Instruction names as the GNU disassembler spells them.
#define SIM_XTENSA_OPS(X)                                                                       \
    X(ILLEGAL, "") X(ILL, "ill") X(RET, "ret") X(RETW, "retw") X(JX, "jx")                        \
    X(CALLX0, "callx0") X(CALLX4, "callx4") X(CALLX8, "callx8") X(CALLX12, "callx12")             \
    X(MOVSP, "movsp") X(ISYNC, "isync") X(RSYNC, "rsync") X(ESYNC, "esync") X(DSYNC, "dsync")     \
    X(EXCW, "excw") X(MEMW, "memw") X(EXTW, "extw") X(NOP, "nop") X(RFE, "rfe") X(RFUE, "rfue")   \
    X(RFDE, "rfde") X(RFWO, "rfwo") X(RFWU, "rfwu") X(RFI, "rfi") X(RFDO, "rfdo") X(RFDD, "rfdd") \
    X(BREAK, "break") X(SYSCALL, "syscall") X(SIMCALL, "simcall") X(RSIL, "rsil")                \
    X(WAITI, "waiti") X(AND, "and") X(OR, "or") X(XOR, "xor") X(SSR, "ssr") X(SSL, "ssl")        \
    X(SSA8L, "ssa8l") X(SSA8B, "ssa8b") X(SSAI, "ssai") X(RER, "rer") X(WER, "wer")              \
    X(ROTW, "rotw") X(NSA, "nsa") X(NSAU, "nsau") X(RITLB0, "ritlb0") X(IITLB, "iitlb")          \
    X(PITLB, "pitlb") X(WITLB, "witlb") X(RITLB1, "ritlb1") X(RDTLB0, "rdtlb0")                  \
    X(IDTLB, "idtlb") X(PDTLB, "pdtlb") X(WDTLB, "wdtlb") X(RDTLB1, "rdtlb1") X(NEG, "neg")      \
    X(ABS, "abs") X(ADD, "add") X(ADDX2, "addx2") X(ADDX4, "addx4") X(ADDX8, "addx8")            \
    X(SUB, "sub") X(SUBX2, "subx2") X(SUBX4, "subx4") X(SUBX8, "subx8") X(SLLI, "slli")          \
    X(SRAI, "srai") X(SRLI, "srli") X(XSR, "xsr") X(SRC, "src") X(SRL, "srl") X(SLL, "sll")      \
    X(SRA, "sra") X(MUL16U, "mul16u") X(MUL16S, "mul16s") X(MULL, "mull") X(MULUH, "muluh")      \
    X(MULSH, "mulsh") X(QUOU, "quou") X(QUOS, "quos") X(REMU, "remu") X(REMS, "rems")            \
    X(RSR, "rsr") X(WSR, "wsr") X(SEXT, "sext") X(CLAMPS, "clamps") X(MIN, "min") X(MAX, "max")  \
    X(MINU, "minu") X(MAXU, "maxu") X(MOVEQZ, "moveqz") X(MOVNEZ, "movnez")                      \
    X(MOVLTZ, "movltz") X(MOVGEZ, "movgez") X(EXTUI, "extui") X(L32E, "l32e") X(S32E, "s32e")    \
    X(L32R, "l32r") X(L8UI, "l8ui") X(L16UI, "l16ui") X(L32I, "l32i") X(S8I, "s8i")              \
    X(S16I, "s16i") X(S32I, "s32i") X(L16SI, "l16si") X(MOVI, "movi") X(L32AI, "l32ai")          \
    X(ADDI, "addi") X(ADDMI, "addmi") X(S32C1I, "s32c1i") X(S32RI, "s32ri") X(CALL0, "call0")    \
    X(CALL4, "call4") X(CALL8, "call8") X(CALL12, "call12") X(J, "j") X(BEQZ, "beqz")            \
    X(BNEZ, "bnez") X(BLTZ, "bltz") X(BGEZ, "bgez") X(BEQI, "beqi") X(BNEI, "bnei")              \
    X(BLTI, "blti") X(BGEI, "bgei") X(ENTRY, "entry") X(LOOP, "loop") X(LOOPNEZ, "loopnez")      \
    X(LOOPGTZ, "loopgtz") X(BLTUI, "bltui") X(BGEUI, "bgeui") X(BNONE, "bnone") X(BEQ, "beq")    \
    X(BLT, "blt") X(BLTU, "bltu") X(BALL, "ball") X(BBC, "bbc") X(BBCI, "bbci") X(BANY, "bany")  \
    X(BNE, "bne") X(BGE, "bge") X(BGEU, "bgeu") X(BNALL, "bnall") X(BBS, "bbs") X(BBSI, "bbsi")  \
    X(L32I_N, "l32i.n") X(S32I_N, "s32i.n") X(ADD_N, "add.n") X(ADDI_N, "addi.n")                \
    X(MOVI_N, "movi.n") X(BEQZ_N, "beqz.n") X(BNEZ_N, "bnez.n") X(MOV_N, "mov.n")                \
    X(RET_N, "ret.n") X(RETW_N, "retw.n") X(BREAK_N, "break.n") X(NOP_N, "nop.n")                \
    X(ILL_N, "ill.n")

enum class XtensaOp : uint8_t {
#define SIM_XTENSA_ENUM(op, name) op,
    SIM_XTENSA_OPS(SIM_XTENSA_ENUM)
#undef SIM_XTENSA_ENUM
};

// The disassembler's name of `op`; empty for XtensaOp::ILLEGAL.
const char* xtensa_op_name(XtensaOp op);

// One decoded instruction. `r`, `s`, `t` are the raw fields; `imm` is the operand the
// instruction uses, already scaled and sign-extended (branch and call offsets relative
// to the instruction's own address, L32R's offset from its aligned base).
struct XtensaInsn {
    XtensaOp op = XtensaOp::ILLEGAL;
    uint8_t length = 3;  // bytes
    uint8_t r = 0, s = 0, t = 0;
    uint8_t wgroup = 0;  // highest register group (register number / 4) an operand names
    int32_t imm = 0;
};

// Decodes the instruction whose first three bytes (little-endian) are `word`. Instructions
// the variant lacks, and encodings no variant has, decode as XtensaOp::ILLEGAL with the
// length the opcode's first nibble implies.
XtensaInsn xtensa_decode(uint32_t word, const XtensaConfig& config);

// Special register numbers the model gives meaning to.
namespace xsr {
constexpr unsigned LBEG = 0, LEND = 1, LCOUNT = 2, SAR = 3, LITBASE = 5, SCOMPARE1 = 12,
                   WINDOWBASE = 72, WINDOWSTART = 73, ATOMCTL = 99, INTERRUPT = 226,
                   INTCLEAR = 227, INTENABLE = 228, PS = 230, CCOUNT = 234, PRID = 235;
}  // namespace xsr

// PS fields.
namespace xps {
constexpr uint32_t INTLEVEL = 0xF, EXCM = 1u << 4, UM = 1u << 5, OWB_SHIFT = 8,
                   CALLINC_SHIFT = 16, CALLINC = 3u << 16, WOE = 1u << 18;
}  // namespace xps

class XtensaCore final : public Core {
public:
    XtensaCore(Bus& bus, const XtensaConfig& config);

    void reset(uint32_t entry, uint32_t sp) override;
    Step step() override;
    uint32_t pc() const override { return pc_; }
    void set_pc(uint32_t pc) override { pc_ = pc; }

    uint32_t argument(unsigned i) const override;
    void return_from_routine(uint32_t value) override;
    std::string check_routine_call() const override;
    uint32_t stack_pointer() const override { return a(1); }

    uint32_t reg(unsigned i) const override { return a(i & 15); }
    uint64_t instructions_retired() const override { return retired_; }

    // Test and board access beyond the common interface.
    void set_reg(unsigned i, uint32_t value) { a(i & 15) = value; }
    uint32_t physical_reg(unsigned i) const { return ar_[i & 63]; }
    uint32_t special_register(unsigned sr) const;
    void set_special_register(unsigned sr, uint32_t value);
    const XtensaConfig& config() const { return config_; }
    // Forgets decoded instructions; needed after memory holding code changed behind the
    // core's back (the core notices its own stores).
    void flush_decode_cache();

    // Registers a routine returning to its caller may leave changed get this value in
    // `return_from_routine`, so a caller relying on them shows up.
    static constexpr uint32_t CLOBBERED = 0xC10BBE2Du;

private:
    uint32_t a(unsigned i) const { return ar_[(wbase4_ + i) & 63]; }
    uint32_t& a(unsigned i) { return ar_[(wbase4_ + i) & 63]; }
    uint32_t& phys(unsigned frame, unsigned i) { return ar_[(frame * 4 + i) & 63]; }
    bool ws_bit(unsigned frame) const { return (windowstart_ >> (frame & 15)) & 1; }
    void set_windowbase(uint32_t wb) {
        windowbase_ = wb & 15;
        wbase4_ = windowbase_ * 4;
    }
    unsigned callinc() const { return (ps_ >> xps::CALLINC_SHIFT) & 3; }

    const XtensaInsn* fetch_insn(Step& st);  // decodes into the cache; null on a fetch fault
    bool window_check(unsigned group, Step& st);
    bool spill_frame(unsigned frame, Step& st);
    bool restore_frame(unsigned frame, unsigned n, Step& st);
    bool mem_load(uint32_t addr, unsigned size, uint32_t& value, Step& st);
    bool mem_store(uint32_t addr, unsigned size, uint32_t value, Step& st);
    bool read_sr(unsigned sr, uint32_t& value) const;
    bool write_sr(unsigned sr, uint32_t value);
    bool sr_exists(unsigned sr, bool write) const;
    void execute(const XtensaInsn& d, Step& st);

    Bus& bus_;
    XtensaConfig config_;
    std::array<uint32_t, 64> ar_{};
    uint32_t pc_ = 0;
    uint32_t ps_ = 0;
    uint32_t sar_ = 0;
    uint32_t windowbase_ = 0, wbase4_ = 0;
    uint32_t windowstart_ = 1;
    uint32_t lbeg_ = 0, lend_ = 0, lcount_ = 0;
    uint32_t litbase_ = 0;
    uint32_t ccount_offset_ = 0;
    std::array<uint32_t, 256> sregs_{};  // plain storage for the rest
    uint64_t retired_ = 0;
    // The instruction just executed was a CALL4/8/12 or CALLX4/8/12.
    bool arrived_by_windowed_call_ = false;
    bool arrived_by_call_ = false;

    struct CacheEntry {
        uint32_t pc = 0;
        bool valid = false;
        XtensaInsn insn;
    };
    static constexpr unsigned CACHE_SIZE = 4096;
    std::unique_ptr<CacheEntry[]> cache_;
    uint32_t cached_lo_ = UINT32_MAX, cached_hi_ = 0;  // address range of cached code
};

}  // namespace sim::cpu
