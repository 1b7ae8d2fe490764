/*
 * Flash writing (plain and compressed), erasing and digests.
 *
 * A data block is answered as soon as it has arrived and passed its checks; its flash work
 * (inflating, programming page by page) then runs in short steps while the host sends the
 * next block, and whatever is left when that block has arrived is finished before it is
 * answered. The last block announced by the begin command is written, all of it, before
 * it is answered. A failure found in that work is reported in the answer to the next block of the
 * write, or to its end; the host's MD5 check stays the final judge of what landed.
 *
 * Erasing blocks the chip for tens of milliseconds, longer than the receive FIFO lasts, so
 * it happens only while the host waits for an answer: before a block is answered, the region
 * its data will need is erased ahead. Sectors known to be erased (by a chip erase, a region
 * erase or an earlier write's erase, and not programmed since) are never erased again. 64 KiB
 * blocks are erased in one operation where the region allows it.
 */
#include "stub_internal.h"

int stub_range_ok(const stub_state *s, uint32_t addr, uint32_t len) {
    return addr <= s->flash_size && len <= s->flash_size - addr;
}

static int is_clean(const stub_state *s, uint32_t addr) {
    uint32_t n = addr / STUB_SECTOR;
    return n < STUB_MAX_SECTORS && (s->clean[n >> 3] >> (n & 7u)) & 1u;
}

static void mark_clean(stub_state *s, uint32_t addr, uint32_t len, int clean) {
    for (uint32_t a = addr; a - addr < len && a / STUB_SECTOR < STUB_MAX_SECTORS; a += STUB_SECTOR) {
        uint32_t n = a / STUB_SECTOR;
        if (clean) s->clean[n >> 3] |= (uint8_t)(1u << (n & 7u));
        else s->clean[n >> 3] &= (uint8_t)~(1u << (n & 7u));
    }
}

static void end_write(stub_state *s) {
    s->wr.mode = WRITE_NONE;
    s->wr.pend = 0;
    s->wr.out_len = 0;
}

static int all_clean(const stub_state *s, uint32_t addr, uint32_t len) {
    for (uint32_t a = addr; a - addr < len; a += STUB_SECTOR)
        if (!is_clean(s, a)) return 0;
    return 1;
}

/* Makes [erased_to, end) ready to program, within the region. Without `may_erase` it stops
   at the first sector that needs an erase and returns 1; flash failures give a stub_error. */
static int erase_up_to(stub_state *s, uint32_t end, int may_erase) {
    const stub_hw *hw = s->hw;
    if (end > s->wr.erase_end) end = s->wr.erase_end;
    while (s->wr.erased_to < end) {
        uint32_t a = s->wr.erased_to;
        uint32_t size = STUB_SECTOR;
        if (hw->flash_erase_block && (a & (STUB_BLOCK64 - 1)) == 0 && s->wr.erase_end - a >= STUB_BLOCK64)
            size = STUB_BLOCK64;
        if (all_clean(s, a, size)) {
            s->wr.erased_to = a + size;
            continue;
        }
        if (!may_erase) return 1;
        if (size == STUB_BLOCK64 ? hw->flash_erase_block(hw->ctx, a) : hw->flash_erase_sector(hw->ctx, a))
            return STUB_ERR_FLASH_OP;
        mark_clean(s, a, size, 1);
        s->wr.erased_to = a + size;
    }
    return 0;
}

/* Whether every byte is 0xFF (erased flash needs no programming), a word at a time. */
static int all_ff(const uint8_t *p, uint32_t n) {
    for (; n > 0 && ((uintptr_t)p & 3u); n--)
        if (*p++ != 0xFF) return 0;
    const stub_word *w = (const stub_word *)(const void *)p;
    for (; n >= 4; n -= 4)
        if (*w++ != 0xFFFFFFFFu) return 0;
    for (p = (const uint8_t *)w; n > 0; n--)
        if (*p++ != 0xFF) return 0;
    return 1;
}

/* Whether a page program the core started is still running. */
static int flash_busy_now(stub_state *s) {
    if (!s->flash_pending) return 0;
    if (s->hw->flash_busy(s->hw->ctx, 0)) return 1;
    s->flash_pending = 0;
    return 0;
}

/* Waits for a page program the core started; nonzero when the flash never became idle. */
static int flash_wait(stub_state *s) {
    if (!s->flash_pending) return 0;
    s->flash_pending = 0;
    return s->hw->flash_busy(s->hw->ctx, 1);
}

/* Encrypted data goes to the flash in whole 32-byte units from a 32-byte aligned address
   (stub_cmd_flash_data refuses others), erased bytes included: once encrypted they are not
   erased bytes any more. A short last piece is padded with 0xFF, encrypted like the rest. */
