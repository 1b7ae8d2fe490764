// The RV32IMC model against two outside oracles: the cross toolchain's disassembler for
// which encodings exist and how long they are (on the C3 stub image and on generated
// words), and QEMU for what generated instruction sequences compute.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brennix/stubs/stub_images.hpp"
#include "sim/cpu/riscv.hpp"

namespace {

using sim::cpu::Fault;
using sim::cpu::RiscvCore;

const char* const OBJDUMP = "riscv64-unknown-elf-objdump";
const char* const GCC = "riscv64-unknown-elf-gcc";
const char* const QEMU = "qemu-system-riscv32";

// Goes by the shell's exit status: `command -v` returns 0 only when it finds the tool, and its
// output is discarded.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A scratch directory that goes with the object.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/rv-oracle-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Deletes the whole tree, so the object must outlive every command that reads its files, and a
    // copy would delete the same directory.
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Collects standard output only. The exit status is dropped, so a failed command shows up as short
// or empty output, which callers catch by checking sizes.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// tool opens it.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A flat memory that accepts everything: only decoding can fail on it.
class OpenBus final : public sim::cpu::Bus {
public:
    // Sparse: an address that was never set reads as zero.
    std::map<uint32_t, uint8_t> bytes;
    bool fetch(uint32_t addr, unsigned size, uint32_t& v) override { return load(addr, size, v); }
    bool load(uint32_t addr, unsigned size, uint32_t& v) override {
        v = 0;
        for (unsigned i = 0; i < size; ++i) v |= uint32_t{byte(addr + i)} << (8 * i);
        return true;
    }
    // Dropping the data keeps a stepped store from altering the encodings that later steps read
    // from the same bus.
    bool store(uint32_t, unsigned, uint32_t) override { return true; }
    uint8_t byte(uint32_t a) const {
        auto it = bytes.find(a);
        return it == bytes.end() ? 0 : it->second;
    }
};

// One line of the objdump listing; length is in bytes, 2 or 4.
struct Disassembled {
    uint32_t addr;
    unsigned length;
    std::string mnemonic;
    // objdump prints words it cannot decode as a data directive starting with a dot, and gives the
    // defined illegal encodings the unimp names.
    bool legal() const { return mnemonic[0] != '.' && mnemonic != "c.unimp" && mnemonic != "unimp"; }
    // True where the pc after a step need not be the next address. The names are the unaliased
    // ones, so j, ret or beqz need no entry.
    bool transfers_control() const {
        static const char* const JUMPS[] = {"jal", "jalr", "beq", "bne", "blt", "bge", "bltu", "bgeu", "c.j",
                                            "c.jal", "c.jr", "c.jalr", "c.beqz", "c.bnez", "ebreak", "c.ebreak",
                                            "ecall", "mret", "wfi"};
        for (const char* j : JUMPS)
            if (mnemonic == j) return true;
        return false;
    }
};

// objdump's reading of the instructions in `elf_or_bin`.
std::vector<Disassembled> disassemble(const std::string& args) {
    std::vector<Disassembled> out;
    // no-aliases makes objdump print base mnemonics, which legal() and transfers_control() compare
    // against.
    std::istringstream in(run(std::string(OBJDUMP) + " -d -M numeric,no-aliases " + args));
    std::string line;
    while (std::getline(in, line)) {
        unsigned addr;
        char hex[16], mnem[32];
        // A line such as "  0: 4501  c.li x10,0" yields address 0, hex 4501 and c.li. Headings and
        // labels do not fill all three fields and are skipped.
        if (std::sscanf(line.c_str(), " %x: %15s %31s", &addr, hex, mnem) != 3) continue;
        // Two hex digits make a byte, so 4 digits are a compressed instruction and 8 a full one.
        size_t digits = std::string(hex).size();
        if (digits != 4 && digits != 8) continue;
        out.push_back({addr, static_cast<unsigned>(digits / 2), mnem});
    }
    return out;
}

// One instruction on the model: its fault, and how far the pc moved.
struct Decoded {
    Fault fault;
    uint32_t advance;
};

// Uses a new core for each instruction, so no register or pc carries over from the one before. The
// advance is unsigned and wraps for a backward jump, which is why compare_decoding ignores it for
// control transfers.
Decoded step_at(OpenBus& bus, uint32_t addr) {
    RiscvCore core(bus);
    core.reset(addr, 0x1000);
    sim::cpu::Step s = core.step();
    return {s.fault, core.pc() - addr};
}

// The disassembler shows shifts by 32 or more, which RV32 reserves.
bool reserved_on_rv32(uint32_t word, unsigned length) {
    // Opcode 0x13 with funct3 1 or 5 is an immediate shift, and bit 25 is the sixth bit of its
    // amount. For example 0x02009093, slli x1, x1, 32, has that bit set.
    if (length == 4) return (word & 0x7Fu) == 0x13 && ((word >> 12) & 3u) == 1 && (word & (1u << 25));
    // In the compressed shifts bit 12 holds the sixth bit of the amount; when it is clear the
    // shift is below 32.
    if (!(word & 0x1000u)) return false;
    uint32_t quadrant = word & 3u, f3 = (word >> 13) & 7u;
    // Quadrant 2 with f3 0 is c.slli; quadrant 1 with f3 4 is c.srli or c.srai when bits 11:10 are
    // 0 or 1. The value 2 there is c.andi, whose bit 12 is an immediate's sign and perfectly
    // valid.
    return (quadrant == 2 && f3 == 0) || (quadrant == 1 && f3 == 4 && ((word >> 10) & 3u) < 2);
}

// Compares legality and length for every instruction objdump found.
void compare_decoding(OpenBus& bus, const std::vector<Disassembled>& listing, size_t* checked = nullptr) {
    for (const Disassembled& d : listing) {
        Decoded got = step_at(bus, d.addr);
        // Only this fault means the encoding was rejected. Any other fault, such as one an ebreak
        // may raise, comes after a successful decode.
        bool legal = got.fault != Fault::IllegalInstruction;
        uint32_t word = 0;
        bus.load(d.addr, d.length, word);
        EXPECT_EQ(legal, d.legal() && !reserved_on_rv32(word, d.length)) << std::hex << "0x" << word << " at 0x" << d.addr << ": objdump says "
                                    << d.mnemonic;
        // The pc shows the instruction's length only if it ran without a fault and falls through
        // to its successor.
        if (got.fault == Fault::None && d.legal() && !d.transfers_control()) {
            EXPECT_EQ(got.advance, d.length) << std::hex << "0x" << word << " (" << d.mnemonic << ")";
        }
        if (checked) ++*checked;
    }
}

class RiscvOracle : public testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running.
    void SetUp() override {
        if (!have(OBJDUMP) || !have(GCC)) GTEST_SKIP() << "the RISC-V cross toolchain is not installed";
    }
};

}  // namespace

