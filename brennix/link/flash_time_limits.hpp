// How long flash work may take on a SPI NOR part that is within its datasheet: the time
// limits of the commands that erase and write flash follow from these maximums and the size
// of the work, so that a correct chip on a slow part never fails by time-out, while a chip
// that stops answering is given up within minutes of the worst case.
#pragma once

#include <cstdint>

namespace brennix {

// Datasheet maximums of the W25Q32 (4 MB) and W25Q128 (16 MB) class.
inline constexpr double FLASH_SECTOR_ERASE_MAX = 0.4;  // 4 KiB
inline constexpr double FLASH_BLOCK_ERASE_MAX = 2.0;   // 64 KiB
inline constexpr double FLASH_CHIP_ERASE_MAX_PER_MIB = 12.5;  // 50 s for 4 MB, 200 s for 16 MB
// A 256-byte page programmed in 32-byte pieces, each paying the first byte's 50 us and 12 us
// for every further byte (3.4 ms), which is more than the whole page's 3 ms.
inline constexpr double FLASH_PAGE_PROGRAM_MAX = 8 * (50e-6 + 31 * 12e-6);
// The largest flash 24-bit addressing reaches: the size assumed while the chip's is unknown.
inline constexpr uint32_t FLASH_LARGEST_SIZE = 16u << 20;

// Seconds an erase of [offset, offset + size) takes at the worst: sectors up to the first
// 64 KiB boundary and after the last, 64 KiB blocks between (how the stub erases).
double flash_erase_worst(uint32_t offset, uint32_t size);
// Seconds a chip erase of `flash_size` bytes takes at the worst.
double flash_chip_erase_worst(uint64_t flash_size);
// Seconds the flash work of `bytes` written takes at the worst, erase included: 64 KiB
// blocks (the stub erases whole blocks, and one may reach past the data), sectors at both
// ends of the region, and every page programmed.
double flash_write_worst(uint64_t bytes);
// A time limit for work of `worst` seconds: its worst case plus a tenth and the default
// time-out, for the answer and the line.
double flash_time_limit(double worst);

}  // namespace brennix
