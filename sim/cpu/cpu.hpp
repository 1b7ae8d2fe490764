// Instruction-set models that run uploaded code on the virtual board. A core fetches,
// loads and stores through a `Bus` that knows the family's memory map; it knows nothing
// of peripherals or ROM routines. The board drives a core one instruction at a time and
// handles calls into the mask ROM itself, through the core's calling-convention helpers.
#pragma once

#include <cstdint>
#include <string>

namespace sim::cpu {

// Why an access or an instruction stopped the core. Anything but None is a crash.
enum class Fault {
    None,
    IllegalInstruction,
    FetchError,      // instruction fetch from memory that cannot hold code
    LoadError,       // load from unmapped memory, or a width the region refuses
    StoreError,      // store to unmapped or read-only memory, or a width the region refuses
    Misaligned,      // unaligned access where the core faults on it
    WindowError,     // register window misuse the chip's vectors could not recover
    Breakpoint,      // BREAK / EBREAK
};

const char* fault_name(Fault fault);

// The address space as one core sees it. `size` is 1, 2 or 4 bytes; values are
// little-endian and zero-extended. A false return is a bus error at that address.
class Bus {
public:
    virtual ~Bus() = default;
    virtual bool fetch(uint32_t addr, unsigned size, uint32_t& value) = 0;
    virtual bool load(uint32_t addr, unsigned size, uint32_t& value) = 0;
    virtual bool store(uint32_t addr, unsigned size, uint32_t value) = 0;
};

// The outcome of one step.
struct Step {
    Fault fault = Fault::None;
    uint32_t pc = 0;         // the instruction that faulted (or the next one to run)
    uint32_t addr = 0;       // the faulting data address, where there is one
    bool waiting = false;    // WAITI / WFI: idle until an interrupt (none are modelled)
};

class Core {
public:
    virtual ~Core() = default;

    // Starts execution at `entry` with the register state the ROM leaves when it jumps to
    // loaded code (stack pointer `sp`, everything else zero; on windowed Xtensa
    // WINDOWBASE 0 and WINDOWSTART with only bit 0 set, PS as the ROM leaves it).
    virtual void reset(uint32_t entry, uint32_t sp) = 0;
    // Runs one instruction.
    virtual Step step() = 0;
    virtual uint32_t pc() const = 0;
    virtual void set_pc(uint32_t pc) = 0;

    // Calling convention, for the board's models of ROM routines. The board intercepts a
    // call when the core's pc reaches a routine's entry address, before the routine's
    // first instruction would run.
    // `argument(i)` is the i-th integer argument as the routine would see it on entry
    // (a0..a7 on RISC-V; a2..a7 on call0 Xtensa; on windowed Xtensa the caller's
    // a(2+N+i) for a CALLN, i.e. the callee's a(2+i) once ENTRY has rotated the window).
    virtual uint32_t argument(unsigned i) const = 0;
    // Ends the routine as its return instruction would, with `value` as its result
    // (a0 on RISC-V, a2 on Xtensa): pc goes to the return address, and on windowed
    // Xtensa the result lands in the caller's a(N+2) and the window is as before the call.
    virtual void return_from_routine(uint32_t value) = 0;
    // Empty when the pending routine call follows the convention a ROM routine needs;
    // otherwise why not (for example a windowed routine reached by CALL0/CALLX0, so no
    // window rotation was requested in PS.CALLINC).
    virtual std::string check_routine_call() const = 0;
    // Stack pointer as the routine sees it.
    virtual uint32_t stack_pointer() const = 0;

    // Diagnostics for panic lines and tests.
    virtual uint32_t reg(unsigned i) const = 0;  // the visible a0..a15 / x0..x31
    virtual uint64_t instructions_retired() const = 0;
};

}  // namespace sim::cpu