TEST_F(RiscvOracle, EveryInstructionOfTheC3StubDecodesAsTheDisassemblerReadsIt) {
    const brennix::StubImage& image = brennix::stub_image(brennix::StubFamily::ESP32C3);
    TempDir dir;
    std::string bin = dir.file("text.bin");
    write_file(bin, std::string(image.text.begin(), image.text.end()));
    char vma[32];
    std::snprintf(vma, sizeof vma, "0x%x", image.text_start);
    // A raw binary has no header, so the architecture and base address are given here, and -D
    // takes in its section even though it is not marked as code. The base makes listing addresses
    // match those filled into the bus below.
    auto listing = disassemble("-b binary -m riscv:rv32 --adjust-vma=" + std::string(vma) + " -D " + bin);
    // Instructions of 4 bytes alone would give exactly size / 4 entries, so this demands some
    // compressed ones and also catches an objdump that printed nothing.
    ASSERT_GT(listing.size(), image.text.size() / 4);
    OpenBus bus;
    for (size_t i = 0; i < image.text.size(); ++i) bus.bytes[image.text_start + static_cast<uint32_t>(i)] = image.text[i];
    // compare_decoding accepts a word that both sides reject, so the stub's own legality is
    // checked separately.
    for (const Disassembled& d : listing) EXPECT_TRUE(d.legal()) << "stub holds " << d.mnemonic << std::hex << " at 0x" << d.addr;
    compare_decoding(bus, listing);
}

