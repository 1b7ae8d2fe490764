/*
 * What the shared chip glue needs from a family. Each family directory has a family.h with
 * its register addresses and ROM routine addresses, and a family.c with watchdog handling.
 */
#ifndef STUB_CHIP_H
#define STUB_CHIP_H

#include <stdint.h>

#include "family.h"

#define REG(addr) (*(volatile uint32_t *)(uintptr_t)(addr))

/* Calls a ROM routine with up to six word arguments. On the ESP32, S2 and S3 the ROM uses
   the windowed calling convention, so the call goes through rom_call_windowed (an assembler
   bridge); elsewhere the ROM speaks our own convention and the call is direct. */
typedef uint32_t (*rom_fn6)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t rom_call_windowed(uint32_t fn, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                           uint32_t f);
#ifdef ROM_WINDOWED
#define ROM_CALL(fn, a, b, c, d, e, f) rom_call_windowed((fn), (a), (b), (c), (d), (e), (f))
#else
#define ROM_CALL(fn, a, b, c, d, e, f) (((rom_fn6)(uintptr_t)(fn))((a), (b), (c), (d), (e), (f)))
#endif

/* family.c */
void family_watchdogs_off(void);
/* Leaves the stub for the program in flash; only where family.h sets FAMILY_RUN_USER_CODE. */
void family_run_user_code(void *ctx);

/* rom_flash.c: the flash through the ROM's SPI flash routines. */
void rom_flash_start(void);
int rom_flash_read(void *ctx, uint32_t addr, uint8_t *buf, uint32_t len);
int rom_flash_write(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len);
int rom_flash_erase_sector(void *ctx, uint32_t addr);
int rom_flash_erase_block(void *ctx, uint32_t addr);
int rom_flash_erase_chip(void *ctx);
void rom_flash_set_params(void *ctx, uint32_t total, uint32_t block, uint32_t sector, uint32_t page,
                          uint32_t mask);
void rom_flash_attach(void *ctx, uint32_t config);
void rom_delay_us(void *ctx, uint32_t us);
/* Clears the flash's protect bits once per session, before the first erase or write; 0 when
   done (spi_flash.c's page programs come only after an erase of the same session). */
int flash_unlock(void *ctx);

/* spi_flash.c: page programs started through the flash controller, and its busy bit. */
int spi_flash_program_start(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len);
int spi_flash_busy(void *ctx, int wait);
/* Waits for a page program started here, if one may still run; nonzero on a time-out. */
int spi_flash_wait_started(void *ctx);
int rom_flash_write_encrypted(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len);

/* chip_uart.c */
void uart_start(void);
void uart_write(void *ctx, const uint8_t *data, uint32_t len);
int uart_getc(void *ctx);
int uart_poll(void *ctx);
uint32_t uart_read(void *ctx, uint8_t *buf, uint32_t max);
uint32_t uart_waiting(void *ctx);
void uart_set_baud(void *ctx, uint32_t baud, uint32_t old_baud);
/* Returns once everything written has left the wire. */
void uart_flush(void *ctx);

/* a * b / c, rounded, for a quotient that fits 32 bits; without 64-bit library helpers. */
uint32_t chip_muldiv(uint32_t a, uint32_t b, uint32_t c);

#endif
