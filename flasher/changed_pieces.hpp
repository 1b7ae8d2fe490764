// A run without the whole-chip erase writes only what differs from the flash: the images
// are compared with the chip's digests piece by piece, and only the pieces that differ are
// written.
#pragma once

#include <cstdint>
#include <vector>

#include "brennix/flash/flash_args.hpp"
#include "flasher/package.hpp"

namespace brennix {
class ESPLoader;
}

namespace flasher {

// The pieces compared: 64 KiB of flash, on 64 KiB boundaries (an image's first and last
// piece may be shorter).
inline constexpr uint32_t COMPARED_PIECE_SIZE = 0x10000;

// The parts of `entries` whose bytes, as they are to be written (the bootloader's header
// set as `args` asks), differ from the flash by the chip's MD5 digest. Neighbouring changed
// pieces of one image come as one entry; every unchanged piece is named in a line
// "Skipping 0x00020000..0x0002ffff: unchanged". The result holds its own bytes, already
// patched, so it is written with "keep" for the flash parameters.
std::vector<PackageEntry> changed_pieces(brennix::ESPLoader& esp, const brennix::FlashArgs& args,
                                         const std::vector<PackageEntry>& entries);

}  // namespace flasher