// Random words across the opcode space, weighted towards the major opcodes of RV32IM.
TEST_F(RiscvOracle, GeneratedEncodingsAreLegalExactlyWhenTheDisassemblerKnowsThem) {
    // A fixed seed makes every run test the same words.
    std::mt19937 rng(20261215);
    // MISC-MEM is left out: the base set executes a FENCE with its reserved fields set, the
    // disassembler shows no instruction there.
    static const uint32_t OPCODES[] = {0x03, 0x13, 0x17, 0x23, 0x33, 0x37, 0x63, 0x67, 0x6F,
                                       0x07, 0x27, 0x2F, 0x43, 0x53, 0x1B, 0x3B, 0x0B};
    std::ostringstream src;
    src << ".text\n.globl _start\n_start:\n";
    std::vector<uint32_t> words;
    for (int i = 0; i < 3000; ++i) {
        uint32_t w = rng();
        if (i % 2 == 0) {
            // Every listed opcode ends in binary 11, so these words stay 4 bytes long.
            w = (w & ~0x7Fu) | OPCODES[rng() % std::size(OPCODES)];
            // The mask clears bits 31 to 26 and leaves bit 25, so funct7 becomes 0 or 1. Purely
            // random bits would seldom hit the values that the register operations need.
            if (rng() % 3 == 0) w &= 0x03FFFFFFu;  // funct7 mostly zero or one
            if (rng() % 5 == 0) w |= 0x02000000u;
        } else {
            w &= 0xFFFF;
            // Low bits 11 would announce a 4-byte instruction; flipping bit 0 turns them into 10,
            // which is quadrant 2.
            if ((w & 3u) == 3u) w ^= 1u;  // a 16-bit form
        }
        src << ".insn 0x" << std::hex << w << "\n";
        words.push_back(w);
    }
    TempDir dir;
    write_file(dir.file("g.S"), src.str());
    std::string obj = dir.file("g.o");
    ASSERT_EQ(std::system((std::string(GCC) + " -march=rv32imc -mabi=ilp32 -c " + dir.file("g.S") + " -o " + obj).c_str()), 0);
    auto listing = disassemble(obj);
    // The two lists must have equal length, or a word the assembler split or merged would shift
    // all later addresses against the bus.
    ASSERT_EQ(listing.size(), words.size());
    OpenBus bus;
    // The object file is not linked, so its text starts at address 0, and the bytes are laid out
    // here at the same addresses.
    uint32_t at = 0;
    for (uint32_t w : words) {
        unsigned len = (w & 3u) == 3u ? 4 : 2;
        for (unsigned i = 0; i < len; ++i) bus.bytes[at + i] = static_cast<uint8_t>(w >> (8 * i));
        at += len;
    }
    size_t checked = 0;
    compare_decoding(bus, listing, &checked);
    EXPECT_EQ(checked, words.size());
}

