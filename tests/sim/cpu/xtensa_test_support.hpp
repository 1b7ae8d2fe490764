// Helpers for the Xtensa model's tests: a memory map in host vectors, an instruction
// encoder, and the outside oracles (the cross disassembler and QEMU), found on PATH.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/cpu/xtensa.hpp"

namespace xtest {

using Bytes = std::vector<uint8_t>;

// Regions of plain memory plus optional I/O windows; everything else is a bus error.
class FlatBus : public sim::cpu::Bus {
public:
    struct Region {
        uint32_t base = 0;
        Bytes bytes;
        bool writable = true;
        bool code = true;       // instruction fetches allowed
        bool words_only = false;  // loads and stores of 32 bits only (instruction RAM)
    };
    // Handles an access inside [base, base + size); `write` tells the direction.
    using Io = std::function<bool(uint32_t addr, unsigned size, bool write, uint32_t& value)>;

    Region& add(uint32_t base, uint32_t size, bool writable = true, bool code = true);
    void add_io(uint32_t base, uint32_t size, Io io);
    void write_bytes(uint32_t addr, const Bytes& data);
    Bytes read_bytes(uint32_t addr, uint32_t len) const;
    uint32_t read32(uint32_t addr) const;
    void write32(uint32_t addr, uint32_t value);

    bool fetch(uint32_t addr, unsigned size, uint32_t& value) override;
    bool load(uint32_t addr, unsigned size, uint32_t& value) override;
    bool store(uint32_t addr, unsigned size, uint32_t value) override;

    uint64_t stores = 0;

private:
    Region* find(uint32_t addr, unsigned size);
    const Region* find(uint32_t addr, unsigned size) const;
    struct IoWindow {
        uint32_t base, size;
        Io io;
    };
    std::vector<Region> regions_;
    std::vector<IoWindow> io_;
};

// Instruction encodings, from the instruction formats of the Xtensa ISA.
namespace enc {
Bytes rrr(unsigned op0, unsigned t, unsigned s, unsigned r, unsigned op1, unsigned op2);
Bytes rri8(unsigned op0, unsigned t, unsigned s, unsigned r, unsigned imm8);
Bytes rrrn(unsigned op0, unsigned t, unsigned s, unsigned r);
Bytes movi(unsigned at, int32_t value);          // -2048..2047
Bytes l32r(unsigned at, uint32_t pc, uint32_t literal_addr);
Bytes call(unsigned n, uint32_t pc, uint32_t target);  // CALL0/4/8/12
Bytes callx(unsigned n, unsigned as);
Bytes entry(unsigned as, uint32_t frame);
Bytes retw();
Bytes retw_n();
Bytes ret();
Bytes j(uint32_t pc, uint32_t target);
Bytes simcall();
Bytes s32i(unsigned at, unsigned as, uint32_t offset);
Bytes l32i(unsigned at, unsigned as, uint32_t offset);
Bytes rsr(unsigned at, unsigned sr);
Bytes wsr(unsigned at, unsigned sr);
Bytes addi(unsigned at, unsigned as, int32_t imm);
Bytes break_();
}  // namespace enc

// Appends `b` to `code`.
inline void emit(Bytes& code, const Bytes& b) { code.insert(code.end(), b.begin(), b.end()); }

// The full path of `program` on PATH, or nothing.
std::optional<std::string> find_program(const std::string& program);

// What the disassembler says about each instruction it starts at an address.
struct Disassembled {
    unsigned length = 0;
    std::string mnemonic;  // ".byte" where it knows no instruction
    std::string hex;       // the bytes, in memory order
};
// Runs `objdump -D -b binary -m xtensa` on `code` placed at `base`.
std::map<uint32_t, Disassembled> disassemble(const std::string& objdump, const Bytes& code, uint32_t base);

// A minimal ELF executable with one loadable segment, as QEMU's -kernel takes it.
Bytes make_elf(const Bytes& image, uint32_t base, uint32_t entry);

// Runs `argv` with its standard output captured; nothing if it could not start or ran
// longer than `timeout_s` (then it is killed).
std::optional<std::string> run_captured(const std::vector<std::string>& argv, int timeout_s);

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const Bytes& data) const;

private:
    std::string path_;
};

}  // namespace xtest
