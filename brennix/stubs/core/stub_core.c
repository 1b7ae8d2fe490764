/* SLIP framing, request parsing and the command dispatcher of the stub. */
#include "stub_internal.h"

enum {
    OP_FLASH_BEGIN = 0x02, OP_FLASH_DATA = 0x03, OP_FLASH_END = 0x04, OP_MEM_BEGIN = 0x05,
    OP_MEM_END = 0x06, OP_MEM_DATA = 0x07, OP_SYNC = 0x08, OP_WRITE_REG = 0x09,
    OP_READ_REG = 0x0A, OP_SPI_SET_PARAMS = 0x0B, OP_SPI_ATTACH = 0x0D,
    OP_CHANGE_BAUDRATE = 0x0F, OP_FLASH_DEFL_BEGIN = 0x10, OP_FLASH_DEFL_DATA = 0x11,
    OP_FLASH_DEFL_END = 0x12, OP_SPI_FLASH_MD5 = 0x13, OP_GET_SECURITY_INFO = 0x14,
    OP_ERASE_FLASH = 0xD0, OP_ERASE_REGION = 0xD1, OP_READ_FLASH = 0xD2, OP_RUN_USER_CODE = 0xD3,
    OP_FLASH_ENCRYPT_DATA = 0xD4,
};

#define SLIP_END 0xC0
#define SLIP_ESC 0xDB
#define SLIP_ESC_END 0xDC
#define SLIP_ESC_ESC 0xDD

/* Encodes into a small buffer and hands it to the UART in pieces. */
typedef struct {
    uint8_t buf[64];
    uint32_t n;
} slip_out;

static void out_flush(stub_state *s, slip_out *o) {
    if (o->n) s->hw->uart_write(s->hw->ctx, o->buf, o->n);
    o->n = 0;
}

static void out_raw(stub_state *s, slip_out *o, uint8_t c) {
    if (o->n == sizeof o->buf) out_flush(s, o);
    o->buf[o->n++] = c;
}

static void out_bytes(stub_state *s, slip_out *o, const uint8_t *p, uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        uint8_t c = p[i];
        if (c == SLIP_END) {
            out_raw(s, o, SLIP_ESC);
            out_raw(s, o, SLIP_ESC_END);
        } else if (c == SLIP_ESC) {
            out_raw(s, o, SLIP_ESC);
            out_raw(s, o, SLIP_ESC_ESC);
        } else {
            out_raw(s, o, c);
        }
    }
}

void stub_send_frame(stub_state *s, const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen) {
    slip_out o;
    o.n = 0;
    out_raw(s, &o, SLIP_END);
    out_bytes(s, &o, a, alen);
    out_bytes(s, &o, b, blen);
    out_raw(s, &o, SLIP_END);
    out_flush(s, &o);
}

void stub_send_piece(stub_state *s, const uint8_t *p, uint32_t len, int first, int last) {
    slip_out o;
    o.n = 0;
    if (first) out_raw(s, &o, SLIP_END);
    out_bytes(s, &o, p, len);
    if (last) out_raw(s, &o, SLIP_END);
    out_flush(s, &o);
}

/* Response: direction 1, opcode, body length, value, then the reply data and 2 status bytes. */
static void respond(stub_state *s, uint8_t op, const stub_reply *r, int err) {
    uint32_t body = r->len + 2u;
    uint8_t head[8];
    head[0] = 0x01;
    head[1] = op;
    head[2] = (uint8_t)body;
    head[3] = (uint8_t)(body >> 8);
    for (unsigned i = 0; i < 4; i++) head[4 + i] = (uint8_t)(r->value >> (8 * i));
    uint8_t status[2] = {(uint8_t)(err ? 1 : 0), (uint8_t)err};
    slip_out o;
    o.n = 0;
    out_raw(s, &o, SLIP_END);
    out_bytes(s, &o, head, sizeof head);
    out_bytes(s, &o, r->data, r->len);
    out_bytes(s, &o, status, 2);
    out_raw(s, &o, SLIP_END);
    out_flush(s, &o);
}

static void respond_error(stub_state *s, uint8_t op, int err) {
    stub_reply r = {0, 0, 0};
    respond(s, op, &r, err);
}

