// A flash whose status register protect bits are set ignores programs and erases in the range
// they guard, without a word: the run would end in a digest mismatch with no cause named.
// Before erasing or writing, the host clears them as the ROM's unlock routine does, and says so.
// A flash that does not answer at all reads as all ones (or zeros): named as such before an
// operation "succeeds" on the idle bus.
#include "brennix/flash/flash_ops.hpp"
#include "brennix/link/esploader.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

namespace brennix {
namespace {

// Status register 1: BP0..BP2 (bits 2..4), TB (5), SEC (6); BUSY is bit 0.
constexpr uint32_t PROTECT_BITS = 0x7C;
constexpr uint32_t BUSY = 0x01;
// A status register write takes up to 15 ms; each status read is dozens of commands.
constexpr int STATUS_WRITE_POLLS = 20;

}  // namespace

bool flash_id_means_no_flash(uint32_t flash_id) {
    flash_id &= 0xFFFFFF;
    return flash_id == 0xFFFFFF || flash_id == 0;
}

void check_flash_answers(ESPLoader& esp) {
    if (esp.secure_download_mode) return;
    const uint32_t flash_id = esp.flash_id() & 0xFFFFFF;
    if (flash_id_means_no_flash(flash_id)) {
        throw FatalError(fmt::sprintf(
            "The flash does not answer on these pins (flash ID 0x%06x): check --spi-connection", flash_id));
    }
}

bool clear_write_protection(ESPLoader& esp) {
    if (esp.secure_download_mode) return false;  // the registers are out of reach there
    const uint32_t status = esp.read_status(1) & 0xFF;
    // All ones: nothing answers on the attached pins (the flash identification says so).
    if (status == 0xFF || !(status & PROTECT_BITS)) return false;
    esp.run_spiflash_command(ESPLoader::SPIFLASH_WREN);
    const uint8_t zero = 0;
    esp.run_spiflash_command(ESPLoader::SPIFLASH_WRSR, std::span<const uint8_t>(&zero, 1));
    uint32_t after = esp.read_status(1) & 0xFF;
    for (int poll = 0; poll < STATUS_WRITE_POLLS && (after & BUSY); ++poll) after = esp.read_status(1) & 0xFF;
    if (after & PROTECT_BITS) {
        throw FatalError(fmt::sprintf(
            "The flash is write-protected (status register 0x%02x) and its protect bits do not clear: its status "
            "register may be locked (SRP bit, WP pin held low)",
            after));
    }
    say_printf("Flash was write-protected (status register 0x%02x): protect bits cleared", status);
    return true;
}

}  // namespace brennix
