/*
 * Backs the processor model's tests with memory, hand-encoded instructions and outside tools.
 * FlatBus answers the core's fetches, loads and stores from host vectors; loads and stores try the
 * I/O windows before the plain regions, and a false result is the bus error. Tests place and
 * inspect data through the byte helpers, which skip windows and access flags. The functions in enc
 * return one instruction's bytes in memory order, ready to be appended to code. For cross-checks,
 * disassemble writes such code to a TempDir, runs the tool through run_captured and parses what it
 * prints, while make_elf wraps an image for an emulator.
 */
#include "xtensa_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace xtest {

// The returned reference points into a vector, so use it before the next add, which may move the
// regions.
FlatBus::Region& FlatBus::add(uint32_t base, uint32_t size, bool writable, bool code) {
    Region r;
    r.base = base;
    r.bytes.assign(size, 0);
    r.writable = writable;
    r.code = code;
    regions_.push_back(std::move(r));
    return regions_.back();
}

void FlatBus::add_io(uint32_t base, uint32_t size, Io io) { io_.push_back({base, size, std::move(io)}); }

// The whole access must lie in one region. The ends are summed in 64 bits, so a region reaching
// the top of the address space does not wrap.
FlatBus::Region* FlatBus::find(uint32_t addr, unsigned size) {
    for (auto& r : regions_)
        if (addr >= r.base && uint64_t{addr} + size <= uint64_t{r.base} + r.bytes.size()) return &r;
    return nullptr;
}

const FlatBus::Region* FlatBus::find(uint32_t addr, unsigned size) const {
    return const_cast<FlatBus*>(this)->find(addr, size);
}

// Goes byte by byte, so data may run across adjoining regions. On a gap it throws with the earlier
// bytes already written.
void FlatBus::write_bytes(uint32_t addr, const Bytes& data) {
    for (size_t i = 0; i < data.size(); ++i) {
        Region* r = find(addr + static_cast<uint32_t>(i), 1);
        if (!r) throw std::runtime_error("test image outside memory");
        r->bytes[addr + i - r->base] = data[i];
    }
}

Bytes FlatBus::read_bytes(uint32_t addr, uint32_t len) const {
    Bytes out(len);
    for (uint32_t i = 0; i < len; ++i) {
        const Region* r = find(addr + i, 1);
        if (!r) throw std::runtime_error("read outside memory");
        out[i] = r->bytes[addr + i - r->base];
    }
    return out;
}