static int program_encrypted(stub_state *s, uint32_t addr, const uint8_t *data, uint32_t len) {
    uint8_t *io = (uint8_t *)s->io;
    uint32_t n = 0;
    for (; n < len; n++) io[n] = data[n];
    while (n & 31u) io[n++] = 0xFF;
    mark_clean(s, addr, 1, 0);
    return s->hw->flash_write_encrypted(s->hw->ctx, addr, io, n) ? STUB_ERR_FLASH_OP : 0;
}

/* Programs bytes within one flash page at any address: partial words are padded with 0xFF,
   which leaves the neighbouring bytes as they are. Erased bytes need no programming. With
   `start` the layer only starts the operation (len then fits one chunk with its padding). */
static int program(stub_state *s, uint32_t addr, const uint8_t *data, uint32_t len, int start) {
    if (len == 0) return 0;
    if (s->wr.encrypted) return program_encrypted(s, addr, data, len);
    if (all_ff(data, len)) return 0;
    const stub_hw *hw = s->hw;
    const uint8_t *buf = data;
    uint32_t head = addr & 3u, n = len;
    /* Whole aligned words go to the layer where they are; the rest through the I/O buffer. */
    if (head || (len & 3u) || ((uintptr_t)data & 3u)) {
        uint8_t *io = (uint8_t *)s->io;
        n = 0;
        while (n < head) io[n++] = 0xFF;
        stub_copy(io + n, data, len);
        n += len;
        while (n & 3u) io[n++] = 0xFF;
        buf = io;
    }
    mark_clean(s, addr, 1, 0);
    int r;
    if (start) {
        r = hw->flash_program_start(hw->ctx, addr - head, buf, n);
        s->flash_pending = 1;
    }
    else r = hw->flash_write(hw->ctx, addr - head, buf, n);
    return r ? STUB_ERR_FLASH_OP : 0;
}

/* Whether pages go to the flash a piece at a time without waiting for it. Encrypted data
   goes through the layer's own call, which waits; its blocks are written before they are
   answered (see stub_cmd_flash_data). */
static int programs_in_pieces(const stub_state *s) {
    return s->hw->flash_program_start && s->hw->flash_busy && !s->wr.encrypted;
}

/* Inflated output joins what is waiting to be programmed (the window holds it contiguously
   until it wraps, see may_inflate). */
static int take_output(stub_state *s, int r) {
    const uint8_t *p;
    uint32_t got = stub_inflate_take(&s->inf, &p);
    if (s->wr.out_len == 0) s->wr.out = p;
    s->wr.out_len += got;
    if (s->wr.out_len > s->wr.end - s->wr.addr) return STUB_ERR_TOO_MUCH_DATA;
    s->wr.inf_more = r == INFL_OUTPUT_FULL;
    if (r == INFL_DONE) s->wr.stream_done = 1;
    return 0;
}

/* Takes the next piece of the accepted block: inflated output, or plain bytes (past the
   announced size only the host's 0xFF padding is allowed). */
static int take_input(stub_state *s) {
    const uint8_t *in = s->wr.pend + s->wr.pend_pos;
    uint32_t avail = s->wr.pend_len - s->wr.pend_pos;
    if (s->wr.mode == WRITE_PLAIN) {
        uint32_t room = s->wr.addr < s->wr.end ? s->wr.end - s->wr.addr : 0;
        uint32_t now = avail < room ? avail : room;
        if (!all_ff(in + now, avail - now)) return STUB_ERR_TOO_MUCH_DATA;
        s->wr.out = in;
        s->wr.out_len = now;
        s->wr.pend_pos = s->wr.pend_len;
        s->wr.in_total += avail;
        return 0;
    }
    if (s->wr.stream_done) return STUB_ERR_TOO_MUCH_DATA; /* nothing may follow the stream */
    uint32_t used, n = avail < STUB_INFLATE_STEP ? avail : STUB_INFLATE_STEP;
    int r = stub_inflate_run(&s->inf, in, n, &used);
    if (r == INFL_ERROR) return STUB_ERR_INFLATE;
    s->wr.pend_pos += used;
    s->wr.in_total += used;
    int err = take_output(s, r);
    if (err) return err;
    if (r == INFL_DONE && s->wr.pend_pos != s->wr.pend_len) return STUB_ERR_TOO_MUCH_DATA;
    return 0;
}

/* Whether the block can give more output before what waits is programmed: not once the
   waiting output reaches the end of the window (the next output starts at its beginning). */
