/*
 * Turns an offset and size, a chip size or a byte count into a pessimistic number of seconds by
 * counting sectors, blocks and pages and multiplying each count by its datasheet maximum. The
 * results carry no margin until they pass through flash_time_limit.
 */
#include "brennix/link/flash_time_limits.hpp"

#include "brennix/link/constants.hpp"

namespace brennix {
namespace {

constexpr uint64_t SECTOR = 0x1000, BLOCK = 0x10000, PAGE = 0x100;
constexpr uint64_t SECTORS_PER_BLOCK = BLOCK / SECTOR;

}  // namespace

double flash_erase_worst(uint32_t offset, uint32_t size) {
    const uint64_t start = offset / SECTOR * SECTOR;
    const uint64_t end = (uint64_t{offset} + size + SECTOR - 1) / SECTOR * SECTOR;
    if (end <= start) return 0;
    const uint64_t first_block = (start + BLOCK - 1) / BLOCK * BLOCK;
    const uint64_t last_block = end / BLOCK * BLOCK;
    // No whole block lies inside the range. The subtractions below could wrap, as for 0x1000 to
    // 0x3000, where first_block is 0x10000 and last_block is 0.
    if (first_block >= last_block) return static_cast<double>((end - start) / SECTOR) * FLASH_SECTOR_ERASE_MAX;
    const uint64_t sectors = (first_block - start) / SECTOR + (end - last_block) / SECTOR;
    const uint64_t blocks = (last_block - first_block) / BLOCK;
    return static_cast<double>(sectors) * FLASH_SECTOR_ERASE_MAX + static_cast<double>(blocks) * FLASH_BLOCK_ERASE_MAX;
}

double flash_chip_erase_worst(uint64_t flash_size) {
    return static_cast<double>(flash_size) / (1u << 20) * FLASH_CHIP_ERASE_MAX_PER_MIB;
}

double flash_write_worst(uint64_t bytes) {
    // The extra block covers data that straddles a boundary, so even zero bytes cost one.
    const uint64_t blocks = (bytes + BLOCK - 1) / BLOCK + 1;
    const uint64_t pages = (bytes + PAGE - 1) / PAGE;
    return static_cast<double>(blocks) * FLASH_BLOCK_ERASE_MAX +
           static_cast<double>(2 * (SECTORS_PER_BLOCK - 1)) * FLASH_SECTOR_ERASE_MAX +
           static_cast<double>(pages) * FLASH_PAGE_PROGRAM_MAX;
}

double flash_time_limit(double worst) { return worst * 1.1 + DEFAULT_TIMEOUT; }

}  // namespace brennix
