/*
 * Flash writing (plain and compressed), erasing and digests.
 *
 * A write erases lazily: each sector is erased just before the first byte goes into it,
 * so a begin answers at once however large the region, and no block waits for more
 * erasing than its own data needs. 64 KiB blocks are erased in one operation where the
 * region allows it.
 */
#include "stub_internal.h"

int stub_range_ok(const stub_state *s, uint32_t addr, uint32_t len) {
    return addr <= s->flash_size && len <= s->flash_size - addr;
}

static void end_write(stub_state *s) { s->wr.mode = WRITE_NONE; }

static int erase_up_to(stub_state *s, uint32_t end) {
    const stub_hw *hw = s->hw;
    if (end > s->wr.erase_end) end = s->wr.erase_end;
    while (s->wr.erased_to < end) {
        uint32_t a = s->wr.erased_to;
        if (hw->flash_erase_block && (a & (STUB_BLOCK64 - 1)) == 0 &&
            s->wr.erase_end - a >= STUB_BLOCK64) {
            if (hw->flash_erase_block(hw->ctx, a)) return STUB_ERR_FLASH_OP;
            s->wr.erased_to = a + STUB_BLOCK64;
        } else {
            if (hw->flash_erase_sector(hw->ctx, a)) return STUB_ERR_FLASH_OP;
            s->wr.erased_to = a + STUB_SECTOR;
        }
    }
    return 0;
}

/* Programs bytes at any address: partial words are padded with 0xFF, which leaves the
   neighbouring bytes as they are. */
static int program(stub_state *s, uint32_t addr, const uint8_t *data, uint32_t len) {
    if (len == 0) return 0;
    int err = erase_up_to(s, addr + len);
    if (err) return err;
    uint8_t *io = (uint8_t *)s->io;
    while (len > 0) {
        uint32_t head = addr & 3u;
        uint32_t chunk = STUB_IO_SIZE - 4u;
        if (chunk > len) chunk = len;
        uint32_t n = 0;
        while (n < head) io[n++] = 0xFF;
        for (uint32_t i = 0; i < chunk; i++) io[n++] = data[i];
        while (n & 3u) io[n++] = 0xFF;
        if (s->hw->flash_write(s->hw->ctx, addr - head, io, n)) return STUB_ERR_FLASH_OP;
        addr += chunk;
        data += chunk;
        len -= chunk;
    }
    return 0;
}

int stub_cmd_flash_begin(stub_state *s, const uint8_t *body, uint32_t len, int deflate) {
    end_write(s);
    if (len < 16) return STUB_ERR_BAD_DATA_LEN;
    uint32_t size = stub_get32(body), blocks = stub_get32(body + 4);
    uint32_t block_size = stub_get32(body + 8), offset = stub_get32(body + 12);
    /* A fifth word asks the ROM for encrypted writes, which this stub does not do. */
    if (len >= 20 && stub_get32(body + 16) != 0) return STUB_ERR_INVALID_COMMAND;
    if (blocks > 0 && (block_size == 0 || block_size > s->max_block)) return STUB_ERR_BAD_BLOCKSIZE;
    if (!stub_range_ok(s, offset, size)) return STUB_ERR_BAD_ADDRESS;
    s->wr.mode = deflate ? WRITE_DEFLATE : WRITE_PLAIN;
    s->wr.stream_done = 0;
    s->wr.addr = offset;
    s->wr.end = offset + size;
    s->wr.erased_to = offset & ~(STUB_SECTOR - 1);
    s->wr.erase_end = (s->wr.end + STUB_SECTOR - 1) & ~(STUB_SECTOR - 1);
    s->wr.blocks_left = blocks;
    s->wr.block_size = block_size;
    s->wr.next_seq = 0;
    if (deflate) stub_inflate_init(&s->inf);
    return 0;
}

/* Plain data: bytes past the announced size may only be the host's 0xFF padding. */
static int write_plain(stub_state *s, const uint8_t *data, uint32_t n) {
    uint32_t room = s->wr.addr < s->wr.end ? s->wr.end - s->wr.addr : 0;
    uint32_t now = n < room ? n : room;
    for (uint32_t i = now; i < n; i++)
        if (data[i] != 0xFF) return STUB_ERR_TOO_MUCH_DATA;
    int err = program(s, s->wr.addr, data, now);
    s->wr.addr += n;
    return err;
}