static int may_inflate(const stub_state *s) {
    if (s->wr.mode != WRITE_DEFLATE || !s->wr.pend) return 0;
    if (s->wr.out_len > 0 && s->wr.out + s->wr.out_len == s->inf.window + STUB_WINDOW_SIZE) return 0;
    if (s->wr.pend_pos < s->wr.pend_len) return 1;
    return s->wr.inf_more && !s->wr.stream_done;
}

enum { WORK_PROGRESS = 0, WORK_DONE = 1, WORK_FLASH_BUSY = 2 }; /* or a stub_error */

/* Inflates a little of the accepted block, or takes output the inflater still holds for
   input it has taken. */
static int inflate_step(stub_state *s) {
    if (s->wr.pend && s->wr.pend_pos < s->wr.pend_len) return take_input(s);
    uint32_t used;
    int r = stub_inflate_run(&s->inf, 0, 0, &used);
    if (r == INFL_ERROR) return STUB_ERR_INFLATE;
    return take_output(s, r);
}

/* The write's read-back, while the flash is idle: the next piece of what is programmed (at
   least `least` bytes), read into the read-back buffer when that is empty. */
static void read_back_fill(stub_state *s, uint32_t least) {
    if (!s->rb.valid || s->rb.left > 0 || s->rb.pos >= s->wr.addr || s->wr.addr - s->rb.pos < least) return;
    uint32_t n = s->wr.addr - s->rb.pos;
    if (n > STUB_READ_BACK_PIECE) n = STUB_READ_BACK_PIECE;
    /* Whole 64-byte units until the region's end, so that the digest never copies. */
    if (s->rb.pos + n < s->rb.end) n &= ~63u;
    if (n == 0) return;
    uint32_t a = s->rb.pos & ~3u, head = s->rb.pos - a;
    if (s->hw->flash_read(s->hw->ctx, a, (uint8_t *)s->rb.buf, (head + n + 3u) & ~3u)) {
        s->rb.valid = 0;
        return;
    }
    s->rb.off = head;
    s->rb.left = n;
}

/* Digests a little of what the read-back has read; 0 when there is nothing. */
static int read_back_digest(stub_state *s) {
    if (!s->rb.valid || s->rb.left == 0) return 0;
    uint32_t n = s->rb.left < STUB_DIGEST_STEP ? s->rb.left : STUB_DIGEST_STEP;
    stub_md5_update(&s->rb.md5, (const uint8_t *)s->rb.buf + s->rb.off, n);
    s->rb.off += n;
    s->rb.left -= n;
    s->rb.pos += n;
    return 1;
}

/* While the flash programs: inflate where the output waiting runs short, else digest what
   was read back, else inflate further. */
static int while_flash_busy(stub_state *s) {
    int inflate = may_inflate(s);
    if (inflate && s->wr.out_len < STUB_PAGE) return inflate_step(s);
    if (read_back_digest(s)) return WORK_PROGRESS;
    return inflate ? inflate_step(s) : WORK_FLASH_BUSY;
}

/* One step of the accepted block's work. Returns WORK_PROGRESS, WORK_DONE (also when
   stopped before an erase that is not allowed now), WORK_FLASH_BUSY when the next piece waits
   for the flash, or a stub_error. Output is programmed a page at a time where the data allows
   (in pieces where the layer starts them without waiting); inflating, a short step each,
   fills the page, also while the flash is busy with the last piece, and the write's
   read-back is digested meanwhile. */
static int work(stub_state *s, int may_erase) {
    if (s->wr.mode == WRITE_NONE || s->wr.failed) return WORK_DONE;
    uint32_t page = STUB_PAGE - (s->wr.addr & (STUB_PAGE - 1u));
    if (s->wr.out_len > 0 && (s->wr.out_len >= page || !may_inflate(s))) {
        uint32_t n = page < s->wr.out_len ? page : s->wr.out_len;
        if (s->wr.addr + n > s->wr.erased_to) {
            int r = erase_up_to(s, s->wr.addr + n, may_erase);
            if (r) return r;
        }
        int pieces = programs_in_pieces(s);
        if (pieces) {
            if (flash_busy_now(s)) return while_flash_busy(s);
            /* The flash is idle: the read-back takes its next piece before the program starts. */
            if (may_erase == 0) read_back_fill(s, STUB_READ_BACK_PIECE);
            uint32_t room = s->program_chunk - (s->wr.addr & 3u);
            if (n > room) n = room;
        }
        int r = program(s, s->wr.addr, s->wr.out, n, pieces);
        if (r) return r;
        s->wr.addr += n;
        s->wr.out += n;
        s->wr.out_len -= n;
        s->wr.out_total += n;
        return WORK_PROGRESS;
    }
    if (s->wr.pend && s->wr.pend_pos < s->wr.pend_len) return take_input(s);
    if (may_inflate(s)) return inflate_step(s);
    s->wr.pend = 0;
    return WORK_DONE;
}

