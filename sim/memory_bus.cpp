/*
 * Routes a word access to the SPI controller first, then to a stored register, then to a written
 * RAM page. An address that none of them holds reads as 0, and writing it creates a register. A
 * register entry hides RAM at the same address from word reads, while `read_ram` sees the pages
 * alone.
 */
#include "sim/memory_bus.hpp"

#include <algorithm>

namespace sim {

// The bus keeps a reference to `traits`, which must outlive it.
MemoryBus::MemoryBus(const ChipTraits& traits, FlashChip& flash)
    : traits_(traits), spi_(traits.spi, flash) {}

uint32_t MemoryBus::read(uint32_t addr) const {
    if (spi_.owns(addr)) return spi_.read(addr);
    if (auto it = regs_.find(addr); it != regs_.end()) return it->second;
    if (pages_.count(addr / PAGE * PAGE)) {
        Bytes w = read_ram(addr, 4);
        return w[0] | (w[1] << 8) | (w[2] << 16) | (uint32_t{w[3]} << 24);
    }
    return 0;
}

void MemoryBus::write(uint32_t addr, uint32_t value, uint32_t mask) {
    // Bits outside the mask keep what a read gives: 0xFF00 written with value 0x12 and mask 0xFF
    // becomes 0xFF12.
    uint32_t merged = (read(addr) & ~mask) | (value & mask);
    if (spi_.owns(addr)) {
        spi_.write(addr, merged);
    } else if (!regs_.count(addr) && pages_.count(addr / PAGE * PAGE)) {
        uint8_t bytes[4] = {static_cast<uint8_t>(merged), static_cast<uint8_t>(merged >> 8),
                            static_cast<uint8_t>(merged >> 16), static_cast<uint8_t>(merged >> 24)};
        write_ram(addr, bytes);
    } else {
        regs_[addr] = merged;
    }
}

// A page at a time: uploads run to tens of kilobytes.
void MemoryBus::write_ram(uint32_t addr, std::span<const uint8_t> data) {
    for (size_t i = 0; i < data.size();) {
        uint32_t a = addr + static_cast<uint32_t>(i);
        auto [it, fresh] = pages_.try_emplace(a / PAGE * PAGE);
        if (fresh) it->second.fill(0);
        // Stops at the page end: 0x20 bytes at 0x0FF0 go as 16 into page 0 and 16 into page
        // 0x1000.
        size_t n = std::min<size_t>(PAGE - a % PAGE, data.size() - i);
        std::copy_n(data.begin() + static_cast<long>(i), n, it->second.begin() + a % PAGE);
        i += n;
    }
}

Bytes MemoryBus::read_ram(uint32_t addr, uint32_t len) const {
    Bytes out(len, 0);
    for (uint32_t i = 0; i < len;) {
        uint32_t a = addr + i;
        uint32_t n = std::min<uint32_t>(PAGE - a % PAGE, len - i);
        auto it = pages_.find(a / PAGE * PAGE);
        // A page never written is skipped, leaving the zeros `out` began with.
        if (it != pages_.end()) std::copy_n(it->second.begin() + a % PAGE, n, out.begin() + i);
        i += n;
    }
    return out;
}

void MemoryBus::set_uart_baud(unsigned baud) {
    if (baud == 0) return;
    // The divider in sixteenths, widened so the product cannot overflow. An 80 MHz clock at 115200
    // gives 11111: whole part 694, fraction 7, which goes to bits 20 and up.
    uint64_t d16 = uint64_t{traits_.uart_clock_hz} * 16 / baud;
    uint32_t value = static_cast<uint32_t>(d16 / 16) & 0xFFFFF;
    if (traits_.uart_clkdiv_fraction) value |= static_cast<uint32_t>(d16 % 16) << 20;
    regs_[traits_.uart_clkdiv_reg] = value;
}

}  // namespace sim