namespace {

// A generated program: random register values, a random body, then every register and
// the scratch buffer printed in hex on the UART, then the test device's exit.
std::string generated_program(uint32_t seed) {
    std::mt19937 rng(seed);
    // Returning the pointer is fine because the list holds string literals, which outlive it.
    auto pick = [&](std::initializer_list<const char*> list) { return *(list.begin() + rng() % list.size()); };
    // x2 and x8 point into the buffer, x31 is the printer's; the rest are fair game.
    auto reg = [&] {
        // x2 and x8 must keep their addresses, since every generated load and store goes through
        // them. x0 is included so that writes to it are seen to have no effect.
        static const int FREE[] = {0, 1, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
        return "x" + std::to_string(FREE[rng() % std::size(FREE)]);
    };
    // For compressed forms in which a destination of x0 is reserved or only a hint.
    auto nonzero = [](std::string r) { return r == "x0" ? std::string("x1") : r; };
    // Three-bit register fields reach x8 to x15, and x8 is held back as the buffer's address.
    auto creg = [&] { return "x" + std::to_string(9 + rng() % 7); };  // x9..x15
    std::ostringstream s;
    s << ".text\n.globl _start\n_start:\n  la x8, buf\n  addi x2, x8, 128\n";
    // About a quarter of the values lie in 0 to 63, the rest span all 32 bits.
    for (int r = 1; r < 31; ++r)
        if (r != 2 && r != 8) s << "  li x" << r << ", " << static_cast<int32_t>(rng() % 4 == 0 ? rng() % 64 : rng()) << "\n";
    for (int i = 0; i < 400; ++i) {
        int imm12 = static_cast<int>(rng() % 4096) - 2048;
        switch (rng() % 12) {
        case 0:
        case 1:
            s << "  " << pick({"add", "sub", "sll", "slt", "sltu", "xor", "srl", "sra", "or", "and"}) << " " << reg()
              << ", " << reg() << ", " << reg() << "\n";
            break;
        case 2:
            // Divisors may be zero: RISC-V defines the results instead of trapping, with a
            // quotient of all ones and the dividend as remainder.
            s << "  " << pick({"mul", "mulh", "mulhsu", "mulhu", "div", "divu", "rem", "remu"}) << " " << reg() << ", "
              << reg() << ", " << reg() << "\n";
            break;
        case 3:
            s << "  " << pick({"addi", "slti", "sltiu", "xori", "ori", "andi"}) << " " << reg() << ", " << reg() << ", "
              << imm12 << "\n";
            break;
        case 4: s << "  " << pick({"slli", "srli", "srai"}) << " " << reg() << ", " << reg() << ", " << rng() % 32 << "\n"; break;
        // auipc yields an address, so both sides have to run the program at the same base.
        case 5: s << "  " << pick({"lui", "auipc"}) << " " << reg() << ", " << rng() % 0x100000 << "\n"; break;
        case 6: {
            const char* op = pick({"lb", "lbu", "lh", "lhu", "lw"});
            // The second letter gives the access width. Rounding down keeps the offset aligned:
            // 127 becomes 124 for a word, so the access ends at byte 127 of the buffer.
            unsigned align = op[1] == 'w' ? 4 : op[1] == 'h' ? 2 : 1;
            s << "  " << op << " " << reg() << ", " << (rng() % 128) / align * align << "(x8)\n";
            break;
        }
        case 7: {
            const char* op = pick({"sb", "sh", "sw"});
            unsigned align = op[1] == 'w' ? 4 : op[1] == 'h' ? 2 : 1;
            s << "  " << op << " " << reg() << ", " << (rng() % 128) / align * align << "(x8)\n";
            break;
        }
        case 8:
            // Branches only go forward, over a single addi, so the body always ends, and the
            // register that was or was not incremented records the outcome.
            s << "  " << pick({"beq", "bne", "blt", "bge", "bltu", "bgeu"}) << " " << reg() << ", " << reg()
              << ", 1f\n  addi " << reg() << ", " << reg() << ", 1\n1:\n";
            break;
        case 9:
            s << "  " << pick({"c.beqz", "c.bnez"}) << " " << creg() << ", 1f\n  c.addi x9, 3\n1:\n";
            break;
        case 10:
            switch (rng() % 8) {
            case 0: s << "  c.lw " << creg() << ", " << (rng() % 32) * 4 << "(x8)\n"; break;
            case 1: s << "  c.sw " << creg() << ", " << (rng() % 32) * 4 << "(x8)\n"; break;
            // x2 is buf + 128, so the stack forms cover bytes 128 to 255 while those based on x8
            // cover 0 to 127.
            case 2: s << "  c.lwsp " << nonzero(reg()) << ", " << (rng() % 32) * 4 << "(x2)\n"; break;
            case 3: s << "  c.swsp " << reg() << ", " << (rng() % 32) * 4 << "(x2)\n"; break;
            // Only computes an address, up to x2 + 1020, and never accesses it. An immediate of
            // zero is reserved, hence the 1.
            case 4: s << "  c.addi4spn " << creg() << ", x2, " << (1 + rng() % 255) * 4 << "\n"; break;
            case 5: s << "  " << pick({"c.srli", "c.srai"}) << " " << creg() << ", " << 1 + rng() % 31 << "\n"; break;
            case 6: s << "  c.andi " << creg() << ", " << static_cast<int>(rng() % 64) - 32 << "\n"; break;
            default: s << "  " << pick({"c.sub", "c.xor", "c.or", "c.and"}) << " " << creg() << ", " << creg() << "\n";
            }
            break;
        default: {
            std::string rd = nonzero(reg());
            switch (rng() % 6) {
            case 0: s << "  c.li " << rd << ", " << static_cast<int>(rng() % 64) - 32 << "\n"; break;
            case 1: s << "  c.lui " << (rd == "x2" ? "x3" : rd) << ", " << 1 + rng() % 31 << "\n"; break;
            case 2: s << "  c.addi " << rd << ", " << (rng() % 2 ? 1 : -1) * static_cast<int>(1 + rng() % 31) << "\n"; break;
            case 3: s << "  c.slli " << rd << ", " << 1 + rng() % 31 << "\n"; break;
            case 4: s << "  c.mv " << rd << ", " << (rd == "x1" ? "x3" : "x1") << "\n"; break;
            // The jump skips the first c.add, and the second adds the return address from x1 to
            // rd, so a wrong link value shows in the dump.
            default: s << "  jal x1, 1f\n  c.add " << rd << ", " << rd << "\n1:\n  c.add " << rd << ", x1\n";
            }
        }
        }
    }
    // x31 is overwritten only now, and all registers are saved before the printing loop reuses
    // some of them.
    s << "  la x31, regs\n";
    for (int r = 1; r < 31; ++r) s << "  sw x" << r << ", " << 4 * r << "(x31)\n";
    // The loop prints 380 bytes, 124 of regs and the 256 of buf right behind them. Each nibble
    // gets 48 added, and 39 more from 58 up: 10 becomes 58, then 97, which is 'a'. Bytes go out in
    // memory order, so 0x12345678 appears as 78563412. The closing jump holds the core until the
    // test device ends the run.
    s << R"(  la x10, regs
  li x11, 380
  li x12, 0x10000000
2:
  lbu x13, 0(x10)
  srli x14, x13, 4
  andi x15, x13, 15
  addi x14, x14, 48
  li x16, 58
  blt x14, x16, 3f
  addi x14, x14, 39
3:
  sb x14, 0(x12)
  addi x15, x15, 48
  blt x15, x16, 4f
  addi x15, x15, 39
4:
  sb x15, 0(x12)
  addi x10, x10, 1
  addi x11, x11, -1
  bnez x11, 2b
  li x5, 0x100000
  li x6, 0x5555
  sw x6, 0(x5)
5:
  j 5b
  .balign 4
regs: .space 124
buf: .space 256
)";
    return s.str();
}

// RAM at QEMU's 0x80000000, its UART's transmit register and its test device.
class VirtBus final : public sim::cpu::Bus {
public:
    static constexpr uint32_t RAM = 0x80000000, RAM_SIZE = 0x10000;
    std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_SIZE, 0);
    std::string uart;
    bool exited = false;
    bool fetch(uint32_t a, unsigned n, uint32_t& v) override { return load(a, n, v); }
    bool load(uint32_t a, unsigned n, uint32_t& v) override {
        // The unsigned difference wraps for addresses below RAM, so one comparison rejects both
        // sides of the range.
        if (a - RAM >= RAM_SIZE) return false;
        v = 0;
        for (unsigned i = 0; i < n; ++i) v |= uint32_t{ram[a - RAM + i]} << (8 * i);
        return true;
    }
    bool store(uint32_t a, unsigned n, uint32_t v) override {
        // Keeps the low byte whatever the access width.
        if (a == 0x10000000) {
            uart += static_cast<char>(v);
            return true;
        }
        // Any value written ends the run. The program spins afterwards, so this flag is what stops
        // the stepping loop.
        if (a == 0x100000) {
            exited = true;
            return true;
        }
        if (a - RAM >= RAM_SIZE) return false;
        for (unsigned i = 0; i < n; ++i) ram[a - RAM + i] = static_cast<uint8_t>(v >> (8 * i));
        return true;
    }
};

}  // namespace

