/*
 * Models the flash controller as a sparse map of registers in which a write to offset 0 can start
 * a command. The command runs to its end inside that write, taking its parameters from registers
 * set beforehand and leaving its result in registers to be read afterwards. So the caller must
 * fill the data, length and address registers first and the command register last.
 */
#include "sim/spi_controller.hpp"

#include <algorithm>

namespace sim {
namespace {

constexpr size_t W_REGISTERS = 16;

}  // namespace

// A register not written yet reads as 0, and looking it up adds no entry.
uint32_t SpiController::reg(uint32_t offset) const {
    auto it = regs_.find(offset);
    return it == regs_.end() ? 0 : it->second;
}

uint32_t SpiController::read(uint32_t addr) const { return reg(addr - layout_.base); }

void SpiController::write(uint32_t addr, uint32_t value) {
    uint32_t offset = addr - layout_.base;
    if (offset == 0 && (value & SPI_CMD_USR)) {
        regs_[0] = value;
        // The command bit stays set and nothing reaches the flash, so a host polling for
        // completion keeps waiting.
        if (stuck_) return;
        run_user_command();
        regs_[0] = value & ~SPI_CMD_USR;  // the bit clears itself when the command is done
        return;
    }
    constexpr uint32_t FLASH_COMMANDS = SPI_CMD_WREN | SPI_CMD_WRDI | SPI_CMD_RDSR | SPI_CMD_WRSR | SPI_CMD_PP;
    if (offset == 0 && (value & FLASH_COMMANDS)) {
        regs_[0] = value;
        if (stuck_) return;
        run_flash_command(value & FLASH_COMMANDS);
        regs_[0] = value & ~FLASH_COMMANDS;
        return;
    }
    regs_[offset] = value;
}

// One command bit at a time, as the controller sends them; pins that do not reach the flash
// send to nothing and read the idle bus.
void SpiController::run_flash_command(uint32_t bits) {
    if (bits & SPI_CMD_WREN) {
        if (connected_) flash_.spi_command(SPIFLASH_WREN, {}, 0);
    } else if (bits & SPI_CMD_WRDI) {
        if (connected_) flash_.spi_command(SPIFLASH_WRDI, {}, 0);
    } else if (bits & SPI_CMD_RDSR) {
        uint32_t status = connected_ ? flash_.status(0) : 0xFF;
        regs_[layout_.rd_status] = status;
    } else if (bits & SPI_CMD_WRSR) {
        const uint8_t value = static_cast<uint8_t>(reg(layout_.rd_status));
        if (connected_) flash_.spi_command(SPIFLASH_WRSR, std::span<const uint8_t>(&value, 1), 0);
    } else if (bits & SPI_CMD_PP) {
        uint32_t addr = reg(SPI_ADDR);
        // 0x10001000 programs 16 bytes at 0x001000; a count above 64 is cut to what the W
        // registers hold.
        size_t len = std::min<size_t>(addr >> 24, W_REGISTERS * 4);
        Bytes data = data_out(len);
        if (connected_) flash_.page_program(addr & 0xFFFFFF, data);
    }
}

// Bytes lie lowest first in each word: byte 5 is bits 8 to 15 of W1.
Bytes SpiController::data_out(size_t len) const {
    Bytes out;
    for (size_t i = 0; i < len; ++i) {
        uint32_t word = reg(layout_.w0 + static_cast<uint32_t>(i / 4) * 4);
        out.push_back(static_cast<uint8_t>(word >> (8 * (i % 4))));
    }
    return out;
}

void SpiController::data_in(const Bytes& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint32_t offset = layout_.w0 + static_cast<uint32_t>(i / 4) * 4;
        uint32_t shift = 8 * (i % 4);
        // Only the byte's own lane is replaced, so a 5-byte answer leaves the upper three bytes of
        // W1 as they were.
        uint32_t word = reg(offset) & ~(0xFFu << shift);
        regs_[offset] = word | (uint32_t{bytes[i]} << shift);
    }
}

void SpiController::run_user_command() {
    uint32_t usr = reg(layout_.usr);
    if (!(usr & SPI_USR_COMMAND)) return;
    uint8_t command = static_cast<uint8_t>(reg(layout_.usr2) & 0xFF);
    uint32_t usr1 = reg(layout_.usr1);
    // Length fields hold the bit count minus one, rounded up here to whole bytes: 7 gives 1 byte,
    // 8 gives 2.
    auto bits_to_bytes = [](uint32_t bits_minus_one) {
        return std::min<size_t>((size_t{bits_minus_one} + 1 + 7) / 8, W_REGISTERS * 4);
    };
    size_t mosi_len = 0;
    size_t miso_len = 0;
    if (usr & SPI_USR_MOSI) {
        // Layouts without a separate length register keep the count in a 9-bit field of USR1.
        uint32_t bits = layout_.mosi_dlen ? reg(*layout_.mosi_dlen) & 0xFFFFFF : (usr1 >> 17) & 0x1FF;
        mosi_len = bits_to_bytes(bits);
    }
    if (usr & SPI_USR_MISO) {
        uint32_t bits = layout_.miso_dlen ? reg(*layout_.miso_dlen) & 0xFFFFFF : (usr1 >> 8) & 0x1FF;
        miso_len = bits_to_bytes(bits);
    }
    Bytes mosi = data_out(mosi_len);
    // Recorded even when the pins miss the flash, but not while the controller is stuck.
    history_.push_back({command, mosi});
    Bytes answer = connected_ ? flash_.spi_command(command, mosi, miso_len) : Bytes(miso_len, 0xFF);
    data_in(answer);
}

}  // namespace sim
