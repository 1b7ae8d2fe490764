// The flash write of the benchmark's packages in board time: the chip tool's write (chip
// erase, then the compressed write and its digest check) onto a paced virtual board driven
// by a fake clock, so the figures are the CPU model's and the line's, whatever else the
// machine runs. For each case: the write phase and the digest check in board seconds, their
// limits (the wire's bytes at their rate, or the flash's programming where that is longer),
// the stub's instructions in each phase, and bytes lost to the receive FIFO. With a symbol
// list of the stub (`nm -n` of its ELF, scripts/build-stubs.sh with STUB_KEEP_ELF) it adds
// where the write phase's instructions went, by function.
//
//   flash_bench --model [--only TEXT] [--family esp32|esp32s2|esp32s3|esp32c3|esp8266]
//                       [--profile NM_FILE]
#include "bench/model_bench.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brennix/families/stub_loaders.hpp"
#include "brennix/flash/flash_ops.hpp"
#include "platform/clock.hpp"
#include "platform/forwarding_port.hpp"
#include "platform/output.hpp"
#include "sim/cpu/machine.hpp"
#include "sim/flash_chip.hpp"
#include "sim/sim_port.hpp"
#include "sim/virtual_board.hpp"

namespace bench {
namespace {

using Bytes = std::vector<uint8_t>;

// Counts the bytes that cross the wire, by the rate they cross at.
// And how long the host waits for each answer after its request has crossed the wire.
class CountingPort : public platform::ForwardingPort {
public:
    CountingPort(platform::SerialPortPtr inner, platform::Clock& clock) : ForwardingPort(std::move(inner)), clock_(clock) {}
    // Wire time is taken at the baud rate in force at the moment of the call, ten bits to a byte,
    // so bytes sent before change_baud keep their slower cost. At 921600 baud, 1000 bytes add
    // about 10.85 ms.
    platform::Bytes read(size_t size) override {
        platform::Bytes b = inner_->read(size);
        seconds += static_cast<double>(b.size()) * 10.0 / inner_->baudrate();
        // Only the first read that brings bytes after a write ends a wait. Setting sent_at_ back
        // to 0 marks the answer as begun, so the reads that fetch its remainder add nothing.
        if (!b.empty() && sent_at_ > 0) {
            waited += std::max(0.0, clock_.monotonic() - sent_at_);
            sent_at_ = 0;
        }
        return b;
    }
    void write(std::span<const uint8_t> data) override {
        const double wire = static_cast<double>(data.size()) * 10.0 / inner_->baudrate();
        seconds += wire;
        // Writes queue behind each other: the new data starts when the line is free or now,
        // whichever is later. At 115200 baud, two 100-byte writes made at 1.0 s put the arrival at
        // about 1.0174 s, not 1.0087 s.
        sent_at_ = std::max(sent_at_, clock_.monotonic()) + wire;
        inner_->write(data);
    }
    double seconds = 0;  // of wire time so far
    double waited = 0;   // for answers, after the request had arrived

private:
    platform::Clock& clock_;
    double sent_at_ = 0;
};

// Time-stamps the run's lines with the fake clock.
class ClockedSink : public platform::OutputSink {
public:
    explicit ClockedSink(platform::Clock& clock) : clock_(clock) {}
    // Text can arrive in fragments, so it is collected until a line end comes, and a line carries
    // the time of its end. A carriage return ends a line too, which keeps progress updates apart;
    // empty lines are dropped, so "\r\n" yields one entry.
    void write(std::string_view text) override {
        pending_ += text;
        size_t nl;
        while ((nl = pending_.find_first_of("\n\r")) != std::string::npos) {
            if (nl > 0) lines.push_back({clock_.monotonic(), pending_.substr(0, nl)});
            pending_.erase(0, nl + 1);
        }
    }
    // Gives the time of the first stored line that starts with the prefix, or -1 when none does.
    // The result is only meaningful for the current phase if `lines` was cleared before it.
    double at(const std::string& prefix) const {
        for (const auto& [t, text] : lines)
            if (text.rfind(prefix, 0) == 0) return t;
        return -1;
    }
    std::vector<std::pair<double, std::string>> lines;

private:
    platform::Clock& clock_;
    std::string pending_;
};

struct Family {
    const char* name;
    sim::Chip chip;
    // Builds the loader that matches `chip`. The two must name the same family, since the loader
    // talks to the virtual board made from `chip`.
    std::unique_ptr<brennix::ESPLoader> (*rom)(platform::SerialPortPtr, platform::Clock&);
};

template <typename Rom>
std::unique_ptr<brennix::ESPLoader> make_rom(platform::SerialPortPtr port, platform::Clock& clock) {
    // The link starts at 115200 with tracing off; run_model_case raises the rate once the stub is
    // running.
    return std::make_unique<Rom>(std::move(port), 115200, false, clock);
}

const Family FAMILIES[] = {
    {"esp8266", sim::Chip::ESP8266, make_rom<brennix::ESP8266ROM>},
    {"esp32", sim::Chip::ESP32, make_rom<brennix::ESP32ROM>},
    {"esp32s2", sim::Chip::ESP32S2, make_rom<brennix::ESP32S2ROM>},
    {"esp32s3", sim::Chip::ESP32S3BETA2, make_rom<brennix::ESP32S3BETA2ROM>},
    {"esp32c3", sim::Chip::ESP32C3, make_rom<brennix::ESP32C3ROM>},
};

struct Symbol {
    uint32_t addr;
    std::string name;
};

// Returns the code symbols sorted by address, which the binary search in run_model_case depends
// on. An empty result throws, so a profile that was asked for has a first and a last symbol to
// size its counters from.
std::vector<Symbol> read_symbols(const std::string& path) {
    std::vector<Symbol> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string addr, type, name;
        // Undefined symbols have no address in nm's output, so they yield two fields and fail the
        // extraction. Of the rest, only T and t, global and local code, are kept.
        if (!(fields >> addr >> type >> name) || (type != "T" && type != "t")) continue;
        out.push_back({static_cast<uint32_t>(std::stoul(addr, nullptr, 16)), name});
    }
    std::sort(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });
    if (out.empty()) throw std::runtime_error("no code symbols in " + path);
    return out;
}

