/*
 * The flasher stub's portable core: SLIP framing, the command loop, inflate, MD5 and
 * the flash operations, written against a small hardware interface.
 *
 * The core is event driven: the hardware layer feeds received bytes with stub_rx()
 * and the core answers through stub_hw.uart_write. On a chip the start-up code calls
 * stub_run(), which loops on uart_getc; the virtual board and the host tests feed
 * bytes directly. Both drive exactly the same code.
 */
#ifndef STUB_CORE_H
#define STUB_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flash operations return 0 on success and a nonzero stub error code otherwise. */
typedef struct stub_hw {
    void *ctx;
    /* Sends bytes to the host. Must not return before the bytes are queued. */
    void (*uart_write)(void *ctx, const uint8_t *data, uint32_t len);
    /* Blocks until one byte arrives (used by stub_run only). */
    int (*uart_getc)(void *ctx);
    /* Switches the UART to `baud`. Called after the answer to the baud change has been sent
       completely. */
    void (*uart_set_baud)(void *ctx, uint32_t baud);

    int (*flash_read)(void *ctx, uint32_t addr, uint8_t *buf, uint32_t len);
    /* Programs bytes into erased flash (NOR semantics: bits can only be cleared). */
    int (*flash_write)(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len);
    int (*flash_erase_sector)(void *ctx, uint32_t addr); /* 4 KiB at addr */
    int (*flash_erase_block)(void *ctx, uint32_t addr);  /* 64 KiB at addr, aligned */
    int (*flash_erase_chip)(void *ctx);
    /* Flash geometry announced by the host (ESP_SPI_SET_PARAMS); may be NULL. */
    void (*flash_set_params)(void *ctx, uint32_t total_size, uint32_t block_size,
                             uint32_t sector_size, uint32_t page_size, uint32_t status_mask);
    /* SPI pin configuration (ESP_SPI_ATTACH); may be NULL. */
    void (*spi_attach)(void *ctx, uint32_t config);

    uint32_t (*reg_read)(void *ctx, uint32_t addr);
    void (*reg_write)(void *ctx, uint32_t addr, uint32_t value);
    /* Writes RAM-download data to target memory; may be NULL (then RAM download fails). */
    int (*mem_write)(void *ctx, uint32_t addr, const uint8_t *data, uint32_t len);
    /* Jumps to `entry` after ESP_MEM_END asked for it; may be NULL. */
    void (*mem_run)(void *ctx, uint32_t entry);
    /* ESP8266 only: leaves the stub and runs the user program; may be NULL. */
    void (*run_user_code)(void *ctx);

    /* Largest flash data block the stub accepts: 0x4000, or 0x800 for an ESP32-S2 on USB. */
    uint32_t max_block;
} stub_hw;

typedef struct stub_state stub_state;

/* Size of the state object, so that a caller can place it in memory of its choosing. */
uint32_t stub_state_size(void);
/* Initialises the state in `memory` (at least stub_state_size() bytes, 4-byte aligned). */
stub_state *stub_init(void *memory, const stub_hw *hw);
/* Sends the greeting frame "OHAI". */
void stub_greet(stub_state *s);
/* Feeds bytes received from the host; answers are written through hw->uart_write. */
void stub_rx(stub_state *s, const uint8_t *data, uint32_t len);
/* The chip's main loop: greet, then read bytes forever. */
void stub_run(stub_state *s);

#ifdef __cplusplus
}
#endif

#endif
