// Flash writing, digest and erase commands, flash set-up, baud rate, chip queries, resets.
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "brennix/families/registry.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/link/flash_time_limits.hpp"
#include "brennix/link/wire.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"

namespace brennix {
namespace {

// An erase of [offset, offset + size): the fixed rate per MB, or longer where a part within
// its datasheet may take longer.
double erase_time_limit(uint32_t offset, uint32_t size) {
    // The rate alone gives 120 s for 4,000,000 bytes, and small sizes get the 3 s floor of
    // timeout_per_mb. The datasheet figure also depends on the offset, so both are passed.
    return std::max(timeout_per_mb(ERASE_REGION_TIMEOUT_PER_MB, size), flash_time_limit(flash_erase_worst(offset, size)));
}

}  // namespace

// Returns how many data blocks the caller has to send: 2500 bytes in blocks of 0x400 make 3. A
// size of 0 announces no data; soft_reset and run use it that way.
uint32_t ESPLoader::flash_begin(uint32_t size, uint32_t offset, bool begin_rom_encrypted) {
    const uint32_t num_blocks = wire::div_roundup(size, FLASH_WRITE_SIZE);
    // The size sent is the family's own figure and may differ from `size`. The base loader refuses
    // this call, so there nothing is sent, not even for an empty begin.
    const uint32_t erase_size = get_erase_size(offset, size);
    Bytes body = wire::words({erase_size, num_blocks, FLASH_WRITE_SIZE, offset});
    if (sends_encrypted_begin_word()) wire::put_u32(body, begin_rom_encrypted ? 1 : 0);
    // The ROM erases before it answers; the stub answers at once.
    double timeout = is_stub() ? DEFAULT_TIMEOUT : erase_time_limit(offset, size);
    double started = clock().monotonic();
    check_command("enter Flash download mode", ESP_FLASH_BEGIN, body, 0, timeout);
    // For a stub the time would mean nothing, as its answer does not wait for the erase.
    if (size != 0 && !is_stub()) say_printf("Took %.2fs to erase flash block", clock().monotonic() - started);
    return num_blocks;
}

void ESPLoader::flash_block(std::span<const uint8_t> data, uint32_t seq, double timeout) {
    // The checksum covers the payload alone, not the header that data_block puts before it.
    check_command(fmt::sprintf("write to target Flash after seq %d", seq), ESP_FLASH_DATA,
                  wire::data_block(data, seq), checksum(data), timeout);
}

void ESPLoader::flash_encrypt_block(std::span<const uint8_t> data, uint32_t seq, double timeout) {
    // On this path the caller must have passed begin_rom_encrypted = true to flash_begin, as the
    // data command itself is the plain one.
    if (!is_stub() && rom_encrypts_plain_flash_data(*this)) {
        // Encryption was switched on by the begin command's fifth word.
        flash_block(data, seq, timeout);
        return;
    }
    check_command(fmt::sprintf("Write encrypted to target Flash after seq %d", seq), ESP_FLASH_ENCRYPT_DATA,
                  wire::data_block(data, seq), checksum(data), timeout);
}

void ESPLoader::flash_finish(bool reboot) {
    // The word is the inverse of the argument: 0 asks for a reboot, 1 for none.
    check_command("leave Flash mode", ESP_FLASH_END, wire::words({reboot ? 0u : 1u}));
}

uint32_t ESPLoader::flash_defl_begin(uint32_t size, uint32_t compsize, uint32_t offset) {
    check_supported_function("flash_defl_begin", stub_and_esp32_function_only);
    // Blocks are counted from the compressed size, since that is what gets sent, while the erase
    // and its time limit follow the uncompressed size.
    const uint32_t num_blocks = wire::div_roundup(compsize, FLASH_WRITE_SIZE);
    // A ROM is given whole blocks: 5000 bytes in blocks of 0x400 become 5120, while a stub gets
    // 5000. The product needs 64 bits because 0x400000 such blocks make 0x100000000, which would
    // wrap to 0; the cap below holds it at 0xFFFFFFFF.
    const uint64_t rounded = uint64_t{wire::div_roundup(size, FLASH_WRITE_SIZE)} * FLASH_WRITE_SIZE;
    const uint32_t write_size = is_stub() ? size : static_cast<uint32_t>(std::min<uint64_t>(rounded, 0xFFFFFFFF));
    double timeout = is_stub() ? DEFAULT_TIMEOUT : erase_time_limit(offset, write_size);
    say_printf("Compressed %d bytes to %d...", size, compsize);
    Bytes body = wire::words({write_size, num_blocks, FLASH_WRITE_SIZE, offset});
    // Compressed writes never ask the ROM for encryption.
    if (sends_encrypted_begin_word()) wire::put_u32(body, 0);
    double started = clock().monotonic();
    check_command("enter compressed flash mode", ESP_FLASH_DEFL_BEGIN, body, 0, timeout);
    if (size != 0 && !is_stub()) say_printf("Took %.2fs to erase flash block", clock().monotonic() - started);
    return num_blocks;
}

// The time limit should allow for the inflated data, since a small compressed block can stand for
// a large stretch of flash.
void ESPLoader::flash_defl_block(std::span<const uint8_t> data, uint32_t seq, double timeout) {
    check_supported_function("flash_defl_block", stub_and_esp32_function_only);
    check_command(fmt::sprintf("write compressed data to flash after seq %d", seq), ESP_FLASH_DEFL_DATA,
                  wire::data_block(data, seq), checksum(data), timeout);
}

void ESPLoader::flash_defl_finish(bool reboot) {
    check_supported_function("flash_defl_finish", stub_and_esp32_function_only);
    // A ROM left in compressed-write mode simply stays in the bootloader.
    if (!reboot && !is_stub()) return;
    check_command("leave compressed flash mode", ESP_FLASH_DEFL_END, wire::words({reboot ? 0u : 1u}));
}

std::string ESPLoader::flash_md5sum(uint32_t addr, uint32_t size) {
    check_supported_function("flash_md5sum", stub_and_esp32_function_only);
    CommandReply reply = check_command("calculate md5sum", ESP_SPI_FLASH_MD5, wire::words({addr, size, 0, 0}), 0,
                                       timeout_per_mb(MD5_TIMEOUT_PER_MB, size));
    // A reply of 32 bytes is already hex text and is passed on as it is; 16 bytes are the raw
    // digest and are converted, so callers see one form.
    if (reply.data.size() == 32) return std::string(reply.data.begin(), reply.data.end());
    if (reply.data.size() == 16) return platform::to_hex(reply.data);
    throw FatalError(fmt::sprintf("MD5Sum command returned unexpected result: %s", bytes_repr(reply.data)));
}

void ESPLoader::erase_flash() {
    check_supported_function("erase_flash", stub_function_only);
    // The whole flash, as large as 24-bit addressing reaches while its size is not known.
    double worst = flash_chip_erase_worst(_flash_size.value_or(FLASH_LARGEST_SIZE));
    // The known size is the one last given to flash_set_parameters on this very object. A
    // stub-mode loader does not take it over from its ROM loader, so until it is told again the
    // largest size sets the limit, which is never below CHIP_ERASE_TIMEOUT.
    check_command("erase flash", ESP_ERASE_FLASH, {}, 0, std::max(CHIP_ERASE_TIMEOUT, flash_time_limit(worst)));
}

void ESPLoader::erase_region(uint32_t offset, uint32_t size) {
    check_supported_function("erase_region", stub_function_only);
    // Both values must fall on sector boundaries, and are checked before anything is sent: an
    // offset of 0x1800 is refused, 0x2000 passes.
    if (offset % FLASH_SECTOR_SIZE != 0) throw FatalError("Offset to erase from must be a multiple of 4096");
    if (size % FLASH_SECTOR_SIZE != 0) throw FatalError("Size of data to erase must be a multiple of 4096");
    check_command("erase region", ESP_ERASE_REGION, wire::words({offset, size}), 0, erase_time_limit(offset, size));
}

Bytes ESPLoader::read_flash_slow(uint32_t, uint32_t, const ProgressFn&) {
    throw NotImplementedInROMError(*this, "read_flash_slow");
}

void ESPLoader::flash_spi_attach(uint32_t hspi_arg) {
    Bytes body = wire::words({hspi_arg});
    // The ROM takes a fifth byte, is_legacy, and three more: all zero.
    if (!is_stub()) body.insert(body.end(), 4, 0);
    check_command("configure SPI flash pins", ESP_SPI_ATTACH, body);
}

void ESPLoader::flash_set_parameters(uint32_t size) {
    // The ROM's flash chip descriptor: id, total size, block, sector, page, status mask.
    Bytes body = wire::words({0, size, 64 * 1024, 4 * 1024, 256, 0xFFFF});
    check_command("set SPI params", ESP_SPI_SET_PARAMS, body);
    // Recorded only after the chip has accepted the command, so a refusal leaves the earlier size
    // in place for erase_flash.
    _flash_size = size;
}

void ESPLoader::change_baud(unsigned baud) {
    check_supported_function("change_baud", stub_and_esp32_function_only);
    say_printf("Changing baud rate to %d", baud);
    // The stub is told the current rate as well; a ROM gets 0 in that word.
    uint32_t old_baud = is_stub() ? _port->baudrate() : 0;
    // The answer still comes at the old rate; its status is not examined.
    command(ESP_CHANGE_BAUDRATE, wire::words({baud, old_baud}));
    say_printf("Changed.");
    // The port may switch only after the answer has been read, or the answer would arrive garbled.
    // If the driver refuses the rate, the exception leaves the port behind while the chip has
    // already been told to change.
    _set_port_baudrate(baud);
    // The pause lets the change settle, and the flush then discards stray bytes received around
    // it.
    clock().sleep(0.05);
    flush_input();
}

SecurityInfo ESPLoader::get_security_info() {
    CommandReply reply = check_command("get security info", ESP_GET_SECURITY_INFO, {});
    // The fixed offsets below rely on this length: bytes 0 to 3 are the flags, byte 4 the counter,
    // and bytes 5 to 11 exactly fill the seven key purposes.
    if (reply.data.size() != 12) {
        throw FatalError(fmt::sprintf("Failed to get security info: expected 12 bytes of reply data, got %d",
                                      reply.data.size()));
    }
    SecurityInfo info;
    info.flags = wire::get_u32(reply.data);
    info.flash_crypt_cnt = reply.data[4];
    std::copy(reply.data.begin() + 5, reply.data.end(), info.key_purposes.begin());
    return info;
}

unsigned ESPLoader::get_crystal_freq() {
    const auto& k = constants();
    uint32_t divider = read_reg(k.UART_CLKDIV_REG) & UART_CLKDIV_MASK;
    // Baud rate times divider gives the UART's source clock. At 115200 baud a divider of 347
    // yields 39.97 MHz, taken as 40, and 226 yields 26.04, taken as 26. This holds only while port
    // and chip run at the same rate.
    double estimate = static_cast<double>(_port->baudrate()) * divider / 1e6 / k.XTAL_CLK_DIVIDER;
    unsigned normalised = estimate > 33 ? 40 : 26;
    // An odd estimate is reported but does not fail: 30 MHz gives a warning and still returns 26.
    if (std::abs(normalised - estimate) > 1) {
        say_printf("WARNING: Detected crystal freq %.2fMHz is quite different to normalized freq %dMHz. "
                   "Unsupported crystal in use?",
                   estimate, normalised);
    }
    return normalised;
}

// Pulses the reset line for 0.1 s and returns at once, without waiting for the chip to start or
// syncing again.
void ESPLoader::hard_reset() {
    _setRTS(true);  // EN low
    clock().sleep(0.1);
    _setRTS(false);
}

void ESPLoader::soft_reset(bool stay_in_bootloader) {
    if (!is_stub()) {
        if (stay_in_bootloader) return;  // the ROM is already in its bootloader
        // An empty begin followed by the end command leaves flash mode without writing data. The
        // ROM is sent the no-reboot word here, while the stub branch below sends the reboot word
        // to get back to the bootloader.
        flash_begin(0, 0);
        flash_finish(false);
    } else if (stay_in_bootloader) {
        flash_begin(0, 0);
        flash_finish(true);
    } else if (constants().FAMILY != ChipFamily::ESP8266) {
        throw FatalError("Soft resetting is currently only supported on ESP8266");
    } else {
        // No response is awaited, since the chip leaves the stub to run the application.
        command(ESP_RUN_USER_CODE, {}, 0, false);
    }
}

// The same empty begin and end pair as in soft_reset, but with the caller choosing the reboot
// word, whether a ROM or a stub is listening.
void ESPLoader::run(bool reboot) {
    flash_begin(0, 0);
    flash_finish(reboot);
}

}  // namespace brennix