static int write_deflated(stub_state *s, const uint8_t *data, uint32_t n) {
    if (s->wr.stream_done) return STUB_ERR_TOO_MUCH_DATA;
    for (;;) {
        uint32_t used;
        int r = stub_inflate_run(&s->inf, data, n, &used);
        data += used;
        n -= used;
        if (r == INFL_ERROR) return STUB_ERR_INFLATE;
        const uint8_t *out;
        uint32_t produced = stub_inflate_take(&s->inf, &out);
        if (produced > s->wr.end - s->wr.addr) return STUB_ERR_TOO_MUCH_DATA;
        int err = program(s, s->wr.addr, out, produced);
        if (err) return err;
        s->wr.addr += produced;
        if (r == INFL_DONE) {
            s->wr.stream_done = 1;
            return n ? STUB_ERR_TOO_MUCH_DATA : 0; /* nothing may follow the stream */
        }
        if (r == INFL_NEED_INPUT) return 0;
    }
}

int stub_cmd_flash_data(stub_state *s, const uint8_t *body, uint32_t len, uint32_t chk, int deflate) {
    const uint8_t *data;
    uint32_t n, seq;
    int err = stub_data_block(body, len, chk, &data, &n, &seq);
    if (err) return err;
    if (s->wr.mode != (deflate ? WRITE_DEFLATE : WRITE_PLAIN)) return STUB_ERR_NOT_IN_WRITE;
    if (seq != s->wr.next_seq) return STUB_ERR_BAD_SEQUENCE;
    if (s->wr.blocks_left == 0) return STUB_ERR_TOO_MUCH_DATA;
    if (n > s->wr.block_size) return STUB_ERR_BAD_DATA_LEN;
    err = deflate ? write_deflated(s, data, n) : write_plain(s, data, n);
    if (err) {
        end_write(s); /* the flash no longer holds what the host thinks: start over */
        return err;
    }
    s->wr.blocks_left--;
    s->wr.next_seq++;
    return 0;
}

/* Ends a write of either kind (the host ends a plain write of size 0 with the compressed
   end). Asking for a reboot does not reboot: the stub stays in its command loop. */
int stub_cmd_flash_end(stub_state *s, const uint8_t *body, uint32_t len) {
    (void)body;
    if (len < 4) return STUB_ERR_BAD_DATA_LEN;
    int err = 0;
    if (s->wr.mode == WRITE_PLAIN && s->wr.blocks_left > 0) err = STUB_ERR_NOT_ENOUGH_DATA;
    if (s->wr.mode == WRITE_DEFLATE && (!s->wr.stream_done || s->wr.addr != s->wr.end))
        err = STUB_ERR_NOT_ENOUGH_DATA;
    end_write(s);
    return err;
}

int stub_cmd_erase_chip(stub_state *s) {
    end_write(s);
    return s->hw->flash_erase_chip(s->hw->ctx) ? STUB_ERR_FLASH_OP : 0;
}

int stub_cmd_erase_region(stub_state *s, const uint8_t *body, uint32_t len) {
    end_write(s);
    if (len < 8) return STUB_ERR_BAD_DATA_LEN;
    uint32_t offset = stub_get32(body), size = stub_get32(body + 4);
    if ((offset | size) & (STUB_SECTOR - 1)) return STUB_ERR_BAD_ADDRESS;
    if (!stub_range_ok(s, offset, size)) return STUB_ERR_BAD_ADDRESS;
    s->wr.erased_to = offset;
    s->wr.erase_end = offset + size;
    int err = erase_up_to(s, offset + size);
    return err;
}

const uint8_t *stub_flash_bytes(stub_state *s, uint32_t addr, uint32_t n) {
    uint32_t a = addr & ~3u, head = addr - a, total = (head + n + 3u) & ~3u;
    uint32_t first = total > STUB_IO_SIZE ? STUB_IO_SIZE : total;
    uint8_t *io = (uint8_t *)s->io;
    if (s->hw->flash_read(s->hw->ctx, a, io, first)) return 0;
    if (total > first && s->hw->flash_read(s->hw->ctx, a + first, io + first, total - first)) return 0;
    return io + head;
}

int stub_cmd_md5(stub_state *s, const uint8_t *body, uint32_t len, stub_reply *r) {
    if (len < 8) return STUB_ERR_BAD_DATA_LEN;
    uint32_t addr = stub_get32(body), size = stub_get32(body + 4);
    if (!stub_range_ok(s, addr, size)) return STUB_ERR_BAD_ADDRESS;
    stub_md5 m;
    stub_md5_init(&m);
    while (size > 0) {
        uint32_t n = size < STUB_IO_SIZE ? size : STUB_IO_SIZE;
        const uint8_t *p = stub_flash_bytes(s, addr, n);
        if (!p) return STUB_ERR_FLASH_OP;
        stub_md5_update(&m, p, n);
        addr += n;
        size -= n;
    }
    stub_md5_final(&m, s->reply_buf);
    r->data = s->reply_buf;
    r->len = 16;
    return 0;
}