/* A command the stub cannot serve, answered as the ROM answers one it does not know: opcode
   0 (it matches no request), value 0, failure status with the invalid-message code, padded
   to the ROM's status length. The host then names the command as unsupported. */
static void refuse_as_rom(stub_state *s) {
    uint8_t frame[8 + 4] = {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x01, STUB_ERR_INVALID_COMMAND, 0, 0};
    uint32_t status = s->hw->rom_status_len == 4 ? 4u : 2u;
    frame[2] = (uint8_t)status;
    stub_send_frame(s, frame, 8 + status, 0, 0);
}

int stub_data_block(const uint8_t *body, uint32_t body_len, uint32_t chk, const uint8_t **data,
                    uint32_t *len, uint32_t *seq) {
    if (body_len < 16) return STUB_ERR_BAD_DATA_LEN;
    uint32_t n = stub_get32(body);
    if (n != body_len - 16) return STUB_ERR_BAD_DATA_LEN;
    const uint8_t *p = body + 16;
    uint32_t i = 0, word = 0;
    if (((uintptr_t)p & 3u) == 0) {
        const stub_word *w = (const stub_word *)(const void *)p;
        for (; i + 4 <= n; i += 4) word ^= *w++;
    }
    uint8_t sum = (uint8_t)(0xEF ^ word ^ (word >> 8) ^ (word >> 16) ^ (word >> 24));
    for (; i < n; i++) sum ^= p[i];
    if (sum != (uint8_t)chk) return STUB_ERR_BAD_CHECKSUM;
    *data = body + 16;
    *len = n;
    *seq = stub_get32(body + 4);
    return 0;
}

static int change_baud(const uint8_t *body, uint32_t len, uint32_t *baud, uint32_t *old) {
    if (len < 8) return STUB_ERR_BAD_DATA_LEN;
    *baud = stub_get32(body);
    *old = stub_get32(body + 4);
    return *baud == 0 ? STUB_ERR_INVALID_COMMAND : 0;
}

/* Whether a command leaves the flash, and so the last write's read-back digest, as it is. */
static int keeps_read_back(uint8_t op) {
    switch (op) {
    case OP_FLASH_DATA:
    case OP_FLASH_ENCRYPT_DATA:
    case OP_FLASH_END:
    case OP_FLASH_DEFL_DATA:
    case OP_FLASH_DEFL_END:
    case OP_SPI_FLASH_MD5:
    case OP_READ_REG:
    case OP_SYNC:
    case OP_READ_FLASH:
    case OP_CHANGE_BAUDRATE:
    case OP_GET_SECURITY_INFO: return 1;
    default: return 0;
    }
}