struct Case {
    std::string name;
    // A function rather than the bytes themselves, so cases that --only leaves out never build
    // their megabytes of data.
    std::function<Bytes()> data;
    uint32_t offset;
    unsigned baud;
    unsigned flash_mb;
    bool max_timing;
};

// Runs one case on a fresh clock and board and prints its table row. Connecting, starting the
// stub, changing the rate and erasing come before the baselines are taken, so none of them counts
// in the figures.
void run_model_case(const Case& c, const Family& family, const std::vector<Symbol>& symbols) {
    const Bytes data = c.data();
    platform::FakeClock clock;
    sim::BoardConfig config;
    config.chip = family.chip;
    config.pace = true;
    config.flash_size = c.flash_mb << 20;
    config.flash_timing = c.max_timing ? sim::FlashTiming::max() : sim::FlashTiming::typical();
    auto board = std::make_shared<sim::VirtualBoard>(config);
    // The board, the port, the sink and the loader share this one clock; with separate clocks
    // their times could not be subtracted from one another.
    board->set_clock(clock);
    auto port = std::make_shared<CountingPort>(std::make_shared<sim::SimPort>(board), clock);
    auto sink = std::make_shared<ClockedSink>(clock);
    // Captures the loader's messages. The table itself goes through std::printf to stdout and so
    // is not caught here.
    platform::ScopedOutput out(sink);

    auto rom = family.rom(port, clock);
    rom->connect();
    auto stub = rom->run_stub();
    stub->change_baud(c.baud);
    brennix::FlashArgs args;
    // The chip is blank before the measured write begins, and the erase time stays out of the row.
    brennix::erase_flash(*stub, args);
    sim::cpu::Machine* machine = board->machine();
    // The instruction counts and the profile come from this machine, so without it the case cannot
    // be measured.
    if (!machine) throw std::runtime_error("the stub does not run on the CPU model");

    std::vector<uint64_t> counts;
    if (!symbols.empty()) {
        // One counter for two bytes of code. The list gives no size for the last function, so
        // 0x1000 spare counters cover 8 KiB from its start. With symbols from 0x40080000 to
        // 0x40081000 that makes 0x800 + 0x1000 = 0x1800 counters.
        counts.assign((symbols.back().addr - symbols.front().addr) / 2 + 0x1000, 0);
        // The machine is handed the address of `counts`, so the vector has to keep its size and
        // outlive the run.
        machine->profile(symbols.front().addr, &counts);
    }
    args.compress = true;
    args.addr_filename = {{c.offset,
                           std::make_shared<std::istringstream>(std::string(data.begin(), data.end()), std::ios::binary),
                           "firmware.bin"}};
    // The counters run on from connect and erase, so the figures below are differences from these
    // starting values.
    const double wire0 = port->seconds, start = clock.monotonic(), waited0 = port->waited;
    const double busy0 = board->flash().busy_total();
    const uint64_t instr0 = machine->core().instructions_retired();
    uint64_t instr_wrote = 0;
    double wire_wrote = 0;
    // Drops the lines of the connect and erase steps, so that the later search for "Wrote " sees
    // the write's output alone.
    sink->lines.clear();
    // The write phase ends with the last block's answer ("Wrote ..."): its counters then.
    struct Watch : platform::OutputSink {
        ClockedSink& inner;
        sim::cpu::Machine& m;
        CountingPort& p;
        // Refers to the caller's instr_wrote. Its zero also means "not seen yet", so it must be 0
        // when the write starts.
        uint64_t& instr;
        double& wire;
        double waited = 0;
        double busy = 0;
        // Has to be set before the first "Wrote " text passes through, since write() dereferences
        // it.
        sim::FlashChip* flash = nullptr;
        std::vector<uint64_t>* counts;
        std::vector<uint64_t> at_wrote;
        Watch(ClockedSink& i, sim::cpu::Machine& mm, CountingPort& pp, uint64_t& in, double& w,
              std::vector<uint64_t>* c)
            : inner(i), m(mm), p(pp), instr(in), wire(w), counts(c) {}
        void write(std::string_view text) override {
            // Takes the snapshot once, at the first text containing "Wrote ", before passing it
            // on. Later matches leave the figures alone.
            if (instr == 0 && text.find("Wrote ") != std::string_view::npos) {
                instr = m.core().instructions_retired();
                wire = p.seconds;
                waited = p.waited;
                busy = flash->busy_total();
                // A full copy is needed because the machine goes on counting into the same vector
                // during the digest check.
                if (counts) at_wrote = *counts;
            }
            inner.write(text);
        }
    };
    auto watch = std::make_shared<Watch>(*sink, *machine, *port, instr_wrote, wire_wrote,
                                         symbols.empty() ? nullptr : &counts);
    watch->flash = &board->flash();
    {
        platform::ScopedOutput w(watch);
        brennix::write_flash(*stub, args);
    }
    // `wrote` splits the run: from start to it is the write phase, from it to `end` the digest
    // check.
    const double end = clock.monotonic(), wrote = sink->at("Wrote ");
    const uint64_t instr_end = machine->core().instructions_retired();
    // wire_wrote is a running total from the port's creation, so the write's share needs wire0
    // taken off, while the check's share is what was added after the snapshot.
    const double wire_write = wire_wrote - wire0, wire_verify = port->seconds - wire_wrote;
    const sim::FlashTiming t = config.flash_timing;
    // The flash's own time: every page in program operations of the family's size (the stub's
    // chunk: 32 bytes on the ESP8266 and ESP32, else 64).
    const uint32_t chunk = family.chip == sim::Chip::ESP8266 || family.chip == sim::Chip::ESP32 ? 32 : 64;
    // An operation costs its first byte plus the per-byte time for the others, but never more than
    // a full page program.
    const double per_op = std::min(t.page_program, t.first_byte + t.per_byte * (chunk - 1));
    // Rounds up, so a partly filled last page counts as a whole one: 1000 bytes make 4 pages.
    const double pages = static_cast<double>((data.size() + 255) / 256);
    // A 256-byte page takes 8 operations of 32 bytes or 4 of 64. For 1 MB, 4096 pages with 32-byte
    // chunks come to 32768 operations.
    const double flash_time = pages * per_op * (256 / chunk);
    // Receiving and programming can overlap, so the slower of the two bounds the write rather than
    // their sum. The ratio column divides the measured time by this.
    const double limit = std::max(wire_write, flash_time);
    // Compares the flash contents directly, independent of the digest check that went over the
    // link.
    const bool same = board->flash().read(c.offset, static_cast<uint32_t>(data.size())) == data;
    // The values follow the fifteen columns of the header printed in model_bench; a change to one
    // needs the same change in the other.
    std::printf("| %s | %s | %u | %.2f | %.2f | %.2f | %.2f | %.3f | %.2f | %.2f | %.2f | %.1f | %.1f | %zu | %s |\n",
                c.name.c_str(), family.name, c.baud, wrote - start, wire_write, flash_time, watch->busy - busy0,
                (wrote - start) / limit,
                watch->waited - waited0, end - wrote,
                wire_verify, (instr_wrote - instr0) / 1e6, (instr_end - instr_wrote) / 1e6, board->bytes_lost(),
                same ? "identical" : "DIFFERS");
    std::fflush(stdout);
    if (!symbols.empty()) {
        std::map<std::string, uint64_t> by_function;
        uint64_t total = 0;
        for (size_t i = 0; i < watch->at_wrote.size(); ++i) {
            if (!watch->at_wrote[i]) continue;
            // Turns the counter's index back into a code address, two bytes per step.
            uint32_t addr = symbols.front().addr + static_cast<uint32_t>(i * 2);
            // Finds the first symbol beyond the address, so the one before it owns the code. With
            // symbols at 0x100 and 0x140, address 0x120 finds 0x140 and is charged to 0x100. No
            // address lies below the first symbol, so std::prev has an element to return.
            auto it = std::upper_bound(symbols.begin(), symbols.end(), addr,
                                       [](uint32_t a, const Symbol& s) { return a < s.addr; });
            by_function[std::prev(it)->name] += watch->at_wrote[i];
            total += watch->at_wrote[i];
        }
        std::vector<std::pair<uint64_t, std::string>> sorted;
        for (auto& [name, n] : by_function) sorted.push_back({n, name});
        // Sorting through reverse iterators puts the largest counts first.
        std::sort(sorted.rbegin(), sorted.rend());
        // Functions below half a percent of the total are left out: of 1,000,000 instructions, a
        // function needs at least 5,000 to be shown.
        for (auto& [n, name] : sorted)
            if (n * 200 >= total)
                std::printf("    %-28s %8.1f M instructions (%4.1f %%)\n", name.c_str(), n / 1e6, 100.0 * n / total);
    }
}

}  // namespace

