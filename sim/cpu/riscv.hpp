// RV32IMC as the ESP32-C3 runs it: the base integer set, multiply and divide, the
// compressed forms, and the few machine-mode CSRs start-up code touches. Misaligned
// loads and stores fault (the C3 has no hardware support for them); so does every
// encoding outside these extensions, floating point included. Traps are not taken: a
// fault stops the core and is reported in the step's result.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/cpu/cpu.hpp"

namespace sim::cpu {

class RiscvCore final : public Core {
public:
    explicit RiscvCore(Bus& bus) : bus_(bus) {}

    void reset(uint32_t entry, uint32_t sp) override;
    Step step() override;
    uint32_t pc() const override { return pc_; }
    void set_pc(uint32_t pc) override { pc_ = pc; }

    uint32_t argument(unsigned i) const override { return i < 8 ? x_[10 + i] : 0; }
    void return_from_routine(uint32_t value) override;
    std::string check_routine_call() const override;
    uint32_t stack_pointer() const override { return x_[2]; }

    uint32_t reg(unsigned i) const override { return i < 32 ? x_[i] : 0; }
    void set_reg(unsigned i, uint32_t value) {
        if (i > 0 && i < 32) x_[i] = value;
    }
    uint64_t instructions_retired() const override { return retired_; }

    // CSR numbers the model keeps; any other CSR access is an illegal instruction.
    static constexpr uint16_t MSTATUS = 0x300, MISA = 0x301, MIE = 0x304, MTVEC = 0x305,
                              MSCRATCH = 0x340, MEPC = 0x341, MCAUSE = 0x342, MTVAL = 0x343,
                              MIP = 0x344, MHARTID = 0xF14, MCYCLE = 0xB00, CYCLE = 0xC00;
    uint32_t csr(uint16_t number) const;

private:
    Step execute32(uint32_t insn);
    Step execute16(uint32_t insn);
    Step fault(Fault f, uint32_t addr = 0) const { return Step{f, pc_, addr, false}; }
    bool load(uint32_t addr, unsigned size, bool sign, uint32_t& out, Step& st);
    bool store(uint32_t addr, unsigned size, uint32_t value, Step& st);
    bool csr_access(uint16_t number, uint32_t& value, bool write, uint32_t new_value);
    void write(unsigned rd, uint32_t value) {
        x_[rd] = value;
        x_[0] = 0;
    }

    Bus& bus_;
    std::array<uint32_t, 32> x_{};
    uint32_t pc_ = 0;
    uint64_t retired_ = 0;
    uint32_t mstatus_ = 0x1800;  // MPP = machine
    uint32_t mie_ = 0, mtvec_ = 0, mscratch_ = 0, mepc_ = 0, mcause_ = 0, mtval_ = 0;
};

}  // namespace sim::cpu