/* Runs one command and answers it; some commands act again after their answer is sent. */
static void dispatch(stub_state *s, uint8_t op, const uint8_t *body, uint32_t len, uint32_t chk) {
    stub_reply r = {0, 0, 0};
    uint32_t a = 0, b = 0;
    int err;
    /* The host waits for this answer, so the line is quiet: the time to finish the last
       block's flash work, erases included, before anything reads or changes flash. */
    stub_flash_settle(s);
    if (!keeps_read_back(op)) s->rb.valid = 0;
    switch (op) {
    case OP_FLASH_BEGIN: err = stub_cmd_flash_begin(s, body, len, 0); break;
    case OP_FLASH_DATA: err = stub_cmd_flash_data(s, body, len, chk, 0, 0); break;
    case OP_FLASH_ENCRYPT_DATA:
        err = s->hw->flash_write_encrypted ? stub_cmd_flash_data(s, body, len, chk, 0, 1) : STUB_ERR_INVALID_COMMAND;
        break;
    case OP_FLASH_END: err = stub_cmd_flash_end(s, body, len); break;
    case OP_FLASH_DEFL_BEGIN: err = stub_cmd_flash_begin(s, body, len, 1); break;
    case OP_FLASH_DEFL_DATA: err = stub_cmd_flash_data(s, body, len, chk, 1, 0); break;
    case OP_FLASH_DEFL_END: err = stub_cmd_flash_end(s, body, len); break;
    case OP_MEM_BEGIN: err = stub_cmd_mem_begin(s, body, len); break;
    case OP_MEM_DATA: err = stub_cmd_mem_data(s, body, len, chk); break;
    case OP_MEM_END: err = stub_cmd_mem_end(s, body, len, &a); break;
    case OP_SYNC: err = 0; break;
    case OP_WRITE_REG: err = stub_cmd_write_reg(s, body, len); break;
    case OP_READ_REG: err = stub_cmd_read_reg(s, body, len, &r); break;
    case OP_SPI_SET_PARAMS: err = stub_cmd_set_params(s, body, len); break;
    case OP_SPI_ATTACH: err = stub_cmd_spi_attach(s, body, len); break;
    case OP_CHANGE_BAUDRATE: err = change_baud(body, len, &a, &b); break;
    case OP_SPI_FLASH_MD5: err = stub_cmd_md5(s, body, len, &r); break;
    case OP_GET_SECURITY_INFO:
        if (!s->hw->security_info) {
            refuse_as_rom(s);
            return;
        }
        err = stub_cmd_security_info(s, len, &r);
        break;
    case OP_ERASE_FLASH: err = stub_cmd_erase_chip(s); break;
    case OP_ERASE_REGION: err = stub_cmd_erase_region(s, body, len); break;
    case OP_READ_FLASH: err = stub_cmd_read_flash(s, body, len); break;
    case OP_RUN_USER_CODE:
        if (s->hw->run_user_code) {
            s->hw->run_user_code(s->hw->ctx); /* does not answer; normally does not return */
            return;
        }
        err = STUB_ERR_INVALID_COMMAND;
        break;
    default: err = STUB_ERR_INVALID_COMMAND; break;
    }
    if (err) r.len = 0;
    respond(s, op, &r, err);
    if (err) return;
    if (op == OP_CHANGE_BAUDRATE) s->hw->uart_set_baud(s->hw->ctx, a, b);
    else if (op == OP_MEM_END && a != 0 && s->hw->mem_run) s->hw->mem_run(s->hw->ctx, a);
    else if (op == OP_READ_FLASH) stub_read_pump(s);
}

static void handle_frame(stub_state *s, const uint8_t *f, uint32_t len, int frame_error) {
    if (s->rd.active) {
        if (!frame_error && stub_read_ack(s, f, len)) return;
        s->rd.active = 0; /* anything else ends the read and is taken as a request */
    }
    if (len < 2 || f[0] != 0x00) return; /* not a request: nothing to answer */
    uint8_t op = f[1];
    if (frame_error) {
        respond_error(s, op, frame_error);
        return;
    }
    if (len < 8 || (uint32_t)(f[2] | (f[3] << 8)) != len - 8) {
        respond_error(s, op, STUB_ERR_BAD_DATA_LEN);
        return;
    }
    dispatch(s, op, f + 8, len - 8, stub_get32(f + 4));
}

void stub_rx(stub_state *s, const uint8_t *data, uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        /* A data block keeps its buffer after its answer; the next request goes to the other. */
        uint8_t *buf = (uint8_t *)s->rx_bufs[s->rx_cur];
        if (s->rx_in_frame && !s->rx_escape) {
            /* Within a frame, the bytes up to the next delimiter or escape as they are. */
            uint32_t n = s->rx_len, room = STUB_RX_SIZE - n;
            uint32_t run = len - i < room ? len - i : room;
            const uint8_t *p = data + i, *end = p + run;
            uint8_t *d = buf + n;
            while (p < end && *p != SLIP_END && *p != SLIP_ESC) *d++ = *p++;
            s->rx_len = n + (uint32_t)(d - (buf + n));
            i = (uint32_t)(p - data);
            if (i == len) break;
        }
        uint8_t c = data[i];
        if (!s->rx_in_frame) {
            if (c == SLIP_END) {
                s->rx_in_frame = 1;
                s->rx_len = 0;
                s->rx_escape = 0;
                s->rx_error = 0;
            }
            continue;
        }
        if (c == SLIP_END) {
            /* Every delimiter ends one frame and may start the next; empty frames are gaps. */
            if (s->rx_len > 0 || s->rx_error) handle_frame(s, buf, s->rx_len, s->rx_error);
            s->rx_len = 0;
            s->rx_escape = 0;
            s->rx_error = 0;
            continue;
        }
        if (s->rx_escape) {
            s->rx_escape = 0;
            if (c == SLIP_ESC_END) {
                c = SLIP_END;
            } else if (c == SLIP_ESC_ESC) {
                c = SLIP_ESC;
            } else {
                s->rx_error = STUB_ERR_FRAME;
                continue;
            }
        } else if (c == SLIP_ESC) {
            s->rx_escape = 1;
            continue;
        }
        if (s->rx_len < STUB_RX_SIZE) buf[s->rx_len++] = c;
        else s->rx_error = STUB_ERR_FRAME;
    }
}