int model_bench(const std::vector<std::string>& args, const CodeSource& machine_code) {
    std::string only, family_name = "esp32", nm;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--only") only = args[i + 1];
        else if (args[i] == "--family") family_name = args[i + 1];
        else if (args[i] == "--profile") nm = args[i + 1];
        else throw std::runtime_error("unknown option " + args[i]);
    }
    const Family* family = nullptr;
    for (const Family& f : FAMILIES)
        if (family_name == f.name) family = &f;
    if (!family) throw std::runtime_error("unknown family " + family_name);
    std::vector<Symbol> symbols;
    // Read before any case runs, so an unusable list stops the benchmark at once.
    if (!nm.empty()) symbols = read_symbols(nm);

    auto code1 = [&] { return machine_code(1 << 20, 0); };
    // Shortened by 0x10000 because the case writes at that offset: 0xFF0000 bytes from 0x10000 end
    // exactly at the 16 MB chip's last byte.
    auto code16 = [&] { return machine_code((16 << 20) - 0x10000, 1); };
    auto noise = [] {
        // A fixed seed gives the same bytes on each run, which keeps the figures comparable.
        // Random data hardly compresses, so nearly its full size crosses the wire.
        std::mt19937 rng(1);
        Bytes b(4 << 20);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    std::vector<Case> cases;
    for (unsigned baud : {460800u, 921600u, 2000000u}) cases.push_back({"1 MB machine code", code1, 0x10000, baud, 4, false});
    cases.push_back({"1 MB machine code, flash_timing=max", code1, 0x10000, 921600, 4, true});
    for (unsigned baud : {460800u, 921600u, 2000000u}) cases.push_back({"4 MB random data", noise, 0, baud, 4, false});
    cases.push_back({"16 MB machine code", code16, 0x10000, 921600, 16, false});

    std::printf("| package | family | baud | write s | wire s | flash s | flash busy s | ratio | answer waits s "
                "| digest s | digest wire s | write M instr | digest M instr | lost | flash |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (const Case& c : cases) {
        // The rate is part of the label, so --only can pick by it: "random data 921600" selects a
        // single case.
        std::string label = fmt::format("{} {}", c.name, c.baud);
        if (!only.empty() && label.find(only) == std::string::npos) continue;
        run_model_case(c, *family, symbols);
    }
    return 0;
}

}  // namespace bench
