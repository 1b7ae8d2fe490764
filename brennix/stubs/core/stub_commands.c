/* RAM download, register access and the SPI set-up commands. */
#include "stub_internal.h"

int stub_cmd_mem_begin(stub_state *s, const uint8_t *body, uint32_t len) {
    s->mem.active = 0;
    if (len < 16) return STUB_ERR_BAD_DATA_LEN;
    if (!s->hw->mem_write) return STUB_ERR_MEM;
    uint32_t blocks = stub_get32(body + 4), block_size = stub_get32(body + 8);
    if (blocks > 0 && (block_size == 0 || block_size > STUB_MAX_BLOCK)) return STUB_ERR_BAD_BLOCKSIZE;
    s->mem.active = 1;
    s->mem.blocks_left = blocks;
    s->mem.block_size = block_size;
    s->mem.addr = stub_get32(body + 12);
    s->mem.next_seq = 0;
    return 0;
}

int stub_cmd_mem_data(stub_state *s, const uint8_t *body, uint32_t len, uint32_t chk) {
    const uint8_t *data;
    uint32_t n, seq;
    int err = stub_data_block(body, len, chk, &data, &n, &seq);
    if (err) return err;
    if (!s->mem.active) return STUB_ERR_NOT_IN_WRITE;
    if (seq != s->mem.next_seq) return STUB_ERR_BAD_SEQUENCE;
    if (s->mem.blocks_left == 0) return STUB_ERR_TOO_MUCH_DATA;
    if (n > s->mem.block_size) return STUB_ERR_BAD_DATA_LEN;
    if (s->hw->mem_write(s->hw->ctx, s->mem.addr, data, n)) return STUB_ERR_MEM;
    s->mem.addr += n;
    s->mem.blocks_left--;
    s->mem.next_seq++;
    return 0;
}

/* Body: a "no entry" flag, then the entry address. */
int stub_cmd_mem_end(stub_state *s, const uint8_t *body, uint32_t len, uint32_t *entry) {
    s->mem.active = 0;
    if (len < 8) return STUB_ERR_BAD_DATA_LEN;
    *entry = stub_get32(body) == 0 ? stub_get32(body + 4) : 0;
    return 0;
}

/* One or more records of address, value, mask and delay. A mask of 0 changes nothing and
   only waits (the host uses such a record for a delay after the real write). */
int stub_cmd_write_reg(stub_state *s, const uint8_t *body, uint32_t len) {
    if (len == 0 || (len & 15u)) return STUB_ERR_BAD_DATA_LEN;
    for (uint32_t off = 0; off < len; off += 16) {
        const uint8_t *rec = body + off;
        uint32_t addr = stub_get32(rec), value = stub_get32(rec + 4);
        uint32_t mask = stub_get32(rec + 8), delay = stub_get32(rec + 12);
        if (mask == 0xFFFFFFFFu) {
            s->hw->reg_write(s->hw->ctx, addr, value);
        } else if (mask != 0) {
            uint32_t old = s->hw->reg_read(s->hw->ctx, addr);
            s->hw->reg_write(s->hw->ctx, addr, (old & ~mask) | (value & mask));
        }
        if (delay && s->hw->delay_us) s->hw->delay_us(s->hw->ctx, delay);
    }
    return 0;
}

int stub_cmd_read_reg(stub_state *s, const uint8_t *body, uint32_t len, stub_reply *r) {
    if (len < 4) return STUB_ERR_BAD_DATA_LEN;
    r->value = s->hw->reg_read(s->hw->ctx, stub_get32(body));
    return 0;
}

/* The ROM's flash descriptor: id, total size, block, sector and page size, status mask. */
int stub_cmd_set_params(stub_state *s, const uint8_t *body, uint32_t len) {
    if (len < 24) return STUB_ERR_BAD_DATA_LEN;
    uint32_t total = stub_get32(body + 4);
    if (total == 0) return STUB_ERR_BAD_ADDRESS;
    s->flash_size = total;
    if (s->hw->flash_set_params)
        s->hw->flash_set_params(s->hw->ctx, total, stub_get32(body + 8), stub_get32(body + 12),
                                stub_get32(body + 16), stub_get32(body + 20));
    return 0;
}

/* The stub form carries the pin word alone; the ROM form adds four more bytes. */
int stub_cmd_spi_attach(stub_state *s, const uint8_t *body, uint32_t len) {
    if (len < 4) return STUB_ERR_BAD_DATA_LEN;
    if (s->hw->spi_attach) s->hw->spi_attach(s->hw->ctx, stub_get32(body));
    return 0;
}

int stub_cmd_security_info(stub_state *s, uint32_t len, stub_reply *r) {
    (void)len;
    if (!s->hw->security_info) return STUB_ERR_INVALID_COMMAND; /* the dispatcher refuses first */
    if (s->hw->security_info(s->hw->ctx, s->reply_buf)) return STUB_ERR_FLASH_OP;
    r->data = s->reply_buf;
    r->len = 12;
    return 0;
}
