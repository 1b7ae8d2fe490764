// SPI flash user commands, run by programming the chip's SPI controller register by register.
#include <fmt/printf.h>

#include "brennix/link/esploader.hpp"
#include "brennix/link/wire.hpp"

namespace brennix {
namespace {

constexpr size_t MAX_SPI_DATA_BYTES = 64;
constexpr unsigned MAX_SPI_READ_BITS = 32;
constexpr int SPI_COMMAND_POLLS = 10;

}  // namespace

uint32_t ESPLoader::run_spiflash_command(uint8_t spiflash_command, std::span<const uint8_t> data,
                                         unsigned read_bits) {
    if (read_bits > MAX_SPI_READ_BITS) {
        throw FatalError("Reading more than 32 bits back from a SPI flash operation is unsupported");
    }
    if (data.size() > MAX_SPI_DATA_BYTES) {
        throw FatalError("Writing more than 64 bytes of data with one SPI command is unsupported");
    }
    const auto& k = constants();
    const uint32_t base = k.SPI_REG_BASE;
    const uint32_t cmd_reg = base;
    const uint32_t usr_reg = base + k.SPI_USR_OFFS;
    const uint32_t usr1_reg = base + k.SPI_USR1_OFFS;
    const uint32_t usr2_reg = base + k.SPI_USR2_OFFS;
    const uint32_t w0_reg = base + k.SPI_W0_OFFS;
    const uint32_t data_bits = static_cast<uint32_t>(data.size() * 8);

    // The command overwrites both registers, so their old values are kept and written back once
    // the result has been read.
    const uint32_t old_usr = read_reg(usr_reg);
    const uint32_t old_usr2 = read_reg(usr2_reg);

    uint32_t flags = SPI_USR_COMMAND;
    if (read_bits > 0) flags |= SPI_USR_MISO;
    if (data_bits > 0) flags |= SPI_USR_MOSI;

    // Chips with separate length registers get one write per direction in use; the others pack
    // both lengths into one register. Either way a used direction is written as its bits minus
    // one, so a 24-bit read becomes 23.
    if (k.SPI_MOSI_DLEN_OFFS && k.SPI_MISO_DLEN_OFFS) {
        if (data_bits > 0) write_reg(base + *k.SPI_MOSI_DLEN_OFFS, data_bits - 1);
        if (read_bits > 0) write_reg(base + *k.SPI_MISO_DLEN_OFFS, read_bits - 1);
    } else {
        // Zero stays zero, as 0 - 1 would wrap and spill over the neighbouring field; the flag
        // left out above already turns that phase off.
        uint32_t miso_len = read_bits == 0 ? 0 : read_bits - 1;
        uint32_t mosi_len = data_bits == 0 ? 0 : data_bits - 1;
        write_reg(usr1_reg, (miso_len << SPI_MISO_BITLEN_S) | (mosi_len << SPI_MOSI_BITLEN_S));
    }
    write_reg(usr_reg, flags);
    // The command length is also minus one: 7 means an 8-bit command.
    write_reg(usr2_reg, (7u << SPI_USR2_COMMAND_LEN_SHIFT) | spiflash_command);
    if (data_bits == 0) {
        // The reply lands in this word, so it is cleared first. Otherwise bits left from an
        // earlier command could show above the ones read, and read_status adds its bytes together.
        write_reg(w0_reg, 0);
    } else {
        Bytes padded(data.begin(), data.end());
        // The registers take whole words: 5 bytes are padded to 8 and fill two of them, while the
        // length of 39 set above keeps the padding from being sent.
        padded.resize((padded.size() + 3) / 4 * 4, 0);
        for (size_t i = 0; i < padded.size(); i += 4) {
            write_reg(w0_reg + static_cast<uint32_t>(i), wire::get_u32(padded, i));
        }
    }
    // Starts the transfer, so it comes after the other registers are set; the bit reads back as 0
    // when the transfer is over.
    write_reg(cmd_reg, SPI_CMD_USR);

    bool done = false;
    for (int poll = 0; poll < SPI_COMMAND_POLLS && !done; ++poll) {
        done = (read_reg(cmd_reg) & SPI_CMD_USR) == 0;
    }
    if (!done) throw FatalError("SPI command did not complete in time");

    const uint32_t status = read_reg(w0_reg);
    write_reg(usr_reg, old_usr);
    write_reg(usr2_reg, old_usr2);
    return status;
}

uint32_t ESPLoader::flash_id() { return run_spiflash_command(SPIFLASH_RDID, {}, 24); }

uint32_t ESPLoader::read_status(int num_bytes) {
    if (num_bytes < 1 || num_bytes > 3) throw FatalError(fmt::sprintf("Can only read 1 to 3 status bytes, not %d", num_bytes));
    const uint8_t commands[] = {SPIFLASH_RDSR, SPIFLASH_RDSR2, SPIFLASH_RDSR3};
    uint32_t status = 0;
    // Byte n lands at bit 8n: reads of 0x02 and then 0x40 give 0x4002.
    for (int n = 0; n < num_bytes; ++n) status += run_spiflash_command(commands[n], {}, 8) << (8 * n);
    return status;
}

void ESPLoader::write_status(uint32_t new_status, int num_bytes, bool set_non_volatile) {
    if (num_bytes < 1 || num_bytes > 3) throw FatalError(fmt::sprintf("Can only write 1 to 3 status bytes, not %d", num_bytes));
    const uint8_t enable = set_non_volatile ? SPIFLASH_WREN : SPIFLASH_WEVSR;
    if (num_bytes == 2) {
        // Some flash chips take the second status byte only this way.
        run_spiflash_command(enable);
        // Low byte first: 0x4002 goes out as 0x02, 0x40 in one command, and the loop below then
        // sends the same bytes in a command each.
        const uint8_t both[] = {static_cast<uint8_t>(new_status), static_cast<uint8_t>(new_status >> 8)};
        run_spiflash_command(SPIFLASH_WRSR, both);
    }
    const uint8_t commands[] = {SPIFLASH_WRSR, SPIFLASH_WRSR2, SPIFLASH_WRSR3};
    for (int n = 0; n < num_bytes; ++n) {
        // The enable holds for one status write, so it is sent again for each byte.
        run_spiflash_command(enable);
        const uint8_t byte[] = {static_cast<uint8_t>(new_status & 0xFF)};
        run_spiflash_command(commands[n], byte);
        new_status >>= 8;
    }
    run_spiflash_command(SPIFLASH_WRDI);
}

}  // namespace brennix