static void fail(stub_state *s, int err) {
    s->wr.failed = (uint8_t)err;
    s->wr.pend = 0;
    s->wr.out_len = 0;
}

int stub_flash_step(stub_state *s) {
    int r = work(s, 0);
    if (r == WORK_FLASH_BUSY) return STUB_STEP_FLASH_BUSY;
    if (r > WORK_FLASH_BUSY) fail(s, r);
    if (r == WORK_PROGRESS) return 1;
    /* Nothing else to do: the read-back. Reading waits for the flash: only once its last
       operation is over. */
    if (read_back_digest(s)) return 1;
    if (!s->rb.valid || s->rb.pos >= s->wr.addr) return 0;
    if (flash_busy_now(s)) return STUB_STEP_FLASH_BUSY;
    read_back_fill(s, 1);
    return read_back_digest(s);
}

/* Nothing arrives meanwhile: waits for the flash where it is busy. */
void stub_flash_settle(stub_state *s) {
    int r;
    for (;;) {
        r = work(s, 1);
        if (r == WORK_PROGRESS) continue;
        if (r != WORK_FLASH_BUSY) break;
        if (flash_wait(s)) {
            r = STUB_ERR_FLASH_OP; /* the flash never became idle */
            break;
        }
    }
    if (r > WORK_FLASH_BUSY) fail(s, r);
    /* The last piece ends before anything else reads or changes the flash. */
    if (flash_wait(s) && s->wr.mode != WRITE_NONE && !s->wr.failed) fail(s, STUB_ERR_FLASH_OP);
}

/* A failure of the work after an answer: reported once, and the write is over. */
static int take_failure(stub_state *s) {
    int err = s->wr.failed;
    if (err) {
        s->wr.failed = 0;
        end_write(s);
    }
    return err;
}

int stub_cmd_flash_begin(stub_state *s, const uint8_t *body, uint32_t len, int deflate) {
    int err = take_failure(s);
    end_write(s);
    if (err) return err;
    if (len < 16) return STUB_ERR_BAD_DATA_LEN;
    uint32_t size = stub_get32(body), blocks = stub_get32(body + 4);
    uint32_t block_size = stub_get32(body + 8), offset = stub_get32(body + 12);
    /* A fifth word asks the ROM for encrypted writes, which this stub does not do. */
    if (len >= 20 && stub_get32(body + 16) != 0) return STUB_ERR_INVALID_COMMAND;
    if (blocks > 0 && (block_size == 0 || block_size > s->max_block)) return STUB_ERR_BAD_BLOCKSIZE;
    if (!stub_range_ok(s, offset, size)) return STUB_ERR_BAD_ADDRESS;
    s->wr.mode = deflate ? WRITE_DEFLATE : WRITE_PLAIN;
    s->wr.stream_done = 0;
    s->wr.inf_more = 0;
    s->wr.encrypted = 0;
    s->wr.addr = offset;
    s->wr.end = offset + size;
    s->wr.erased_to = offset & ~(STUB_SECTOR - 1);
    s->wr.erase_end = (s->wr.end + STUB_SECTOR - 1) & ~(STUB_SECTOR - 1);
    s->wr.blocks_left = blocks;
    s->wr.block_size = block_size;
    s->wr.next_seq = 0;
    s->wr.in_total = s->wr.out_total = 0;
    if (deflate) stub_inflate_init(&s->inf);
    s->rb.valid = 1;
    s->rb.start = s->rb.pos = offset;
    s->rb.end = offset + size;
    s->rb.left = 0;
    stub_md5_init(&s->rb.md5);
    return 0;
}

/* Before a block of n bytes is answered: erases what its data will probably cover, judged
   by the ratio of the write so far, so that its steps need no erase. */
static int erase_ahead(stub_state *s, uint32_t n) {
    uint32_t expect = n;
    if (s->wr.mode == WRITE_DEFLATE) {
        uint32_t ratio = s->wr.in_total ? s->wr.out_total / s->wr.in_total + 1u : 4u;
        expect = n > 0xFFFFFFFFu / ratio ? 0xFFFFFFFFu : n * ratio;
    }
    uint32_t target = s->wr.addr + s->wr.out_len;
    target = expect > s->wr.erase_end - target ? s->wr.erase_end : target + expect;
    int r = erase_up_to(s, target, 1);
    return r > 1 ? r : 0;
}

