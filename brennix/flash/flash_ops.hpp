// The flash operations: writing a list of images, erasing, flash size detection and
// bootloader header patching. They talk to the chip only through the loader's commands.
#pragma once

#include "brennix/flash/flash_args.hpp"
#include "brennix/flash/flash_util.hpp"

#include <cstdint>
#include <vector>

namespace brennix {

class ESPLoader;

// Writes every entry of args.addr_filename (compressed, verified by MD5), optionally
// erasing the whole flash first. Changes args.compress in place.
void write_flash(ESPLoader& esp, FlashArgs& args);
// Starts compressing the entries' images on a worker thread, so that the work is done
// while the chip is busy (a whole-chip erase takes seconds). Only entries whose streams
// are SpanStreams are taken; write_flash compresses the others itself.
void start_compression(FlashArgs& args);
// Erases the whole flash (stub-mode loaders only). `args` is not read.
void erase_flash(ESPLoader& esp, const FlashArgs& args);
// Erases args.size bytes from args.address (stub-mode loaders only).
void erase_region(ESPLoader& esp, const FlashArgs& args);
// Whether a flash identification says that nothing answers (all ones, or all zeros).
bool flash_id_means_no_flash(uint32_t flash_id);
// Fails with a message naming the flash pins when the flash identification says that nothing
// answers: reads would give the idle bus, erases and writes would fail with a bare code.
void check_flash_answers(ESPLoader& esp);
// Clears the flash's status register protect bits (write enable, then status 0, as the ROM's
// unlock routine does) when any is set, and says so in one line; true when it had to. Fails
// when they do not clear. Nothing is done in Secure Download Mode or when the flash does not
// answer.
bool clear_write_protection(ESPLoader& esp);
// When args.flash_size is "detect", replaces it with the detected size name.
void detect_flash_size(ESPLoader& esp, FlashArgs& args);

// The bytes to write at `address`, with the bootloader image header's flash mode and
// size/frequency byte rewritten as args asks, when `address` is the family's
// bootloader offset and the bytes hold a valid bootloader image.
std::vector<uint8_t> _update_image_flash_params(ESPLoader& esp, uint32_t address, const FlashArgs& args,
                                                std::vector<uint8_t> image);

}  // namespace brennix
