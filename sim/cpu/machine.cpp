#include "sim/cpu/machine.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sim/cpu/riscv.hpp"
#include "sim/flash_cipher.hpp"
#include "sim/cpu/xtensa.hpp"
#include "sim/virtual_board.hpp"

namespace sim::cpu {
namespace {

constexpr uint32_t ESP32_SRAM1_IRAM_TOP_WORD = 0x400BFFFC;  // the reversed alias's first word
constexpr uint32_t UART_SPAN = 0x100;
constexpr uint32_t UART_STATUS = 0x1C;
constexpr uint32_t SECTOR = 0x1000, BLOCK = 0x10000;
constexpr uint32_t PAGE = 0x1000;
enum RomResult : uint32_t { ROM_OK = 0, ROM_ERR = 1, ROM_TIMEOUT = 2 };

// Where the ROM's stack is when it jumps to loaded code: in the data RAM it keeps for itself,
// so code that pushes before setting its own stack faults there.
uint32_t rom_stack_top(const FamilyMap& map) {
    uint32_t top = 0;
    for (const Region& r : map.regions)
        if (r.kind == Region::Ram && !r.exec && r.reserved && r.end > top) top = r.end;
    return top - 16;
}

// Little-endian bytes as a value, with the width known to the compiler.
inline uint32_t get(const uint8_t* p, unsigned size) {
    if (size == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (size == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return *p;
}

inline void put(uint8_t* p, unsigned size, uint32_t value) {
    if (size == 4) {
        std::memcpy(p, &value, 4);
    } else if (size == 2) {
        uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(p, &v, 2);
    } else {
        *p = static_cast<uint8_t>(value);
    }
}

}  // namespace

bool has_core(Chip) { return true; }

std::unique_ptr<Core> make_core(Chip chip, Bus& bus) {
    switch (chip) {
    case Chip::ESP8266: return std::make_unique<XtensaCore>(bus, XtensaConfig::lx106());
    case Chip::ESP32: return std::make_unique<XtensaCore>(bus, XtensaConfig::esp32());
    case Chip::ESP32S2: return std::make_unique<XtensaCore>(bus, XtensaConfig::esp32s2());
    case Chip::ESP32S3BETA2: return std::make_unique<XtensaCore>(bus, XtensaConfig::esp32s3());
    case Chip::ESP32C3: return std::make_unique<RiscvCore>(bus);
    }
    return nullptr;
}

Machine::Machine(VirtualBoard& board, uint32_t entry, const std::vector<RamSegment>& segments)
    : board_(board),
      map_(family_map(board.config().chip)),
      ram_(map_.ram_size),
      core_(make_core(map_.chip, *this)),
      uart_(map_.uart, map_.cpu_hz, board.traits().uart_clock_hz, board.bus().read(board.traits().uart_clkdiv_reg)),
      watchdogs_(map_.watchdogs, map_.cpu_hz, 0),
      time_base_(board.board_time()) {
    // RAM holds whatever it held: uploaded code that reads memory it never wrote is caught.
    uint32_t seed = 0x9E3779B9u;
    for (uint8_t& b : ram_) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    // RAM the loader (or an earlier program) wrote keeps its contents; the rest is as found.
    // The board's RAM does not know that two addresses may be one memory: instruction-bus
    // pages go first, data-bus pages over them, and the downloads just made last of all.
    for (bool exec : {true, false}) {
        board.bus().for_each_ram_page([&](uint32_t page, std::span<const uint8_t> bytes) {
            for (uint32_t i = 0; i < bytes.size(); ++i) {
                const Region* r = find(page + i);
                if (r && r->kind == Region::Ram && !r->reversed && r->exec == exec) *ram_at(*r, page + i) = bytes[i];
            }
        });
    }
    for (const RamSegment& s : segments) {
        Bytes bytes = board.bus().read_ram(s.addr, s.size);
        for (uint32_t i = 0; i < s.size; ++i) {
            const Region* r = find(s.addr + i);
            if (r && r->kind == Region::Ram) *ram_at(*r, s.addr + i) = bytes[i];
        }
    }
    dirty_.assign(ram_.size() / PAGE + 1, false);
    last_ = nullptr;
    if (core_) core_->reset(entry, rom_stack_top(map_));
    else stopped_ = Outcome::Halted;
}

// What the program wrote stays in RAM for whatever runs next (the ROM loader after a reset).
Machine::~Machine() {
    for (const Region& r : map_.regions) {
        if (r.kind != Region::Ram || r.reversed) continue;
        for (uint32_t addr = r.start; addr < r.end;) {
            uint32_t off = ram_offset(r, addr);
            uint32_t n = std::min(PAGE - off % PAGE, r.end - addr);
            if (dirty_[off / PAGE]) board_.bus().write_ram(addr, std::span<const uint8_t>(&ram_[off], n));
            addr += n;
        }
    }
}

uint64_t Machine::now() const { return core_->instructions_retired() * CYCLES_PER_INSTRUCTION + skipped_; }

// --- Memory map

const Region* Machine::find(uint32_t addr) {
    if (last_ && addr - last_->start < last_->end - last_->start) return last_;
    for (const Region& r : map_.regions) {
        if (addr - r.start < r.end - r.start) {
            last_ = &r;
            return last_;
        }
    }
    return nullptr;
}

uint32_t Machine::ram_offset(const Region& r, uint32_t addr) {
    if (r.reversed) return r.backing + (ESP32_SRAM1_IRAM_TOP_WORD - (addr & ~3u)) + (addr & 3u);
    return r.backing + (addr - r.start);
}

bool Machine::fetch(uint32_t addr, unsigned size, uint32_t& value) {
    const Region* r = last_fetch_;
    if (!r || addr - r->start >= r->end - r->start) {
        r = find(addr);
        if (!r || r->kind != Region::Ram || !r->exec) return false;
        last_fetch_ = r;
    }
    value = get(ram_at(*r, addr), size);
    return true;
}

bool Machine::load(uint32_t addr, unsigned size, uint32_t& value) {
    const Region* r = find(addr);
    if (!r) return false;
    switch (r->kind) {
    case Region::Ram:
        if (r->reserved || (r->word_only && size != 4)) return false;
        value = get(ram_at(*r, addr), size);
        return true;
    case Region::Rom: {
        if (r->word_only && size != 4) return false;
        uint32_t word = board_.bus().read(addr & ~3u);
        value = (word >> (8 * (addr & 3u))) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
        return true;
    }
    case Region::Peripheral:
        if (size != 4) return false;
        return peripheral_read(r->backing ? r->backing + (addr - r->start) : addr, value);
    }
    return false;
}

bool Machine::store(uint32_t addr, unsigned size, uint32_t value) {
    const Region* r = find(addr);
    if (!r) return false;
    switch (r->kind) {
    case Region::Ram:
        if (r->reserved || (r->word_only && size != 4)) return false;
        put(ram_at(*r, addr), size, value);
        dirty_[ram_offset(*r, addr) / PAGE] = true;
        return true;
    case Region::Rom: return false;
    case Region::Peripheral:
        if (size != 4) return false;
        return peripheral_write(r->backing ? r->backing + (addr - r->start) : addr, value);
    }
    return false;
}

// --- Peripherals

// A look at the UART (`uart`) or at the flash's status that finds nothing to do. Two of them
// in a row with nothing else between: the program spins until a byte comes or goes or the
// flash finishes, and its clock moves there. Returns whether it moved.
bool Machine::waiting_poll(bool uart) {
    ++status_polls_;
    if (status_polls_ < 2 || !uart_.rx_empty()) return false;
    uint64_t when = UINT64_MAX, w;
    if (uart_.next_event(w)) when = w;
    FlashChip& flash = board_.flash();
    sync_flash_clock();
    if (flash.busy()) when = std::min(when, cycle_at(flash.busy_until()));
    // Not beyond the time the run may reach: the host's bytes after it are not known yet, and a
    // chip that spins meanwhile sees them arrive.
    if (when != UINT64_MAX) when = std::min(when, run_until_);
    if (when != UINT64_MAX) {
        if (when <= now()) return false;
        skipped_ += when - now();
        sync_flash_clock();
        return true;
    }
    // Only a program that looks at the UART may be waiting for the host.
    if (uart && uart_.quiet() && status_polls_ >= IDLE_POLLS) idle_ = true;
    return false;
}

// The flash's busy time is kept on the board's clock: while the program runs, that is its own.
void Machine::sync_flash_clock() { board_.board_time() = seconds(); }

bool Machine::flash_waiting() {
    sync_flash_clock();
    return board_.flash().busy() || !board_.flash_reachable();
}

bool Machine::peripheral_read(uint32_t addr, uint32_t& value) {
    uint32_t off = addr - map_.uart.base;
    if (off >= UART_SPAN) {
        if (board_.bus().spi().owns(addr)) {
            // Reading the controller while the flash works (or, over pins that reach nothing,
            // reads as busy for ever) counts as waiting for it.
            value = board_.bus().read(addr);
            if (!flash_waiting()) status_polls_ = 0;
            else if (waiting_poll(false)) value = board_.bus().read(addr);
            return true;
        }
        status_polls_ = 0;
        if (!watchdogs_.read(addr, value)) value = board_.bus().read(addr);
        return true;
    }
    if (off != UART_STATUS) {
        status_polls_ = 0;
        value = uart_.read(off, now());
        after_uart_access();
        return true;
    }
    value = uart_.read(off, now());
    if (waiting_poll(true)) value = uart_.read(off, now());
    after_uart_access();
    return true;
}

bool Machine::peripheral_write(uint32_t addr, uint32_t value) {
    uint32_t off = addr - map_.uart.base;
    if (off < UART_SPAN) {
        status_polls_ = 0;
        uart_.write(off, value, now());
        after_uart_access();
        return true;
    }
    if (watchdogs_.write(addr, value, now())) {
        status_polls_ = 0;
        return true;
    }
    if (board_.bus().spi().owns(addr)) {
        if (!flash_waiting()) status_polls_ = 0;  // asking the busy flash for its status is waiting
    } else {
        status_polls_ = 0;
    }
    board_.bus().write(addr, value);
    return true;
}

void Machine::after_uart_access() {
    if (!uart_.take_baud_change()) return;
    flush_output();  // what left before the change left at the old rate
    uint32_t baud = uart_.baud();
    // The line runs at what the divider makes; a host within 2.5 % of it reads it.
    if (baud != 0) board_.set_uart_baud(baud);
    board_.bus().set(board_.traits().uart_clkdiv_reg, uart_.clkdiv());
}

// Bytes leave at the times the transmitter sent them (on a paced board's line).
void Machine::flush_output() {
    for (const Uart::Burst& burst : uart_.take_sent_bursts()) {
        if (board_.paced()) board_.board_time() = time_base_ + static_cast<double>(burst.start) / map_.cpu_hz;
        board_.send_uart(burst.bytes);
    }
}

uint64_t Machine::cycle_at(double t) const {
    if (t == std::numeric_limits<double>::infinity()) return UINT64_MAX;
    double c = std::ceil((t - time_base_) * map_.cpu_hz);
    return c <= 0 ? 0 : static_cast<uint64_t>(c);
}

void Machine::wait(double seconds) {
    if (seconds > 0) skipped_ += static_cast<uint64_t>(seconds * map_.cpu_hz);
}

void Machine::receive(std::span<const uint8_t> bytes) {
    if (stopped_) return;
    uart_.receive(bytes, now());
    idle_ = false;
    status_polls_ = 0;
}

void Machine::receive_at(std::span<const uint8_t> bytes, double first, double per_byte) {
    if (stopped_) return;
    uart_.receive_at(bytes, now(), cycle_at(first), std::max<uint64_t>(1, cycle_at(time_base_ + per_byte)));
    idle_ = false;
    status_polls_ = 0;
}

// --- Running

// The transmitter goes on shifting out what its FIFO holds while the core is stopped or
// spins, up to `until` (a reset) if that comes first.
void Machine::drain_output(uint64_t until) {
    uint64_t when;
    while (uart_.next_event(when) && when <= until) uart_.advance(when);
    flush_output();
}

Machine::Outcome Machine::crash(Fault fault, uint32_t pc, uint32_t addr, const std::string& detail) {
    drain_output(UINT64_MAX);  // an answer still in the FIFO leaves before the panic line
    char line[160];
    std::snprintf(line, sizeof line, "\r\nGuru Meditation Error: %s at pc 0x%08" PRIx32 ", address 0x%08" PRIx32,
                  fault_name(fault), pc, addr);
    reason_ = line + 2;
    if (!detail.empty()) reason_ += " (" + detail + ")";
    if (board_.paced()) board_.board_time() = std::max(board_.board_time(), seconds());
    board_.print_panic(std::string(line) + (detail.empty() ? "" : " (" + detail + ")") + "\r\n");
    stopped_ = Outcome::Crashed;
    return Outcome::Crashed;
}

Machine::Outcome Machine::reset_by_watchdog() {
    flush_output();
    reason_ = std::string(watchdogs_.next_to_expire()) + " expired";
    stopped_ = Outcome::Reset;
    return Outcome::Reset;
}

Machine::Outcome Machine::run(uint64_t budget, double until) {
    if (stopped_) return *stopped_ == Outcome::Reset ? Outcome::Halted : *stopped_;
    Core& core = *core_;
    const uint32_t rom_start = map_.rom_start, rom_size = map_.rom_end - map_.rom_start;
    const uint64_t until_cycle = cycle_at(until);
    run_until_ = until_cycle;
    for (uint64_t n = 0; n < budget; ++n) {
        if (now() >= until_cycle) {
            flush_output();
            return Outcome::Caught;
        }
        uint32_t pc = core.pc();
        if (pc - rom_start < rom_size) {
            if (auto stop = call_rom(pc)) return *stop;
            continue;
        }
        if (profile_) {
            const uint32_t i = (pc - profile_base_) >> 1;
            if (i < profile_->size()) ++(*profile_)[i];
        }
        Step s = core.step();
        if (s.fault != Fault::None) {
            const Region* r = s.fault == Fault::LoadError || s.fault == Fault::StoreError ? find(s.addr) : nullptr;
            return crash(s.fault, s.pc, s.addr, r && r->reserved ? "RAM the ROM keeps for itself" : "");
        }
        if (s.waiting || s.pc == pc) {
            // Nothing wakes a core that waits or jumps to itself: only a watchdog ends it.
            auto deadline = watchdogs_.deadline();
            drain_output(deadline ? *deadline : UINT64_MAX);
            if (deadline) return reset_by_watchdog();
            stopped_ = Outcome::Halted;
            return Outcome::Halted;
        }
        if (idle_) {
            idle_ = false;
            flush_output();
            // Time passes while the program waits for the host; a running watchdog expires.
            if (watchdogs_.deadline()) return reset_by_watchdog();
            return Outcome::Idle;
        }
        if ((n & 0x3FF) == 0x3FF) {
            if (auto d = watchdogs_.deadline(); d && now() >= *d) return reset_by_watchdog();
        }
    }
    flush_output();
    return Outcome::Busy;
}

// --- The mask ROM's routines

// Beyond the chip's end a real flash wraps around; the board refuses instead, so that a
// host reading past the end sees the failure.
bool Machine::flash_range_ok(uint32_t addr, uint32_t len) const {
    return attached_ && uint64_t{addr} + len <= chip_size_ && board_.flash().contains(addr, len);
}

// The flash controller encrypts only between the routine's enable and disable; addresses and
// lengths go in whole 32-byte units from a word-aligned buffer, which the routine leaves holding
// the ciphertext.
std::variant<Machine::Outcome, uint32_t> Machine::write_encrypted(uint32_t pc, const RomEntry& entry, bool stuck,
                                                                  bool absent) {
    const uint32_t addr = core_->argument(0), buf = core_->argument(1), len = core_->argument(2);
    if (!encrypting_ || ((addr | len) & 31u) || (buf & 3u) || !flash_range_ok(addr, len)) return uint32_t{ROM_ERR};
    if (stuck || absent) return uint32_t{ROM_TIMEOUT};
    Bytes data(len);
    for (uint32_t i = 0; i < len; i += 4) {
        uint32_t w;
        if (!load(buf + i, 4, w)) return crash(Fault::LoadError, pc, buf + i, entry.name);
        std::memcpy(&data[i], &w, 4);
    }
    board_.write_encrypted(addr, data);
    Bytes cipher = flash_encrypt(board_.flash_crypt_key(), addr, data);
    for (uint32_t i = 0; i < len; i += 4) {
        uint32_t w;
        std::memcpy(&w, &cipher[i], 4);
        if (!store(buf + i, 4, w)) return crash(Fault::StoreError, pc, buf + i, entry.name);
    }
    wait(board_.flash().program_time(len));
    return uint32_t{ROM_OK};
}

std::optional<Machine::Outcome> Machine::call_rom(uint32_t pc) {
    const RomEntry* entry = nullptr;
    for (const RomEntry& e : map_.routines)
        if (e.addr == pc) entry = &e;
    if (!entry) return crash(Fault::FetchError, pc, pc, "no ROM routine is known at this address");
    if (std::string why = core_->check_routine_call(); !why.empty())
        return crash(map_.windowed_rom ? Fault::WindowError : Fault::StoreError, pc, core_->stack_pointer(),
                     std::string(entry->name) + ": " + why);
    status_polls_ = 0;
    FlashChip& flash = board_.flash();
    // The ROM's flash routines first wait until the flash has finished what it was doing.
    if (entry->routine != RomRoutine::DelayUs && entry->routine != RomRoutine::EfuseSpiConfig) {
        sync_flash_clock();
        if (flash.busy()) {
            skipped_ += std::max(cycle_at(flash.busy_until()), now()) - now();
            sync_flash_clock();
        }
    }
    const bool stuck = board_.config().spi_busy;  // the controller never finishes: the ROM gives up
    // Attached over other pins than the flash's: nothing answers, the status reads all ones
    // (busy for ever), so every wait for the flash times out and reads return the idle bus.
    const bool absent = !board_.flash_reachable();
    auto arg = [&](unsigned i) { return core_->argument(i); };
    auto physical = [&](uint32_t addr) { return addr % flash.size(); };  // high address bits are ignored
    uint32_t result = ROM_OK;
    switch (entry->routine) {
    case RomRoutine::Attach:
        attached_ = true;
        attach_pins_ = arg(0);
        board_.attach_flash(attach_pins_);
        break;
    case RomRoutine::ConfigParam: chip_size_ = arg(1); break;
    case RomRoutine::Unlock:
        result = !attached_ ? ROM_ERR : stuck || absent ? ROM_TIMEOUT : ROM_OK;
        if (result == ROM_OK) {
            // Write enable, then status register 1 written with 0: the protect bits clear.
            const uint8_t zero = 0;
            flash.spi_command(SPIFLASH_WREN, {}, 0);
            flash.spi_command(SPIFLASH_WRSR, std::span<const uint8_t>(&zero, 1), 0);
        }
        break;
    case RomRoutine::WriteEncryptedEnable: encrypting_ = true; break;
    case RomRoutine::WriteEncryptedDisable: encrypting_ = false; break;
    case RomRoutine::WriteEncrypted: {
        auto r = write_encrypted(pc, *entry, stuck, absent);
        if (auto* crashed = std::get_if<Outcome>(&r)) return *crashed;
        result = std::get<uint32_t>(r);
        break;
    }
    case RomRoutine::EfuseSpiConfig: result = board_.config().flash_pins; break;
    case RomRoutine::DelayUs: skipped_ += uint64_t{arg(0)} * map_.cpu_hz / 1000000; break;
    case RomRoutine::EraseSector:
    case RomRoutine::EraseBlock: {
        uint32_t unit = entry->routine == RomRoutine::EraseSector ? SECTOR : BLOCK;
        uint64_t addr = uint64_t{arg(0)} * unit;
        if (addr > 0xFFFFFFFFu || !flash_range_ok(static_cast<uint32_t>(addr), unit)) result = ROM_ERR;
        else if (stuck || absent) result = ROM_TIMEOUT;
        else flash.erase_sectors(physical(static_cast<uint32_t>(addr)) / SECTOR, unit / SECTOR);
        if (result == ROM_OK) wait(flash.erase_time(unit));
        break;
    }
    case RomRoutine::EraseChip:
        if (!attached_) result = ROM_ERR;
        else if (stuck || absent) result = ROM_TIMEOUT;
        else flash.erase_chip();
        if (result == ROM_OK) wait(flash.erase_time(flash.size()));
        break;
    case RomRoutine::Write:
    case RomRoutine::Read: {
        uint32_t addr = arg(0), buf = arg(1), len = arg(2);
        if (((addr | buf | len) & 3u) || !flash_range_ok(addr, len)) {
            result = ROM_ERR;
            break;
        }
        if (stuck || (absent && entry->routine == RomRoutine::Write)) {
            result = ROM_TIMEOUT;
            break;
        }
        // The ROM copies through the buffer word by word: a bad pointer faults inside it.
        if (entry->routine == RomRoutine::Write) {
            Bytes data(len);
            for (uint32_t i = 0; i < len; i += 4) {
                uint32_t w;
                if (!load(buf + i, 4, w)) return crash(Fault::LoadError, pc, buf + i, entry->name);
                std::memcpy(&data[i], &w, 4);
            }
            for (uint32_t i = 0; i < len;) {  // in pieces where the address wraps
                uint32_t p = physical(addr + i);
                uint32_t n = std::min(len - i, flash.size() - p);
                flash.program(p, std::span<const uint8_t>(data.data() + i, n));
                i += n;
            }
            wait(flash.program_time(len));
        } else {
            const Bytes& contents = flash.contents();
            for (uint32_t i = 0; i < len; i += 4) {
                uint32_t w;
                if (absent) w = 0xFFFFFFFFu;
                else std::memcpy(&w, &contents[physical(addr + i)], 4);
                if (!store(buf + i, 4, w)) return crash(Fault::StoreError, pc, buf + i, entry->name);
            }
        }
        break;
    }
    }
    core_->return_from_routine(result);
    return std::nullopt;
}

}  // namespace sim::cpu
