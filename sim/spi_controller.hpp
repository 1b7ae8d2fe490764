// The chip's SPI flash controller in user-command mode: the host (or the stub) fills
// USR, USR1/USR2, the length registers and W0..W15, sets CMD bit 18, and the command
// runs against the flash chip; read data comes back into W0. The command bits for write
// enable, read status (into RD_STATUS), write status (from RD_STATUS) and page program (up to 64 bytes from W0, the count in
// ADDR's top byte) work too.
#pragma once

#include <cstdint>
#include <map>

#include "sim/chip_traits.hpp"
#include "sim/flash_chip.hpp"

namespace sim {

class SpiController {
public:
    static constexpr uint32_t SPI_CMD_USR = 1u << 18;
    // Command bits that send one flash command each, cleared when it has gone out.
    static constexpr uint32_t SPI_CMD_WREN = 1u << 30;
    static constexpr uint32_t SPI_CMD_WRDI = 1u << 29;
    static constexpr uint32_t SPI_CMD_RDSR = 1u << 27;
    static constexpr uint32_t SPI_CMD_WRSR = 1u << 26;
    static constexpr uint32_t SPI_CMD_PP = 1u << 25;
    static constexpr uint32_t SPI_ADDR = 0x04;
    static constexpr uint32_t SPI_USR_COMMAND = 1u << 31;
    static constexpr uint32_t SPI_USR_MISO = 1u << 28;
    static constexpr uint32_t SPI_USR_MOSI = 1u << 27;
    static constexpr uint32_t REGISTER_SPAN = 0x100;

    SpiController(const SpiLayout& layout, FlashChip& flash) : layout_(layout), flash_(flash) {}

    bool owns(uint32_t addr) const {
        return addr >= layout_.base && addr - layout_.base < REGISTER_SPAN;
    }
    uint32_t read(uint32_t addr) const;
    void write(uint32_t addr, uint32_t value);

    // Fault injection: a controller that never finishes a command (CMD bit 18 stays set).
    void set_stuck_busy(bool stuck) { stuck_ = stuck; }
    // Whether the pins the controller drives reach the flash chip. Without it, commands go
    // out to nothing and read data is the idle bus (all ones).
    void set_flash_connected(bool connected) { connected_ = connected; }
    // Commands run so far (for tests: command byte and bytes sent).
    struct Transaction {
        uint8_t command;
        Bytes mosi;
    };
    const std::vector<Transaction>& history() const { return history_; }

private:
    uint32_t reg(uint32_t offset) const;
    void run_user_command();
    void run_flash_command(uint32_t bits);
    Bytes data_out(size_t len) const;
    void data_in(const Bytes& bytes);

    SpiLayout layout_;
    FlashChip& flash_;
    std::map<uint32_t, uint32_t> regs_;  // by offset
    bool stuck_ = false;
    bool connected_ = true;
    std::vector<Transaction> history_;
};

}  // namespace sim