// Runs one binary on QEMU and on the model and compares the text each prints.
TEST_F(RiscvOracle, GeneratedProgramsComputeWhatQemuComputes) {
    if (!have(QEMU)) GTEST_SKIP() << "QEMU is not installed";
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir dir;
        write_file(dir.file("p.S"), generated_program(seed));
        std::string elf = dir.file("p.elf"), bin = dir.file("p.bin");
        // The link address is where QEMU's virt machine and VirtBus both have RAM, so la and auipc
        // give equal results on the two.
        ASSERT_EQ(std::system((std::string(GCC) + " -march=rv32imc -mabi=ilp32 -nostdlib -static -Wl,-Ttext=0x80000000 " +
                               dir.file("p.S") + " -o " + elf)
                                  .c_str()),
                  0);
        // Leaves only the bytes from the link address on, so offset 0 of the file is _start.
        ASSERT_EQ(std::system(("riscv64-unknown-elf-objcopy -O binary " + elf + " " + bin).c_str()), 0);
        // -nographic sends the UART to standard output, and the timeout ends a program that never
        // reaches its exit.
        std::string expected = run("timeout 30 " + std::string(QEMU) + " -M virt -bios none -nographic -kernel " + elf);
        // 380 bytes at two digits each; a crash or timeout in QEMU would leave fewer.
        ASSERT_EQ(expected.size(), 760u) << expected;

        VirtBus bus;
        std::ifstream in(bin, std::ios::binary);
        std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_LT(image.size(), VirtBus::RAM_SIZE);
        std::copy(image.begin(), image.end(), bus.ram.begin());
        RiscvCore core(bus);
        core.reset(VirtBus::RAM, 0);
        // The body is at most some 1,200 instructions and the printing loop about 5,700, so the
        // limit only stops a model that has gone astray.
        for (int i = 0; i < 200000 && !bus.exited; ++i) {
            sim::cpu::Step s = core.step();
            ASSERT_EQ(s.fault, Fault::None) << std::hex << "at 0x" << s.pc;
        }
        // The exit store follows the last digit, so the output is complete here. Word n below 31
        // is register xn, and words from 31 on are the buffer.
        ASSERT_TRUE(bus.exited);
        // Registers x1..x30 (the first word is x0's slot, never written) and the buffer.
        for (size_t i = 0; i < expected.size(); i += 8)
            EXPECT_EQ(bus.uart.substr(i, 8), expected.substr(i, 8)) << "word " << i / 8;
    }
}
