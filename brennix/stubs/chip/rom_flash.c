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
#if ROM_SPIFLASH_UNLOCK
    ROM_CALL(ROM_SPIFLASH_UNLOCK, 0, 0, 0, 0, 0, 0);
#endif
}

/* A page program started through the controller (spi_flash.c) may still run: the ROM's
   routines start with the flash idle. */
int rom_flash_read(void *ctx, uint32_t addr, uint8_t *buf, uint32_t len) {
    if (spi_flash_wait_started(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_READ, addr, (uint32_t)(uintptr_t)buf, len, 0, 0, 0) != 0;
}

int rom_flash_write(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len) {
    if (spi_flash_wait_started(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_WRITE, addr, (uint32_t)(uintptr_t)buf, len, 0, 0, 0) != 0;
}

/* Data for the chip's flash encryption. Where the ROM's encrypting write routine is not
   among the routines confirmed for the family (family.h), the data goes out as given, which
   is what the virtual board's model of the encryption keeps. */
int rom_flash_write_encrypted(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len) {
#if ROM_SPIFLASH_WRITE_ENCRYPTED
    if (spi_flash_wait_started(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_WRITE_ENCRYPTED, addr, (uint32_t)(uintptr_t)buf, len, 0, 0, 0) != 0;
#else
    return rom_flash_write(ctx, addr, buf, len);
#endif
}

int rom_flash_erase_sector(void *ctx, uint32_t addr) {
    if (spi_flash_wait_started(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_ERASE_SECTOR, addr >> 12, 0, 0, 0, 0, 0) != 0;
}

int rom_flash_erase_block(void *ctx, uint32_t addr) {
    if (spi_flash_wait_started(ctx)) return 1;
    return ROM_CALL(ROM_SPIFLASH_ERASE_BLOCK, addr >> 16, 0, 0, 0, 0, 0) != 0;
}

int rom_flash_erase_chip(void *ctx) {
    if (spi_flash_wait_started(ctx)) return 1;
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