uint32_t FlatBus::read32(uint32_t addr) const {
    Bytes b = read_bytes(addr, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void FlatBus::write32(uint32_t addr, uint32_t value) {
    write_bytes(addr, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

bool FlatBus::fetch(uint32_t addr, unsigned size, uint32_t& value) {
    // Fetches do not reach the I/O windows, and words_only does not apply to them, so 2- and
    // 3-byte instructions can be read from word-only memory.
    Region* r = find(addr, size);
    if (!r || !r->code) return false;
    value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint32_t{r->bytes[addr - r->base + i]} << (8 * i);
    return true;
}

bool FlatBus::load(uint32_t addr, unsigned size, uint32_t& value) {
    // The first window holding the address decides alone, even if it refuses. Subtracting the base
    // avoids base + size, which could wrap.
    for (auto& w : io_)
        if (addr >= w.base && addr - w.base < w.size) return w.io(addr, size, false, value);
    Region* r = find(addr, size);
    if (!r || (r->words_only && size != 4)) return false;
    value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint32_t{r->bytes[addr - r->base + i]} << (8 * i);
    return true;
}

bool FlatBus::store(uint32_t addr, unsigned size, uint32_t value) {
    for (auto& w : io_)
        if (addr >= w.base && addr - w.base < w.size) return w.io(addr, size, true, value);
    Region* r = find(addr, size);
    if (!r || !r->writable || (r->words_only && size != 4)) return false;
    for (unsigned i = 0; i < size; ++i) r->bytes[addr - r->base + i] = static_cast<uint8_t>(value >> (8 * i));
    // Counts only stores into regions; those handled by an I/O window returned earlier.
    ++stores;
    return true;
}

namespace enc {

namespace {
Bytes le3(uint32_t w) { return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16)}; }
}  // namespace

// Packs four-bit fields from op0 at the bottom to op2 at the top. They are not masked, so a value
// above 15 would spill into its neighbour. retw sets only t = 9: 0x000090, bytes 90 00 00.
Bytes rrr(unsigned op0, unsigned t, unsigned s, unsigned r, unsigned op1, unsigned op2) {
    return le3(op2 << 20 | op1 << 16 | r << 12 | s << 8 | t << 4 | op0);
}
Bytes rri8(unsigned op0, unsigned t, unsigned s, unsigned r, unsigned imm8) {
    return le3((imm8 & 255) << 16 | r << 12 | s << 8 | t << 4 | op0);
}
Bytes rrrn(unsigned op0, unsigned t, unsigned s, unsigned r) {
    uint32_t w = r << 12 | s << 8 | t << 4 | op0;
    return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
}
// The 12-bit value is split, its top four bits going in the s field: -32 is 0xFE0, so s = 15 and
// imm8 = 0xE0.
Bytes movi(unsigned at, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value) & 0xFFF;
    return rri8(2, at, v >> 8, 10, v & 255);
}
// The offset counts words from pc + 3 rounded down to 4, and the literal must lie before that: pc
// 0x1004 and literal 0x1000 give -4, one word back, stored as 0xFFFF.
Bytes l32r(unsigned at, uint32_t pc, uint32_t literal_addr) {
    uint32_t off = (literal_addr - ((pc + 3) & ~3u)) >> 2;  // negative: the upper bits are ones
    return le3((off & 0xFFFF) << 8 | at << 4 | 1);
}
// Targets must be word-aligned, as the offset counts words: pc 0x1002 and target 0x1010 give
// (0x1010 - 0x1004) / 4 = 3.
Bytes call(unsigned n, uint32_t pc, uint32_t target) {
    uint32_t off = (target - ((pc & ~3u) + 4)) >> 2;
    return le3((off & 0x3FFFF) << 6 | n << 4 | 5);
}
Bytes callx(unsigned n, unsigned as) { return rrr(0, 12 | n, as, 0, 0, 0); }
// The frame size is stored in units of 8 and must be a multiple of it: a1 with 32 gives 0x004136.
Bytes entry(unsigned as, uint32_t frame) { return le3((frame / 8) << 12 | as << 8 | 0 << 6 | 3 << 4 | 6); }
Bytes retw() { return rrr(0, 9, 0, 0, 0, 0); }
Bytes retw_n() { return rrrn(13, 1, 0, 15); }
Bytes ret() { return rrr(0, 8, 0, 0, 0, 0); }
// Relative to pc + 4, in bytes: a jump to itself is -4, stored as 0x3FFFC.
Bytes j(uint32_t pc, uint32_t target) { return le3(((target - pc - 4) & 0x3FFFF) << 6 | 6); }
Bytes simcall() { return rrr(0, 0, 1, 5, 0, 0); }
// Offsets are in bytes, multiples of 4 up to 1020; 1024 would be cut to 0 by the 8-bit field.
Bytes s32i(unsigned at, unsigned as, uint32_t offset) { return rri8(2, at, as, 6, offset / 4); }
Bytes l32i(unsigned at, unsigned as, uint32_t offset) { return rri8(2, at, as, 2, offset / 4); }
Bytes rsr(unsigned at, unsigned sr) { return rrr(0, at, sr & 15, sr >> 4, 3, 0); }
Bytes wsr(unsigned at, unsigned sr) { return rrr(0, at, sr & 15, sr >> 4, 3, 1); }
Bytes addi(unsigned at, unsigned as, int32_t imm) { return rri8(2, at, as, 12, static_cast<uint32_t>(imm) & 255); }
Bytes break_() { return rrr(0, 0, 0, 4, 0, 0); }

}  // namespace enc

std::optional<std::string> find_program(const std::string& program) {
    const char* env = getenv("PATH");
    std::string path = env ? env : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "xtensa-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, hence the writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const Bytes& data) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + file);
    return file;
}

std::optional<std::string> run_captured(const std::vector<std::string>& argv, int timeout_s) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        close(out[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // 127 marks a failed exec, which the parent turns into nothing. Other exit codes still
        // return the text, so callers must judge it.
        _exit(127);
    }
    // Without this the parent's own copy of the write end would keep the pipe open and read would
    // not report its end.
    close(out[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // A timeout or interrupted wait goes round again, where the one overall deadline is
        // rechecked.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // Killed before waitpid, which would otherwise wait for a child still running; the wait also
    // reaps it.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timed_out) return std::nullopt;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::nullopt;
    return text;
}

std::map<uint32_t, Disassembled> disassemble(const std::string& objdump, const Bytes& code, uint32_t base) {
    TempDir dir;
    std::string file = dir.write("code.bin", code);
    char vma[32];
    // Makes objdump print target addresses, which become the map's keys.
    snprintf(vma, sizeof vma, "--adjust-vma=0x%x", base);
    auto text = run_captured({objdump, "-D", "-b", "binary", "-m", "xtensa", vma, file}, 120);
    if (!text) throw std::runtime_error("objdump failed");
    std::map<uint32_t, Disassembled> out;
    std::istringstream in(*text);
    std::string line;
    // "   4010c004:\t20a0e2        \taddi\ta2, a2, -32"
    while (std::getline(in, line)) {
        size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        size_t start = line.find_first_not_of(' ');
        // Keeps only lines whose text before the colon is all hex digits, which drops headings.
        if (start >= colon || line.find_first_not_of("0123456789abcdef", start) != colon) continue;
        size_t hex_end = line.find_first_of(" \t", colon + 2);
        size_t tab = line.find('\t', colon + 2);
        if (hex_end == std::string::npos || tab == std::string::npos) continue;
        Disassembled d;
        d.hex = line.substr(colon + 2, hex_end - colon - 2);
        d.length = static_cast<unsigned>(d.hex.size() / 2);
        size_t name_end = line.find_first_of(" \t", tab + 1);
        d.mnemonic = line.substr(tab + 1, name_end == std::string::npos ? std::string::npos : name_end - tab - 1);
        out[static_cast<uint32_t>(std::stoul(line.substr(start, colon - start), nullptr, 16))] = d;
    }
    return out;
}

// Fields are appended in file order, little-endian, so none may be moved or left out.
Bytes make_elf(const Bytes& image, uint32_t base, uint32_t entry) {
    Bytes out;
    auto u16 = [&out](uint32_t v) { out.push_back(static_cast<uint8_t>(v)), out.push_back(static_cast<uint8_t>(v >> 8)); };
    auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    out.insert(out.end(), {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    u16(2);       // executable
    u16(94);      // Xtensa
    u32(1);
    u32(entry);
    u32(52);      // program headers
    u32(0);       // no section headers
    u32(0x300);   // flags
    u16(52);
    u16(32);
    u16(1);
    u16(40);
    u16(0);
    u16(0);
    u32(1);       // PT_LOAD
    // File offset of the image: the 52-byte header plus one 32-byte program header.
    u32(84);
    u32(base);
    u32(base);
    u32(static_cast<uint32_t>(image.size()));
    u32(static_cast<uint32_t>(image.size()));
    u32(7);
    u32(4);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

}  // namespace xtest
