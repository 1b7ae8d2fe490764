/*
 * Page programming through the SPI flash controller's own command bits, so that the stub
 * can go back to the UART while the flash is at work: write enable, the data in W0.., the
 * address with the byte count in its top byte, then the page-program bit. The flash's busy
 * bit is read with the read-status command bit. Every family's controller has these bits in
 * the same places; the registers' offsets come from family.h.
 *
 * The ROM's flash routines are called only with the flash idle (rom_flash.c waits here
 * first), as they expect the controller free.
 */
#include "chip.h"
#include "family.h"
#include "stub_inflate.h" /* stub_word */

#define SPI_CMD (SPI_BASE + 0x00u)
#define SPI_ADDR (SPI_BASE + 0x04u)
#define SPI_CMD_WREN (1u << 30)
#define SPI_CMD_RDSR (1u << 27)
#define SPI_CMD_PP (1u << 25)
#define FLASH_STATUS_BUSY 1u
/* How long a wait for the flash may last: what runs is at most a page program (3 ms at
   worst) or a status register write (15 ms); the ROM's own routines wait for erases. Beyond
   this the flash is not there. */
#define BUSY_WAIT_US 100000u
#define BUSY_POLL_US 4u

/* The command bits (17 to 31); a command bit clears itself when the controller has sent
   the command. Some families keep state-machine fields in the low bits of the register. */
#define SPI_CMD_BITS 0xFFFE0000u

static void controller_wait(void) {
    while (REG(SPI_CMD) & SPI_CMD_BITS) {
    }
}

static int flash_status_busy(void) {
    controller_wait();
    REG(SPI_RD_STATUS) = 0;
    REG(SPI_CMD) = SPI_CMD_RDSR;
    controller_wait();
    return (REG(SPI_RD_STATUS) & FLASH_STATUS_BUSY) != 0;
}

/* A page program was started here and not yet seen finished. */
static int started;

int spi_flash_busy(void *ctx, int wait) {
    if (!wait) {
        if (flash_status_busy()) return 1;
        started = 0;
        return 0;
    }
    for (uint32_t waited = 0; flash_status_busy(); waited += BUSY_POLL_US) {
        if (waited >= BUSY_WAIT_US) {
            started = 0;
            return 1;
        }
        rom_delay_us(ctx, BUSY_POLL_US);
    }
    started = 0;
    return 0;
}

int spi_flash_wait_started(void *ctx) { return started ? spi_flash_busy(ctx, 1) : 0; }

int spi_flash_program_start(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len) {
    (void)ctx;
    if (len == 0 || len > SPI_PROGRAM_MAX || ((addr | len | (uint32_t)(uintptr_t)buf) & 3u) ||
        ((addr & 0xFFu) + len) > 0x100u)
        return 1;
    const stub_word *words = (const stub_word *)(const void *)buf;
    controller_wait();
    REG(SPI_CMD) = SPI_CMD_WREN;
    controller_wait();
    for (uint32_t i = 0; i < len; i += 4) REG(SPI_W0 + i) = *words++;
    REG(SPI_ADDR) = (addr & 0xFFFFFFu) | (len << 24);
    REG(SPI_CMD) = SPI_CMD_PP;
    started = 1;
    return 0;
}
