// The chip's address space as the bootloader's register commands see it: peripheral
// registers (eFuses, UART, strapping), the SPI flash controller and RAM.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>

#include "sim/chip_traits.hpp"
#include "sim/flash_chip.hpp"
#include "sim/spi_controller.hpp"

namespace sim {

class MemoryBus {
public:
    MemoryBus(const ChipTraits& traits, FlashChip& flash);

    // A 32-bit register or RAM word.
    uint32_t read(uint32_t addr) const;
    // Changes the bits of `mask`; the SPI controller sees whole writes.
    void write(uint32_t addr, uint32_t value, uint32_t mask = 0xFFFFFFFF);
    // Sets a register's contents directly (eFuse words, strapping, ROM variables).
    void set(uint32_t addr, uint32_t value) { regs_[addr] = value; }

    // RAM, byte-addressed. Only written pages exist; reads of other RAM give 0.
    void write_ram(uint32_t addr, std::span<const uint8_t> data);
    Bytes read_ram(uint32_t addr, uint32_t len) const;
    // Every RAM page that was written, in address order: its address and its bytes.
    template <typename F>
    void for_each_ram_page(F f) const {
        for (const auto& [addr, page] : pages_) f(addr, std::span<const uint8_t>(page));
    }
    static constexpr uint32_t RAM_PAGE = 0x1000;

    SpiController& spi() { return spi_; }
    // Programs the UART clock divider for `baud`, as the ROM does when it changes rate.
    void set_uart_baud(unsigned baud);

private:
    static constexpr uint32_t PAGE = 0x1000;
    const ChipTraits& traits_;
    SpiController spi_;
    std::unordered_map<uint32_t, uint32_t> regs_;
    std::map<uint32_t, std::array<uint8_t, PAGE>> pages_;
};

}  // namespace sim
