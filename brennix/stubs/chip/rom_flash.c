/*
 * Flash access through the mask ROM's SPI flash routines, on every family: attaching,
 * reading, erasing (only while the host waits for an answer). The ROM routines know the pin
 * set-up and the flash chip's status polling of each chip. Page programs that run while
 * bytes arrive are started through the controller instead (spi_flash.c). The routines
 * return 0 for success.
 */
#include "chip.h"
#include "family.h"

/* The flash pins named in eFuse: 0 for the default pins. Chips with the flash inside the
   package route it over other pins, and attaching the default ones there reaches nothing. */
static uint32_t efuse_flash_pins(void) {
#if ROM_EFUSE_GET_SPICONFIG
    return ROM_CALL(ROM_EFUSE_GET_SPICONFIG, 0, 0, 0, 0, 0, 0);
#else
    return 0;
#endif
}

/* The host's SPI attach command, when it sends one, attaches again with its own pin word. */
void rom_flash_start(void) {
    rom_flash_attach(0, efuse_flash_pins());
    /* Until the host announces the real size, allow the whole 24-bit address space (the
       ESP32 ROM refuses reads beyond the configured size). */
    rom_flash_set_params(0, 0x1000000u, 0x10000u, 0x1000u, 0x100u, 0xFFFFu);
}

/* A flash whose status register protect bits are set ignores programs and erases in the range
   they guard, without an error. Before the first erase or write of the session the stub
   clears them: write enable, then status register 1 written with 0. The ROM's unlock routine
   does just that; the ESP32's ROM has none, so its controller's command bits do it (the value
   from RD_STATUS, then the write-status bit). 0 when done. */
#define SPI_CMD_REG (SPI_BASE + 0x00u)
#define SPI_CMD_WREN_BIT (1u << 30)
#define SPI_CMD_RDSR_BIT (1u << 27)
#define SPI_CMD_WRSR_BIT (1u << 26)
#define SPI_CMD_ALL_BITS 0xFFFE0000u
#define UNLOCK_WAIT_US 50000u /* a status register write takes at most 15 ms */

static uint8_t unlocked;

#if !ROM_SPIFLASH_UNLOCK
static void unlock_command(uint32_t bit) {
    while (REG(SPI_CMD_REG) & SPI_CMD_ALL_BITS) {
    }
    REG(SPI_CMD_REG) = bit;
    while (REG(SPI_CMD_REG) & SPI_CMD_ALL_BITS) {
    }
}
#endif

int flash_unlock(void *ctx) {
    if (unlocked) return 0;
#if ROM_SPIFLASH_UNLOCK
    (void)ctx;
    if (ROM_CALL(ROM_SPIFLASH_UNLOCK, 0, 0, 0, 0, 0, 0) != 0) return 1;
#else
    unlock_command(SPI_CMD_WREN_BIT);
    REG(SPI_RD_STATUS) = 0;
    unlock_command(SPI_CMD_WRSR_BIT);
    for (uint32_t waited = 0;; waited += 4u) {
        REG(SPI_RD_STATUS) = 0;
        unlock_command(SPI_CMD_RDSR_BIT);
        if (!(REG(SPI_RD_STATUS) & 1u)) break;
        if (waited >= UNLOCK_WAIT_US) return 1;
        rom_delay_us(ctx, 4u);
    }
#endif
    unlocked = 1;
    return 0;
}

/* A page program started through the controller (spi_flash.c) may still run: the ROM's
   routines start with the flash idle. */
int rom_flash_read(void *ctx, uint32_t addr, uint8_t *buf, uint32_t len) {
    if (spi_flash_wait_started(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_READ, addr, (uint32_t)(uintptr_t)buf, len, 0, 0, 0) != 0;
}

int rom_flash_write(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len) {
    if (spi_flash_wait_started(ctx) || flash_unlock(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_WRITE, addr, (uint32_t)(uintptr_t)buf, len, 0, 0, 0) != 0;
}

#if ROM_SPIFLASH_WRITE_ENCRYPTED
/* Data for the chip's flash encryption: only the ROM's encrypting write drives the flash
   controller's encryption, and only between its enable and disable routines. It takes whole
   32-byte units from a word-aligned buffer, the sectors erased already, and leaves the
   ciphertext in the buffer (the core's own I/O buffer). Families without the routine do not
   offer the call (chip_main.c): the core then refuses encrypted data. */
int rom_flash_write_encrypted(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len) {
    if (((addr | len) & 31u) || ((uint32_t)(uintptr_t)buf & 3u)) return 1;
    if (spi_flash_wait_started(ctx) || flash_unlock(ctx)) return 1;
    ROM_CALL(ROM_SPIFLASH_WRITE_ENCRYPTED_ENABLE, 0, 0, 0, 0, 0, 0);
    uint32_t r = ROM_CALL(ROM_SPIFLASH_WRITE_ENCRYPTED, addr, (uint32_t)(uintptr_t)buf, len, 0, 0, 0);
    ROM_CALL(ROM_SPIFLASH_WRITE_ENCRYPTED_DISABLE, 0, 0, 0, 0, 0, 0);
    return r != 0;
}
#endif

int rom_flash_erase_sector(void *ctx, uint32_t addr) {
    if (spi_flash_wait_started(ctx) || flash_unlock(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_ERASE_SECTOR, addr >> 12, 0, 0, 0, 0, 0) != 0;
}

int rom_flash_erase_block(void *ctx, uint32_t addr) {
    if (spi_flash_wait_started(ctx) || flash_unlock(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_ERASE_BLOCK, addr >> 16, 0, 0, 0, 0, 0) != 0;
}

int rom_flash_erase_chip(void *ctx) {
    if (spi_flash_wait_started(ctx) || flash_unlock(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_ERASE_CHIP, 0, 0, 0, 0, 0, 0) != 0;
}

void rom_flash_set_params(void *ctx, uint32_t total, uint32_t block, uint32_t sector, uint32_t page,
                          uint32_t mask) {
    (void)ctx;
    ROM_CALL(ROM_SPIFLASH_CONFIG_PARAM, 0, total, block, sector, page, mask);
}

/* Pin word: 0 for the default flash pins, 1 for HSPI, or packed pin numbers. The second
   argument is the ROM's "legacy" flag, always off. */
void rom_flash_attach(void *ctx, uint32_t config) {
    (void)ctx;
    ROM_CALL(ROM_SPIFLASH_ATTACH, config, 0, 0, 0, 0, 0);
}

void rom_delay_us(void *ctx, uint32_t us) {
    (void)ctx;
    ROM_CALL(ROM_ETS_DELAY_US, us, 0, 0, 0, 0, 0);
}
