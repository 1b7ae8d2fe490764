// The chip around a CPU model: the family's memory map as the core's bus, UART0 and the
// watchdogs in virtual time, the other registers through the board's register space, and
// the mask ROM's routines answered at their entry addresses. The board hands it what the
// host sends and runs it until the uploaded program waits for input again.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sim/cpu/cpu.hpp"
#include "sim/cpu/family_map.hpp"
#include "sim/cpu/uart.hpp"
#include "sim/cpu/watchdogs.hpp"

namespace sim {
class VirtualBoard;
struct RamSegment;
}  // namespace sim

namespace sim::cpu {

// Makes the instruction-set model of `chip`'s core, or nothing when there is none.
std::unique_ptr<Core> make_core(Chip chip, Bus& bus);
bool has_core(Chip chip);

class Machine final : public Bus {
public:
    enum class Outcome {
        Idle,     // waiting for bytes from the host
        Busy,     // the instruction budget ran out; run again
        Caught,   // the clock reached the time it was to run to
        Crashed,  // stopped for good; the panic line is out
        Halted,   // spinning or waiting for an interrupt that never comes
        Reset,    // a watchdog expired: the chip resets
    };
    // Average cycles an instruction takes, for the machine's clock.
    static constexpr uint64_t CYCLES_PER_INSTRUCTION = 2;
    // How many consecutive idle polls of the UART status make the program idle.
    static constexpr int IDLE_POLLS = 4;

    // Copies the downloaded `segments` out of the board's RAM and starts at `entry`.
    Machine(VirtualBoard& board, uint32_t entry, const std::vector<RamSegment>& segments);
    ~Machine() override;

    // Bytes from the wire, arriving one character time apart from now on.
    void receive(std::span<const uint8_t> bytes);
    // Bytes from a timed wire: byte i arrives at board time `first` + i × `per_byte` seconds.
    void receive_at(std::span<const uint8_t> bytes, double first, double per_byte);
    // Runs until the program waits for input, stops, `budget` instructions have run (Busy),
    // or its clock has reached board time `until` (Caught).
    Outcome run(uint64_t budget, double until = std::numeric_limits<double>::infinity());
    // The machine's clock as board time: the board's time when the program started plus the
    // cycles run since (also on a board that is not paced, for the flash's busy times).
    double seconds() const { return time_base_ + static_cast<double>(now()) / map_.cpu_hz; }

    // Counts how often each instruction runs, by its address: counts[(pc - base) / 2] for
    // addresses within the vector's reach (profiling; null stops it).
    void profile(uint32_t base, std::vector<uint64_t>* counts) {
        profile_base_ = base;
        profile_ = counts;
    }

    // Why the last run crashed or reset.
    const std::string& reason() const { return reason_; }
    Core& core() { return *core_; }
    Uart& uart() { return uart_; }
    const Uart& uart() const { return uart_; }
    uint64_t now() const;
    // ROM routine state (tests).
    bool flash_attached() const { return attached_; }
    uint32_t flash_chip_size() const { return chip_size_; }

    // --- Bus
    bool fetch(uint32_t addr, unsigned size, uint32_t& value) override;
    bool load(uint32_t addr, unsigned size, uint32_t& value) override;
    bool store(uint32_t addr, unsigned size, uint32_t value) override;

private:
    const Region* find(uint32_t addr);
    uint8_t* ram_at(const Region& r, uint32_t addr) { return &ram_[ram_offset(r, addr)]; }
    static uint32_t ram_offset(const Region& r, uint32_t addr);
    bool peripheral_read(uint32_t addr, uint32_t& value);
    bool peripheral_write(uint32_t addr, uint32_t value);
    void after_uart_access();
    bool waiting_poll(bool uart);
    void sync_flash_clock();
    bool flash_waiting();
    void flush_output();
    void drain_output(uint64_t until);
    uint64_t cycle_at(double t) const;
    // The CPU waits `seconds` in a ROM routine (the flash at work).
    void wait(double seconds);
    Outcome crash(Fault fault, uint32_t pc, uint32_t addr, const std::string& detail = {});
    Outcome reset_by_watchdog();
    // A call into the mask ROM at `pc`; a crash outcome when the call itself faults.
    std::optional<Outcome> call_rom(uint32_t pc);
    bool flash_range_ok(uint32_t addr, uint32_t len) const;
    // The encrypting write: a crash outcome when its buffer faults, else the ROM's result.
    std::variant<Outcome, uint32_t> write_encrypted(uint32_t pc, const RomEntry& entry, bool stuck, bool absent);

    VirtualBoard& board_;
    const FamilyMap& map_;
    std::vector<uint8_t> ram_;
    std::vector<bool> dirty_;  // RAM pages written while running, to hand back at the end
    const Region* last_ = nullptr;
    const Region* last_fetch_ = nullptr;
    std::unique_ptr<Core> core_;
    Uart uart_;
    Watchdogs watchdogs_;
    uint64_t skipped_ = 0;  // cycles that passed without instructions (waits, delays)
    double time_base_ = 0;  // board time at cycle 0
    int status_polls_ = 0;  // UART status reads in a row with nothing else between
    uint64_t run_until_ = UINT64_MAX;  // the cycle the current run may reach
    bool idle_ = false;
    std::optional<Outcome> stopped_;
    std::string reason_;

    // What the ROM's flash routines remember.
    bool attached_ = false;
    uint32_t attach_pins_ = 0;
    uint32_t chip_size_ = 0;  // from the flash-parameters routine
    bool encrypting_ = false;  // between the encrypting write's enable and disable routines

    uint32_t profile_base_ = 0;
    std::vector<uint64_t>* profile_ = nullptr;
};

}  // namespace sim::cpu
