/*
 * A test board for the stub core under QEMU: a 16550 UART and flash kept in RAM with the
 * semantics of NOR flash (programming only clears bits, erasing sets a sector to 0xFF).
 * The same core as on the chips, only the hardware layer differs.
 */
#include "stub_internal.h"

#define UART_REG(n) (*(volatile uint8_t *)(uintptr_t)(QEMU_UART_BASE + (n) * QEMU_UART_STRIDE))
#define UART_RBR 0
#define UART_THR 0
#define UART_LCR 3
#define UART_LSR 5
#define UART_DLL 0
#define UART_DLM 1
#define LSR_DATA_READY 0x01u
#define LSR_THR_EMPTY 0x20u
#define FLASH_SIZE 0x40000u

extern uint32_t _bss_start[], _bss_end[];
static uint32_t flash_words[FLASH_SIZE / 4] __attribute__((section(".noinit")));
static uint32_t state_memory[(sizeof(stub_state) + 3u) / 4u] __attribute__((section(".noinit")));
#define FLASH ((uint8_t *)flash_words)

static void uart_write(void *ctx, const uint8_t *data, uint32_t len) {
    (void)ctx;
    for (uint32_t i = 0; i < len; i++) {
        while (!(UART_REG(UART_LSR) & LSR_THR_EMPTY)) {
        }
        UART_REG(UART_THR) = data[i];
    }
}

static int uart_getc(void *ctx) {
    (void)ctx;
    while (!(UART_REG(UART_LSR) & LSR_DATA_READY)) {
    }
    return UART_REG(UART_RBR);
}

/* The emulated UART has no line rate: the change is only acknowledged. */
static void uart_set_baud(void *ctx, uint32_t baud, uint32_t old_baud) {
    (void)ctx;
    (void)baud;
    (void)old_baud;
}

static int in_flash(uint32_t addr, uint32_t len) { return addr <= FLASH_SIZE && len <= FLASH_SIZE - addr; }

static int flash_read(void *ctx, uint32_t addr, uint8_t *buf, uint32_t len) {
    (void)ctx;
    if (!in_flash(addr, len)) return 1;
    for (uint32_t i = 0; i < len; i++) buf[i] = FLASH[addr + i];
    return 0;
}

static int flash_write(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len) {
    (void)ctx;
    if (!in_flash(addr, len)) return 1;
    for (uint32_t i = 0; i < len; i++) FLASH[addr + i] &= buf[i];
    return 0;
}

static int erase(uint32_t addr, uint32_t len) {
    if (!in_flash(addr, len) || (addr & (len - 1))) return 1;
    for (uint32_t i = 0; i < len; i++) FLASH[addr + i] = 0xFF;
    return 0;
}

static int erase_sector(void *ctx, uint32_t addr) {
    (void)ctx;
    return erase(addr, 0x1000);
}

static int erase_block(void *ctx, uint32_t addr) {
    (void)ctx;
    return erase(addr, 0x10000);
}

static int erase_chip(void *ctx) {
    (void)ctx;
    return erase(0, FLASH_SIZE);
}

/* Registers are plain memory here; the tests use none. */
static uint32_t reg_read(void *ctx, uint32_t addr) {
    (void)ctx;
    (void)addr;
    return 0;
}

static void reg_write(void *ctx, uint32_t addr, uint32_t value) {
    (void)ctx;
    (void)addr;
    (void)value;
}

static const stub_hw qemu_hw = {
    .uart_write = uart_write,
    .uart_getc = uart_getc,
    .uart_set_baud = uart_set_baud,
    .flash_read = flash_read,
    .flash_write = flash_write,
    .flash_erase_sector = erase_sector,
    .flash_erase_block = erase_block,
    .flash_erase_chip = erase_chip,
    .reg_read = reg_read,
    .reg_write = reg_write,
    .max_block = STUB_MAX_BLOCK,
};

void stub_main(void) {
    for (uint32_t *p = _bss_start; p < _bss_end; p++) *p = 0;
    /* Divisor 1, the fastest rate the emulated UART paces its bytes at; 8 data bits. */
    UART_REG(UART_LCR) = 0x80;
    UART_REG(UART_DLL) = 1;
    UART_REG(UART_DLM) = 0;
    UART_REG(UART_LCR) = 0x03;
    for (uint32_t i = 0; i < FLASH_SIZE / 4; i++) flash_words[i] = 0xFFFFFFFFu;
    stub_state *s = stub_init(state_memory, &qemu_hw);
    s->flash_size = FLASH_SIZE;
    stub_run(s);
}
