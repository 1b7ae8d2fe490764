/*
 * The flasher stub's portable core: SLIP framing, the command loop, inflate, MD5 and
 * the flash operations, written against a small hardware interface.
 *
 * The core is event driven: the hardware layer feeds received bytes with stub_rx()
 * and the core answers through stub_hw.uart_write. On a chip the start-up code calls
 * stub_run(), which loops on uart_getc; the virtual board and the host tests feed
 * bytes directly. Both drive exactly the same code.
 *
 * Freestanding C: no C library is used, so the same sources build for the host and
 * for every chip.
 */
#ifndef STUB_CORE_H
#define STUB_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flash operations return 0 on success and a nonzero value on failure; the core answers
   a failure with STUB_ERR_FLASH_OP. Optional callbacks may be NULL. */
typedef struct stub_hw {
    void *ctx;
    /* Sends bytes to the host. Must not return before the bytes are queued. */
    void (*uart_write)(void *ctx, const uint8_t *data, uint32_t len);
    /* Blocks until one byte arrives (used by stub_run only). */
    int (*uart_getc)(void *ctx);
    /* Returns a received byte, or -1 at once when none is waiting (used by stub_run only);
       optional. With it the stub programs flash while the host sends the next block. */
    int (*uart_poll)(void *ctx);
    /* Optional: takes up to max received bytes without waiting, stopping after a SLIP
       delimiter (so that no byte after a request is taken before the request is handled);
       returns how many. */
    uint32_t (*uart_read)(void *ctx, uint8_t *buf, uint32_t max);
    /* Optional: how many received bytes wait, without taking any. With it the stub takes
       them in batches (STUB_RX_BATCH at least, or whatever waits once it has nothing else to
       do) and does flash work meanwhile, instead of taking each byte as it comes. */
    uint32_t (*uart_waiting)(void *ctx);
    /* Switches the UART from `old_baud` (the rate the host says is in force, 0 when unknown)
       to `baud`. Called after the answer to the baud change has been handed to uart_write;
       the layer must let that answer leave the wire before it switches. */
    void (*uart_set_baud)(void *ctx, uint32_t baud, uint32_t old_baud);

    /* Reads and programs flash. The core only passes 4-byte aligned addresses, buffers and
       lengths, and never more than STUB_IO_SIZE bytes at once. Programming uses NOR
       semantics (bits can only be cleared), so the core pads partial words with 0xFF. */
    int (*flash_read)(void *ctx, uint32_t addr, uint8_t *buf, uint32_t len);
    int (*flash_write)(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len);
    int (*flash_erase_sector)(void *ctx, uint32_t addr); /* 4 KiB at addr */
    int (*flash_erase_block)(void *ctx, uint32_t addr);  /* 64 KiB at addr, aligned; optional */
    int (*flash_erase_chip)(void *ctx);
    /* Optional pair, for a flash whose page program outlasts the receive FIFO: starts
       programming `len` bytes (at most `program_chunk`, word aligned, from a word-aligned
       buffer, within one flash page) and returns at once, nonzero when the operation could not be started. flash_busy
       tells whether the flash is still at work: with `wait` 0 it only looks (nonzero: busy),
       with `wait` 1 it returns once the flash is idle (nonzero: it never became idle). The
       other flash calls of the layer wait for the flash themselves. With the pair the core
       never waits for the flash while bytes may arrive. */
    int (*flash_program_start)(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len);
    int (*flash_busy)(void *ctx, int wait);
    /* Largest piece flash_program_start takes: what one page-program operation of the
       chip's flash controller carries (a multiple of 4). 0 means STUB_PROGRAM_CHUNK. */
    uint32_t program_chunk;
    /* Optional: programs data that the chip's flash encryption is to encrypt on its way to
       the flash (the encrypted-data command): whole 32-byte units at 32-byte aligned
       addresses, erased bytes included; the layer may change the buffer. Without it the
       command is refused. */
    int (*flash_write_encrypted)(void *ctx, uint32_t addr, const uint8_t *buf, uint32_t len);
    /* Flash geometry announced by the host (ESP_SPI_SET_PARAMS); optional. */
    void (*flash_set_params)(void *ctx, uint32_t total_size, uint32_t block_size,
                             uint32_t sector_size, uint32_t page_size, uint32_t status_mask);
    /* SPI pin configuration (ESP_SPI_ATTACH); optional. */
    void (*spi_attach)(void *ctx, uint32_t config);

    uint32_t (*reg_read)(void *ctx, uint32_t addr);
    void (*reg_write)(void *ctx, uint32_t addr, uint32_t value);
    /* Writes RAM-download data to target memory; optional (then RAM download fails).
       Returns nonzero for a range the layer refuses (for instance the stub itself). */
    int (*mem_write)(void *ctx, uint32_t addr, const uint8_t *data, uint32_t len);
    /* Jumps to `entry` after ESP_MEM_END asked for it; optional. */
    void (*mem_run)(void *ctx, uint32_t entry);
    /* ESP8266 only: leaves the stub and runs the user program; optional. */
    void (*run_user_code)(void *ctx);

    /* Largest flash data block the stub accepts: 0x4000, or 0x800 for an ESP32-S2 on USB.
       0 means STUB_MAX_BLOCK. */
    uint32_t max_block;

    /* Busy-waits (the delay fields of ESP_WRITE_REG); optional. */
    void (*delay_us)(void *ctx, uint32_t us);
    /* Fills the 12-byte answer of ESP_GET_SECURITY_INFO; optional (then the command is
       refused as the ROM refuses a command it lacks). Returns nonzero on failure. */
    int (*security_info)(void *ctx, uint8_t out[12]);
    /* Status bytes in the chip ROM's answers: 2 on the ESP8266, 4 on the ESP32 families
       (any other value counts as 2). A refusal in the ROM's manner carries as many. */
    uint32_t rom_status_len;
} stub_hw;

