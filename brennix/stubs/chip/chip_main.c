/*
 * The stub on a chip: start-up after the stub's entry code has set the stack, the hardware
 * callbacks of the portable core, and RAM downloads that refuse to overwrite the stub.
 */
#include "chip.h"
#include "family.h"
#include "stub_internal.h"

/* Placed by the linker script. */
extern uint8_t _stub_text_start[], _stub_text_end[], _stub_ram_start[], _stub_ram_end[];
extern uint32_t _bss_start[], _bss_end[];

/* The core's state, with its 32 KiB window: uninitialised memory, never uploaded. */
static uint32_t state_memory[(sizeof(stub_state) + 3u) / 4u] __attribute__((section(".noinit")));

static uint32_t reg_read(void *ctx, uint32_t addr) {
    (void)ctx;
    return REG(addr);
}

static void reg_write(void *ctx, uint32_t addr, uint32_t value) {
    (void)ctx;
    REG(addr) = value;
}

static int overlaps(uint32_t a, uint32_t len, const uint8_t *start, const uint8_t *end) {
    uint32_t s = (uint32_t)(uintptr_t)start, e = (uint32_t)(uintptr_t)end;
    return a < e && a + len > s;
}

/* Word stores where possible: instruction RAM takes only aligned 32-bit accesses. */
static int mem_write(void *ctx, uint32_t addr, const uint8_t *data, uint32_t len) {
    (void)ctx;
    if (addr + len < addr) return 1;
    if (overlaps(addr, len, _stub_text_start, _stub_text_end) ||
        overlaps(addr, len, _stub_ram_start, _stub_ram_end))
        return 1;
    if (((addr | len) & 3u) == 0) {
        for (uint32_t i = 0; i < len; i += 4)
            REG(addr + i) = (uint32_t)data[i] | ((uint32_t)data[i + 1] << 8) |
                            ((uint32_t)data[i + 2] << 16) | ((uint32_t)data[i + 3] << 24);
    } else {
        for (uint32_t i = 0; i < len; i++) *(volatile uint8_t *)(uintptr_t)(addr + i) = data[i];
    }
    return 0;
}

/* The answer to the end command leaves the wire first: a program that sets up the UART at
   once would otherwise cut it off. */
static void mem_run(void *ctx, uint32_t entry) {
    uart_flush(ctx);
    ((void (*)(void))(uintptr_t)entry)();
}

static const stub_hw chip_hw = {
    .ctx = 0,
    .uart_write = uart_write,
    .uart_getc = uart_getc,
    .uart_poll = uart_poll,
    .uart_read = uart_read,
    .uart_waiting = uart_waiting,
    .uart_set_baud = uart_set_baud,
    .flash_read = rom_flash_read,
    .flash_write = rom_flash_write,
    .flash_erase_sector = rom_flash_erase_sector,
    .flash_erase_block = rom_flash_erase_block,
    .flash_erase_chip = rom_flash_erase_chip,
    .flash_program_start = spi_flash_program_start,
    .flash_busy = spi_flash_busy,
    .program_chunk = SPI_PROGRAM_MAX,
#if ROM_SPIFLASH_WRITE_ENCRYPTED
    .flash_write_encrypted = rom_flash_write_encrypted,
#endif
    .flash_set_params = rom_flash_set_params,
    .spi_attach = rom_flash_attach,
    .reg_read = reg_read,
    .reg_write = reg_write,
    .mem_write = mem_write,
    .mem_run = mem_run,
    .run_user_code = FAMILY_RUN_USER_CODE,
    .max_block = STUB_MAX_BLOCK,
    .delay_us = rom_delay_us,
    /* No family's security-info answer is settled yet (the eFuse fields and ROM routine are
       not confirmed): refused as a ROM without the command refuses it. */
    .security_info = 0,
    .rom_status_len = FAMILY_ROM_STATUS_LEN,
};

void stub_main(void) {
    for (uint32_t *p = _bss_start; p < _bss_end; p++) *p = 0;
    family_watchdogs_off();
    uart_start();
    rom_flash_start();
    stub_run(stub_init(state_memory, &chip_hw));
}