int stub_cmd_flash_data(stub_state *s, const uint8_t *body, uint32_t len, uint32_t chk, int deflate,
                        int encrypted) {
    const uint8_t *data;
    uint32_t n, seq;
    int err = take_failure(s);
    if (err) return err;
    err = stub_data_block(body, len, chk, &data, &n, &seq);
    if (err) return err;
    if (s->wr.mode != (deflate ? WRITE_DEFLATE : WRITE_PLAIN)) return STUB_ERR_NOT_IN_WRITE;
    if (seq != s->wr.next_seq) return STUB_ERR_BAD_SEQUENCE;
    if (s->wr.blocks_left == 0) return STUB_ERR_TOO_MUCH_DATA;
    if (n > s->wr.block_size) return STUB_ERR_BAD_DATA_LEN;
    if (!deflate) {
        uint32_t room = s->wr.addr < s->wr.end ? s->wr.end - s->wr.addr : 0;
        if (n > room && !all_ff(data + room, n - room)) return STUB_ERR_TOO_MUCH_DATA;
        /* The encrypting write takes whole 32-byte units: a block must start on one, and only
           the last block of the region may end within one (it is padded). */
        if (encrypted && ((s->wr.addr & 31u) || ((n & 31u) && n < room))) return STUB_ERR_BAD_ADDRESS;
    }
    if (deflate && s->wr.stream_done) {
        end_write(s); /* nothing may follow the stream */
        return STUB_ERR_TOO_MUCH_DATA;
    }
    err = erase_ahead(s, n);
    if (err) {
        end_write(s); /* the flash no longer holds what the host thinks: start over */
        return err;
    }
    /* The block stays where it was received; the next request goes to the other buffer. */
    s->wr.pend = data;
    s->wr.pend_len = n;
    s->wr.pend_pos = 0;
    s->wr.encrypted = (uint8_t)encrypted;
    s->rx_cur ^= 1u;
    s->wr.blocks_left--;
    s->wr.next_seq++;
    if (encrypted || s->wr.blocks_left == 0) {
        /* The encrypting call waits for the flash page by page: the block is written while
           the host waits for its answer, so that nothing arrives meanwhile. The last block
           of a write is written before it is answered too: the host scales the wait for a
           block by what it inflates to, while its next request (the digest, or the end)
           waits no longer than a short command would. */
        stub_flash_settle(s);
        return take_failure(s);
    }
    return 0;
}

/* Ends a write of either kind (the host ends a plain write of size 0 with the compressed
   end). Asking for a reboot does not reboot: the stub stays in its command loop. */
int stub_cmd_flash_end(stub_state *s, const uint8_t *body, uint32_t len) {
    (void)body;
    int err = take_failure(s);
    if (!err && len < 4) err = STUB_ERR_BAD_DATA_LEN;
    if (!err && s->wr.mode == WRITE_PLAIN && s->wr.blocks_left > 0) err = STUB_ERR_NOT_ENOUGH_DATA;
    if (!err && s->wr.mode == WRITE_DEFLATE && (!s->wr.stream_done || s->wr.addr != s->wr.end))
        err = STUB_ERR_NOT_ENOUGH_DATA;
    end_write(s);
    return err;
}

int stub_cmd_erase_chip(stub_state *s) {
    end_write(s);
    mark_clean(s, 0, s->flash_size, 0);
    if (s->hw->flash_erase_chip(s->hw->ctx)) return STUB_ERR_FLASH_OP;
    mark_clean(s, 0, s->flash_size, 1);
    return 0;
}

int stub_cmd_erase_region(stub_state *s, const uint8_t *body, uint32_t len) {
    end_write(s);
    if (len < 8) return STUB_ERR_BAD_DATA_LEN;
    uint32_t offset = stub_get32(body), size = stub_get32(body + 4);
    if ((offset | size) & (STUB_SECTOR - 1)) return STUB_ERR_BAD_ADDRESS;
    if (!stub_range_ok(s, offset, size)) return STUB_ERR_BAD_ADDRESS;
    s->wr.erased_to = offset;
    s->wr.erase_end = offset + size;
    return erase_up_to(s, offset + size, 1);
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
    if (s->rb.valid && addr == s->rb.start && size == s->rb.end - s->rb.start && s->wr.addr == s->rb.end) {
        /* The write's region, all of it programmed: go on from what is read back already. */
        m = s->rb.md5;
        addr = s->rb.pos;
        size = s->rb.end - s->rb.pos;
        s->rb.valid = 0;
    }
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