uint32_t stub_state_size(void) { return (uint32_t)sizeof(stub_state); }

stub_state *stub_init(void *memory, const stub_hw *hw) {
    stub_state *s = (stub_state *)memory;
    s->hw = hw;
    s->max_block = hw->max_block ? hw->max_block : STUB_MAX_BLOCK;
    if (s->max_block > STUB_MAX_BLOCK) s->max_block = STUB_MAX_BLOCK;
    s->program_chunk = hw->program_chunk ? hw->program_chunk & ~3u : STUB_PROGRAM_CHUNK;
    if (s->program_chunk == 0 || s->program_chunk > STUB_PAGE) s->program_chunk = STUB_PROGRAM_CHUNK;
    s->flash_size = STUB_DEFAULT_FLASH_SIZE;
    s->flash_pending = 0;
    s->rx_len = 0;
    s->rx_in_frame = 0;
    s->rx_escape = 0;
    s->rx_error = 0;
    s->rx_cur = 0;
    s->wr.mode = WRITE_NONE;
    s->wr.failed = 0;
    s->wr.pend = 0;
    s->wr.pend_len = s->wr.pend_pos = 0;
    s->wr.out = 0;
    s->wr.out_len = 0;
    for (uint32_t i = 0; i < sizeof s->clean; i++) s->clean[i] = 0; /* nothing known erased */
    s->mem.active = 0;
    s->rd.active = 0;
    return s;
}

void stub_greet(stub_state *s) {
    static const uint8_t ohai[4] = {'O', 'H', 'A', 'I'};
    stub_send_frame(s, ohai, 4, 0, 0);
}

int stub_step(stub_state *s) { return stub_flash_step(s); }

void stub_settle(stub_state *s) { stub_flash_settle(s); }

/* Received bytes are taken in batches while flash work is left, and as they come once there
   is none: between two batches runs at most one short step of work, so the receive FIFO
   never waits longer than a batch's worth of bytes plus one step. */
void stub_run(stub_state *s) {
    const stub_hw *hw = s->hw;
    stub_greet(s);
    if (hw->uart_read && hw->uart_waiting) {
        int idle = 1; /* the last step found nothing to do */
        for (;;) {
            uint32_t waiting = hw->uart_waiting(hw->ctx);
            if (waiting >= STUB_RX_BATCH || (waiting > 0 && idle)) {
                uint8_t chunk[64];
                uint32_t n = hw->uart_read(hw->ctx, chunk, sizeof chunk);
                stub_rx(s, chunk, n);
                idle = 0;
                continue;
            }
            int r = stub_step(s);
            idle = r == 0;
            if (idle && waiting == 0) {
                /* Nothing to do and nothing has arrived: wait for the next byte. */
                int c = hw->uart_getc(hw->ctx);
                if (c < 0) continue;
                uint8_t b = (uint8_t)c;
                stub_rx(s, &b, 1);
                idle = 0;
            }
        }
    }
    const int polls = hw->uart_read || hw->uart_poll;
    for (;;) {
        int c = -1;
        if (hw->uart_read) {
            /* What has arrived, in one go. */
            uint8_t chunk[64];
            uint32_t n = hw->uart_read(hw->ctx, chunk, sizeof chunk);
            if (n > 0) {
                stub_rx(s, chunk, n);
                continue;
            }
        } else if (hw->uart_poll) {
            c = hw->uart_poll(hw->ctx);
        }
        if (c < 0) {
            /* Nothing has arrived: flash work, else wait for the next byte. */
            if (polls && stub_step(s)) continue;
            c = hw->uart_getc(hw->ctx);
            if (c < 0) continue;
        }
        uint8_t b = (uint8_t)c;
        stub_rx(s, &b, 1);
    }
}
