/*
 * UART0 by its registers, on every family: polling, no interrupts. While the stub waits for
 * room in the transmit FIFO (a streamed read sends for seconds), received bytes are moved
 * into a ring so that the host's acknowledgements are not lost to a full receive FIFO.
 */
#include "chip.h"
#include "family.h"

#define UART_INT_ENA (UART_BASE + 0x0Cu)
#define UART_INT_CLR (UART_BASE + 0x10u)
#define UART_CLKDIV (UART_BASE + 0x14u)
#define UART_STATUS (UART_BASE + 0x1Cu)
#define TX_FIFO_ROOM 126u

static uint8_t ring[512]; /* a read-back stream brings acknowledgements of 8 bytes or so */
static uint32_t ring_head, ring_tail;
static uint32_t line_baud; /* the rate in force, as far as the host has told */

static void drain_rx(void) {
    while (UART_RX_COUNT(REG(UART_STATUS)) > 0) {
        uint8_t c = (uint8_t)REG(UART_FIFO_ADDR);
        uint32_t next = (ring_head + 1u) & (sizeof ring - 1u);
        if (next != ring_tail) {
            ring[ring_head] = c;
            ring_head = next;
        }
    }
}

void uart_start(void) {
    /* The ROM's receive interrupt must not take our bytes. */
    REG(UART_INT_ENA) = 0;
    REG(UART_INT_CLR) = 0xFFFFFFFFu;
    ring_head = ring_tail = 0;
    line_baud = 115200u; /* the rate the host talks to the ROM at */
}

void uart_write(void *ctx, const uint8_t *data, uint32_t len) {
    (void)ctx;
    for (uint32_t i = 0; i < len; i++) {
        while (UART_TX_COUNT(REG(UART_STATUS)) >= TX_FIFO_ROOM) drain_rx();
        REG(UART_FIFO_ADDR) = data[i];
    }
}

int uart_poll(void *ctx) {
    (void)ctx;
    if (ring_tail != ring_head) {
        uint8_t c = ring[ring_tail];
        ring_tail = (ring_tail + 1u) & (sizeof ring - 1u);
        return c;
    }
    if (UART_RX_COUNT(REG(UART_STATUS)) > 0) return (int)(REG(UART_FIFO_ADDR) & 0xFFu);
    return -1;
}

uint32_t uart_read(void *ctx, uint8_t *buf, uint32_t max) {
    (void)ctx;
    uint32_t n = 0;
    while (n < max && ring_tail != ring_head) {
        uint8_t c = ring[ring_tail];
        ring_tail = (ring_tail + 1u) & (sizeof ring - 1u);
        buf[n++] = c;
        if (c == 0xC0u) return n;
    }
    for (uint32_t avail = UART_RX_COUNT(REG(UART_STATUS)); avail > 0 && n < max; avail--) {
        uint8_t c = (uint8_t)(REG(UART_FIFO_ADDR) & 0xFFu);
        buf[n++] = c;
        if (c == 0xC0u) break;
    }
    return n;
}

uint32_t uart_waiting(void *ctx) {
    (void)ctx;
    return ((ring_head - ring_tail) & (sizeof ring - 1u)) + UART_RX_COUNT(REG(UART_STATUS));
}

int uart_getc(void *ctx) {
    for (;;) {
        int c = uart_poll(ctx);
        if (c >= 0) return c;
    }
}

void uart_flush(void *ctx) {
    while (UART_TX_COUNT(REG(UART_STATUS)) > 0 || UART_TX_BUSY()) drain_rx();
#if UART_TX_STATE_UNKNOWN
    /* No transmitter state to read: wait two character times for the last byte. */
    rom_delay_us(ctx, chip_muldiv(20u, 1000000u, line_baud) + 1u);
#else
    (void)ctx;
#endif
}

/* The ROM has set the divisor for the host's rate; scaling it by old/new rate needs no
   knowledge of the UART's clock. The divisor is kept in sixteenths where the family has a
   fraction field. */
void uart_set_baud(void *ctx, uint32_t baud, uint32_t old_baud) {
    if (old_baud == 0) old_baud = line_baud;
    line_baud = old_baud;
    uart_flush(ctx);
    line_baud = baud;
    uint32_t reg = REG(UART_CLKDIV);
    uint32_t div16 = ((reg & UART_CLKDIV_INT_MASK) << 4) | ((reg >> 20) & 0xFu) * UART_HAS_FRACTION;
    uint32_t next = chip_muldiv(div16, old_baud, baud);
    /* Without a fraction field the nearest whole divisor (1,500,000 baud from 52 MHz is 34.7:
       35 is 1 % off, 34 twice as far). */
    if (!UART_HAS_FRACTION) next = (next + 8u) & ~15u;
    if (next < 16u) next = 16u;
    if ((next >> 4) > UART_CLKDIV_INT_MASK) next = UART_CLKDIV_INT_MASK << 4;
    if (UART_HAS_FRACTION)
        REG(UART_CLKDIV) = (reg & ~(UART_CLKDIV_INT_MASK | 0x00F00000u)) | (next >> 4) | ((next & 0xFu) << 20);
    else
        REG(UART_CLKDIV) = (reg & ~UART_CLKDIV_INT_MASK) | (next >> 4);
    UART_AFTER_CLKDIV();
}

uint32_t chip_muldiv(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t al = a & 0xFFFFu, ah = a >> 16, bl = b & 0xFFFFu, bh = b >> 16;
    uint32_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    uint32_t mid = (ll >> 16) + (lh & 0xFFFFu) + (hl & 0xFFFFu);
    uint32_t lo = (ll & 0xFFFFu) | (mid << 16);
    uint32_t hi = hh + (lh >> 16) + (hl >> 16) + (mid >> 16);
    uint32_t half = c >> 1;
    lo += half;
    if (lo < half) hi++;
    uint32_t q = 0, r = 0;
    for (int i = 63; i >= 0; i--) {
        uint32_t bit = i >= 32 ? (hi >> (i - 32)) & 1u : (lo >> i) & 1u;
        uint32_t carry = r >> 31;
        r = (r << 1) | bit;
        q <<= 1;
        if (carry || r >= c) {
            r -= c;
            q |= 1u;
        }
    }
    return q;
}