/* Largest flash data block, RAM block and read-back packet the core handles. */
#define STUB_MAX_BLOCK 0x4000u
#define STUB_IO_SIZE 0x1000u
/* Largest piece flash_program_start is given unless the layer says otherwise: what one
   page-program operation of every chip's flash controller carries. */
#define STUB_PROGRAM_CHUNK 32u
/* Received bytes taken at once while flash work is left: a quarter of the chips' 128-byte
   receive FIFO. No step of work between two batches lasts longer than the rest of the FIFO
   takes to fill at 2,000,000 baud (0.48 ms). */
#define STUB_RX_BATCH 32u

/* Error codes sent in the second status byte of a failed response. */
enum stub_error {
    STUB_ERR_INVALID_COMMAND = 0x05, /* unknown opcode or malformed request */
    STUB_ERR_BAD_DATA_LEN = 0xC0,    /* body or block length does not fit the command */
    STUB_ERR_BAD_CHECKSUM = 0xC1,
    STUB_ERR_BAD_BLOCKSIZE = 0xC2,
    STUB_ERR_BAD_SEQUENCE = 0xC3,
    STUB_ERR_FLASH_OP = 0xC4,        /* the hardware layer reported a failure */
    STUB_ERR_NOT_IN_WRITE = 0xC5,    /* data or end without a matching begin */
    STUB_ERR_INFLATE = 0xC6,         /* corrupt compressed data */
    STUB_ERR_TOO_MUCH_DATA = 0xC7,   /* more data than the begin announced */
    STUB_ERR_NOT_ENOUGH_DATA = 0xC8, /* end before all announced data arrived */
    STUB_ERR_BAD_ADDRESS = 0xC9,     /* range outside the flash, or misaligned erase */
    STUB_ERR_MEM = 0xCA,             /* RAM download refused */
    STUB_ERR_FRAME = 0xCB,           /* frame too long or bad SLIP escape */
};

typedef struct stub_state stub_state;

/* Size of the state object, so that a caller can place it in memory of its choosing
   (about 86 KiB; it needs no zeroing). */
uint32_t stub_state_size(void);
/* Initialises the state in `memory` (at least stub_state_size() bytes, 4-byte aligned). */
stub_state *stub_init(void *memory, const stub_hw *hw);
/* Sends the greeting frame "OHAI". */
void stub_greet(stub_state *s);
/* Feeds bytes received from the host; answers are written through hw->uart_write. */
void stub_rx(stub_state *s, const uint8_t *data, uint32_t len);
/* Does one short step of flash work left from an answered data block (inflating a little
   input, programming one flash page, or starting one piece of it); returns 0 when nothing is
   left that can be done before the next request arrives, STUB_STEP_FLASH_BUSY when work is
   left that waits for the flash (call again), else 1. A caller drains the UART between
   steps. */
#define STUB_STEP_FLASH_BUSY 2
int stub_step(stub_state *s);
/* Finishes all flash work left from answered blocks, erasing as needed: for a caller that
   knows no bytes arrive meanwhile (the stub itself does this before every answer). */
void stub_settle(stub_state *s);
/* The chip's main loop: greet, then read bytes forever, working between them. */
void stub_run(stub_state *s);

#ifdef __cplusplus
}
#endif

#endif
