/*
 * zlib inflater (RFC 1950 wrapper, RFC 1951 deflate). Canonical Huffman decoding bit by bit
 * from count and symbol tables: small code, a few hundred bytes of tables, speed enough for
 * a serial link.
 *
 * Resumable without a coroutine: every step peeks at the bits it needs (at most 20), and
 * only when all of them are there does it act and drop them. A step that runs out of input
 * leaves the already loaded bytes in the bit buffer and returns; the next call repeats it.
 */
#include "stub_inflate.h"

enum {
    S_HEADER, S_BLOCK, S_STORED_LEN, S_STORED_NLEN, S_STORED, S_DYN_COUNTS, S_DYN_CLEN,
    S_DYN_LENS, S_BUILD, S_CODES, S_DIST, S_DIST_EXTRA, S_COPY, S_TRAILER, S_DONE, S_ERROR
};

static const uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                       33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const uint8_t clen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

#define WINDOW_MASK (STUB_WINDOW_SIZE - 1u)

void stub_copy(uint8_t *d, const uint8_t *s, uint32_t n) {
    if (n >= 8) {
        while ((uintptr_t)d & 3u) {
            *d++ = *s++;
            n--;
        }
        stub_word *dw = (stub_word *)(void *)d;
        uint32_t k = (uint32_t)((uintptr_t)s & 3u);
        if (k == 0) {
            const stub_word *sw = (const stub_word *)(const void *)s;
            for (; n >= 4; n -= 4) *dw++ = *sw++;
            s = (const uint8_t *)sw;
        } else {
            /* Whole source words, shifted together: only words that lie within the source. */
            const stub_word *sw = (const stub_word *)(const void *)(s - k);
            uint32_t lo = *sw++, sh = 8u * k;
            for (; n >= 8; n -= 4, s += 4) {
                uint32_t hi = *sw++;
                *dw++ = (lo >> sh) | (hi << (32u - sh));
                lo = hi;
            }
        }
        d = (uint8_t *)dw;
    }
    while (n--) *d++ = *s++;
}
#define DECODE_MORE (-1)
#define DECODE_BAD (-2)
#define STEP_FULL 100 /* the window is full: the caller must take the output */

/* Loads input bytes until `n` bits (n <= 20) are buffered; 0 when the input ran out. */
static int need(stub_inflater *z, uint32_t n) {
    while (z->bitcnt < n) {
        if (z->in == z->in_end) return 0;
        z->bitbuf |= (uint32_t)*z->in++ << z->bitcnt;
        z->bitcnt += 8;
    }
    return 1;
}

static uint32_t peek(const stub_inflater *z, uint32_t off, uint32_t n) {
    return (z->bitbuf >> off) & ((1u << n) - 1u);
}

static void drop(stub_inflater *z, uint32_t n) {
    z->bitbuf >>= n;
    z->bitcnt -= n;
}

/* 65536 is 15 modulo 65521: folds without a division. */
static uint32_t mod_adler(uint32_t x) {
    x = (x & 0xFFFFu) + (x >> 16) * 15u;
    x = (x & 0xFFFFu) + (x >> 16) * 15u;
    return x >= 65521u ? x - 65521u : x;
}

static void adler_catch_up(stub_inflater *z) {
    const uint8_t *p = z->window + z->adler_pos;
    uint32_t left = z->pos - z->adler_pos;
    uint32_t a = z->adler_a, b = z->adler_b;
    while (left > 0) {
        uint32_t n = left > 5552u ? 5552u : left; /* keeps b below 2^32 */
        left -= n;
        while (n--) {
            a += *p++;
            b += a;
        }
        a = mod_adler(a);
        b = mod_adler(b);
    }
    z->adler_a = a;
    z->adler_b = b;
    z->adler_pos = z->pos;
}

/* The decoding tables are built in short steps, each a bounded piece of work, so that a
   new block's tables (hundreds of symbols, a 512-entry fast table) never keep the caller
   from the UART for long. A job names the table and the lengths it is built from. */
enum { JOB_CLEN, JOB_LIT, JOB_DIST };
#define BUILD_CLEAR_STEP 256u  /* fast-table entries cleared a step */
#define BUILD_SYMBOL_STEP 96u  /* code lengths counted or placed a step */
#define BUILD_FAST_STEP 128u   /* fast-table entries filled a step (a short code fills many) */

static void start_build(stub_inflater *z, uint8_t job) {
    z->build_job = job;
    z->build_phase = 0;
    z->build_pos = 0;
}

static stub_huffman *build_table(stub_inflater *z) { return z->build_job == JOB_DIST ? &z->distcode : &z->lencode; }

static const uint8_t *build_lengths(const stub_inflater *z) {
    return z->lens + (z->build_job == JOB_DIST ? z->nlen : 0u);
}

static uint32_t build_count(const stub_inflater *z) {
    return z->build_job == JOB_CLEN ? 19u : z->build_job == JOB_LIT ? z->nlen : z->ndist;
}

/* The short codes in canonical order go into the fast table, indexed by their bits as they
   arrive: the code reversed. A longer code keeps the reversed value (its new last bit is a
   leading 0); the next code of a length is the reversed value plus one counted from the top.
   Returns 1 once all are in. */
static int fill_fast(stub_inflater *z, stub_huffman *h) {
    uint32_t budget = BUILD_FAST_STEP;
    uint32_t rev = z->build_rev, index = z->build_index, len = z->build_len, i = z->build_pos;
    int done = 0;
    for (;;) {
        if (len > STUB_FAST_BITS) {
            done = 1;
            break;
        }
        if (i >= h->count[len]) {
            len++;
            i = 0;
            continue;
        }
        if (budget == 0) break;
        uint16_t entry = (uint16_t)(h->symbol[index] | (len << STUB_FAST_BITS));
        uint32_t stride = 1u << len, k = rev;
        for (; k < (1u << STUB_FAST_BITS); k += stride) h->fast[k] = entry;
        uint32_t filled = (1u << STUB_FAST_BITS) >> len;
        budget = filled >= budget ? 0 : budget - filled;
        uint32_t incr = 1u << (len - 1u);
        while (rev & incr) incr >>= 1;
        rev = incr ? (rev & (incr - 1u)) + incr : 0;
        i++;
        index++;
    }
    z->build_rev = (uint16_t)rev;
    z->build_index = (uint16_t)index;
    z->build_len = (uint8_t)len;
    z->build_pos = (uint16_t)i;
    return done;
}

/* One step of building the job's table. Returns 0 while steps remain; 1 when the table is
   built, with build_left negative for an over-subscribed set of lengths, positive for an
   incomplete one (codes that can never match then fail in decode), 0 for a complete one or
   no codes at all. */
static int build_step(stub_inflater *z) {
    stub_huffman *h = build_table(z);
    const uint8_t *length = build_lengths(z);
    uint32_t n = build_count(z), pos = z->build_pos, end;
    switch (z->build_phase) {
    case 0: /* clear the fast table */
        end = pos + BUILD_CLEAR_STEP;
        for (; pos < end; pos += 2) {
            h->fast[pos] = 0;
            h->fast[pos + 1] = 0;
        }
        if (pos >= (1u << STUB_FAST_BITS)) {
            for (uint32_t len = 0; len < 16; len++) h->count[len] = 0;
            pos = 0;
            z->build_phase = 1;
        }
        break;
    case 1: /* count the codes of each length */
        end = pos + BUILD_SYMBOL_STEP < n ? pos + BUILD_SYMBOL_STEP : n;
        for (; pos < end; pos++) h->count[length[pos]]++;
        if (pos < n) break;
        if (h->count[0] == n) {
            z->build_left = 0;
            return 1;
        }
        {
            int left = 1;
            for (uint32_t len = 1; len < 16; len++) {
                left <<= 1;
                left -= h->count[len];
                if (left < 0) break;
            }
            z->build_left = left;
            if (left < 0) return 1;
        }
        z->build_offs[1] = 0;
        for (uint32_t len = 1; len < 15; len++) z->build_offs[len + 1] = (uint16_t)(z->build_offs[len] + h->count[len]);
        pos = 0;
        z->build_phase = 2;
        break;
    case 2: /* the symbols ordered by code */
        end = pos + BUILD_SYMBOL_STEP < n ? pos + BUILD_SYMBOL_STEP : n;
        for (; pos < end; pos++)
            if (length[pos] != 0) h->symbol[z->build_offs[length[pos]]++] = (uint16_t)pos;
        if (pos < n) break;
        z->build_rev = 0;
        z->build_index = 0;
        z->build_len = 1;
        z->build_pos = 0;
        z->build_phase = 3;
        return 0;
    default: /* the fast table */
        return fill_fast(z, h);
    }
    z->build_pos = (uint16_t)pos;
    return 0;
}

/* Whether a literal/length or distance code built by build_step() is usable: complete, or
   (as zlib allows) a single code of one bit. An empty distance code is usable as long as
   no distance is asked of it. */
static int usable_code(const stub_huffman *h, int left) {
    if (left <= 0) return left == 0;
    if (h->count[1] != 1) return 0;
    for (uint32_t len = 2; len < 16; len++)
        if (h->count[len] != 0) return 0;
    return 1;
}

/* Decodes one symbol from the bits at `off`, without dropping them. */
static int decode(stub_inflater *z, const stub_huffman *h, uint32_t off, uint32_t *nbits) {
    if (need(z, off + STUB_FAST_BITS)) {
        uint32_t e = h->fast[(z->bitbuf >> off) & ((1u << STUB_FAST_BITS) - 1u)];
        if (e) {
            *nbits = e >> STUB_FAST_BITS;
            return (int)(e & ((1u << STUB_FAST_BITS) - 1u));
        }
    }
    /* A longer code, bit by bit: several times the work of a short one (see the budget in
       stub_inflate_run). */
    z->long_codes++;
    int code = 0, first = 0, index = 0;
    for (uint32_t len = 1; len < 16; len++) {
        if (!need(z, off + len)) return DECODE_MORE;
        code |= (int)((z->bitbuf >> (off + len - 1)) & 1u);
        int count = h->count[len];
        if (code - count < first) {
            *nbits = len;
            return h->symbol[index + (code - first)];
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return DECODE_BAD;
}

/* After a block: the next block's header, or the checksum after the last block. */
static int end_of_block(stub_inflater *z) {
    z->nlens = 0; /* counts the checksum bytes */
    z->trailer = 0;
    return z->last_block ? S_TRAILER : S_BLOCK;
}

static void put(stub_inflater *z, uint8_t b) {
    z->window[z->pos++] = b;
    if (z->total_out < STUB_WINDOW_SIZE) z->total_out++;
}

/* The fixed codes' lengths, built like a dynamic block's: literal/length codes first, the
   distance codes after them in the same length array. */
static int fixed_tables(stub_inflater *z) {
    uint32_t sym = 0;
    for (; sym < 144; sym++) z->lens[sym] = 8;
    for (; sym < 256; sym++) z->lens[sym] = 9;
    for (; sym < 280; sym++) z->lens[sym] = 7;
    for (; sym < 288; sym++) z->lens[sym] = 8;
    for (; sym < 288 + 30; sym++) z->lens[sym] = 5;
    z->nlen = 288;
    z->ndist = 30;
    start_build(z, JOB_LIT);
    return S_BUILD;
}

/* What follows a built table. */
static int build_done(stub_inflater *z) {
    switch (z->build_job) {
    case JOB_CLEN:
        if (z->build_left != 0) return S_ERROR;
        z->nlens = 0;
        return S_DYN_LENS;
    case JOB_LIT:
        if (!usable_code(&z->lencode, z->build_left)) return S_ERROR;
        start_build(z, JOB_DIST);
        return S_BUILD;
    default:
        /* The fixed distance code is incomplete by design (30 codes of 5 bits); only a
           dynamic block's (at most 286 literal/length codes) must be usable. */
        if (z->nlen != 288 && !usable_code(&z->distcode, z->build_left)) return S_ERROR;
        return S_CODES;
    }
}

static int step_header(stub_inflater *z) {
    uint32_t cmf = peek(z, 0, 8), flg = peek(z, 8, 8);
    uint32_t check = cmf * 256u + flg;
    while (check >= 31u * 256u) check -= 31u * 256u;
    while (check >= 31u) check -= 31u;
    drop(z, 16);
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || check != 0 || (flg & 0x20)) return S_ERROR;
    z->adler_a = 1;
    z->adler_b = 0;
    return S_BLOCK;
}

static int step_block(stub_inflater *z) {
    z->last_block = (uint8_t)peek(z, 0, 1);
    uint32_t type = peek(z, 1, 2);
    drop(z, 3);
    if (type == 0) {
        drop(z, z->bitcnt & 7u); /* stored blocks start on a byte boundary */
        return S_STORED_LEN;
    }
    if (type == 1) return fixed_tables(z);
    if (type == 2) return S_DYN_COUNTS;
    return S_ERROR;
}

static int step_dyn_counts(stub_inflater *z) {
    z->nlen = (uint16_t)(peek(z, 0, 5) + 257);
    z->ndist = (uint16_t)(peek(z, 5, 5) + 1);
    z->ncode = (uint16_t)(peek(z, 10, 4) + 4);
    drop(z, 14);
    if (z->nlen > 286 || z->ndist > 30) return S_ERROR;
    for (uint32_t i = 0; i < 19; i++) z->lens[i] = 0;
    z->nlens = 0;
    return S_DYN_CLEN;
}

/* One code length (or one run of them); returns the next state, or -1 for more input. */
static int step_dyn_lens(stub_inflater *z) {
    uint32_t nb, total = (uint32_t)z->nlen + z->ndist;
    int sym = decode(z, &z->lencode, 0, &nb);
    if (sym == DECODE_MORE) return -1;
    if (sym == DECODE_BAD) return S_ERROR;
    if (sym < 16) {
        drop(z, nb);
        z->lens[z->nlens++] = (uint8_t)sym;
    } else {
        uint32_t extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
        if (!need(z, nb + extra)) return -1;
        uint32_t rep = peek(z, nb, extra) + (sym == 18 ? 11u : 3u);
        uint8_t value = 0;
        if (sym == 16) {
            if (z->nlens == 0) return S_ERROR;
            value = z->lens[z->nlens - 1];
        }
        if (z->nlens + rep > total) return S_ERROR;
        drop(z, nb + extra);
        while (rep--) z->lens[z->nlens++] = value;
    }
    if (z->nlens < total) return S_DYN_LENS;
    if (z->lens[256] == 0) return S_ERROR; /* no end-of-block code */
    start_build(z, JOB_LIT);
    return S_BUILD;
}

static int step_literal_or_length(stub_inflater *z) {
    uint32_t nb;
    int sym = decode(z, &z->lencode, 0, &nb);
    if (sym == DECODE_MORE) return -1;
    if (sym == DECODE_BAD) return S_ERROR;
    if (sym < 256) {
        drop(z, nb);
        put(z, (uint8_t)sym);
        return S_CODES;
    }
    if (sym == 256) {
        drop(z, nb);
        return end_of_block(z);
    }
    sym -= 257;
    if (sym >= 29) return S_ERROR;
    uint32_t extra = len_extra[sym];
    if (!need(z, nb + extra)) return -1;
    z->match_len = (uint16_t)(len_base[sym] + peek(z, nb, extra));
    drop(z, nb + extra);
    return S_DIST;
}

static int step_distance(stub_inflater *z) {
    uint32_t nb;
    int sym = decode(z, &z->distcode, 0, &nb);
    if (sym == DECODE_MORE) return -1;
    if (sym == DECODE_BAD || sym >= 30) return S_ERROR;
    drop(z, nb);
    z->match_dist = (uint16_t)sym;
    return S_DIST_EXTRA;
}

static int step_distance_extra(stub_inflater *z) {
    uint32_t sym = z->match_dist, extra = dist_extra[sym];
    if (!need(z, extra)) return -1;
    uint32_t dist = dist_base[sym] + peek(z, 0, extra);
    drop(z, extra);
    if (dist > z->total_out) return S_ERROR; /* reaches before the start of the output */
    z->match_dist = (uint16_t)dist;
    return S_COPY;
}

static int step_trailer(stub_inflater *z) {
    drop(z, z->bitcnt & 7u);
    while (z->nlens < 4) {
        if (!need(z, 8)) return -1;
        z->trailer = (z->trailer << 8) | peek(z, 0, 8);
        drop(z, 8);
        z->nlens++;
    }
    adler_catch_up(z);
    return z->trailer == ((z->adler_b << 16) | z->adler_a) ? S_DONE : S_ERROR;
}

/* Literals and matches while at least FAST_INPUT bytes of input are left (a symbol with its
   distance takes at most 48 bits) and the output has room, with the decoder's state in
   registers: the common case, several times cheaper than a state step per symbol. Stops at
   anything else (a code longer than the fast table's, the end of the block, bad data) and
   leaves it to the state steps; returns the next state. */
#define FAST_INPUT 8

/* A code longer than the fast table's from buffered bits (at least 15 of them): the
   canonical walk of decode(). Returns the symbol, or -1 for bits that are no code. */
static int long_code(const stub_huffman *h, uint32_t bits, uint32_t *nbits) {
    int code = 0, first = 0, index = 0;
    for (uint32_t len = 1; len < 16; len++) {
        code |= (int)(bits & 1u);
        bits >>= 1;
        int count = h->count[len];
        if (code - count < first) {
            *nbits = len;
            return h->symbol[index + (code - first)];
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

static int fast_codes(stub_inflater *z) {
    const uint8_t *in = z->in, *in_end = z->in_end;
    uint32_t bitbuf = z->bitbuf, bitcnt = z->bitcnt, pos = z->pos, limit = z->limit;
    uint32_t total = z->total_out;
    uint8_t *window = z->window;
    const uint16_t *lenfast = z->lencode.fast, *distfast = z->distcode.fast;
    int next = S_CODES;
#define REFILL()                                          \
    while (bitcnt <= 24) {                                \
        bitbuf |= (uint32_t)*in++ << bitcnt;              \
        bitcnt += 8;                                      \
    }
    while (pos < limit && in_end - in >= FAST_INPUT) {
        REFILL();
        uint32_t e = lenfast[bitbuf & ((1u << STUB_FAST_BITS) - 1u)];
        uint32_t nb = e >> STUB_FAST_BITS, sym = e & ((1u << STUB_FAST_BITS) - 1u);
        if (e == 0) {
            int code = long_code(&z->lencode, bitbuf, &nb);
            if (code < 0) break;
            sym = (uint32_t)code;
        }
        if (sym < 256) {
            bitbuf >>= nb;
            bitcnt -= nb;
            window[pos++] = (uint8_t)sym;
            total++;
            continue;
        }
        if (sym == 256 || sym >= 257 + 29) break;
        sym -= 257;
        uint32_t extra = len_extra[sym];
        uint32_t len = len_base[sym] + ((bitbuf >> nb) & ((1u << extra) - 1u));
        nb += extra;
        bitbuf >>= nb;
        bitcnt -= nb;
        REFILL();
        e = distfast[bitbuf & ((1u << STUB_FAST_BITS) - 1u)];
        sym = e & ((1u << STUB_FAST_BITS) - 1u);
        nb = e >> STUB_FAST_BITS;
        if (e == 0) {
            int code = long_code(&z->distcode, bitbuf, &nb);
            sym = code < 0 ? 30u : (uint32_t)code;
        }
        if (sym >= 30) {
            z->match_len = (uint16_t)len; /* the state steps report it */
            next = S_DIST;
            break;
        }
        bitbuf >>= nb;
        bitcnt -= nb;
        REFILL();
        extra = dist_extra[sym];
        uint32_t dist = dist_base[sym] + (bitbuf & ((1u << extra) - 1u));
        bitbuf >>= extra;
        bitcnt -= extra;
        if (dist > total) {
            next = S_ERROR; /* reaches before the start of the output */
            break;
        }
        uint32_t n = limit - pos < len ? limit - pos : len;
        total += n;
        if (pos >= dist) {
            const uint8_t *from = window + pos - dist;
            uint8_t *to = window + pos;
            if (dist >= 4 && n >= 8) {
                stub_copy(to, from, n); /* no overlap within a word's reach */
            } else {
                for (uint32_t i = 0; i < n; i++) to[i] = from[i];
            }
        } else {
            for (uint32_t i = 0; i < n; i++) window[pos + i] = window[(pos + i - dist) & WINDOW_MASK];
        }
        pos += n;
        if (n < len) {
            z->match_len = (uint16_t)(len - n);
            z->match_dist = (uint16_t)dist;
            next = S_COPY;
            break;
        }
    }
#undef REFILL
    z->in = in;
    z->bitbuf = bitbuf;
    z->bitcnt = bitcnt;
    z->pos = pos;
    z->total_out = total < STUB_WINDOW_SIZE ? total : STUB_WINDOW_SIZE;
    return next;
}

/* Runs the states that produce output; returns STEP_FULL when the window is full,
   -1 for more input, or the next state. */
static int run_output(stub_inflater *z) {
    if (z->state == S_STORED) {
        while (z->stored_left > 0) {
            if (z->pos == z->limit) return STEP_FULL;
            if (z->bitcnt >= 8) {
                put(z, (uint8_t)z->bitbuf);
                drop(z, 8);
                z->stored_left--;
                continue;
            }
            uint32_t n = (uint32_t)(z->in_end - z->in);
            if (n == 0) return -1;
            if (n > z->stored_left) n = z->stored_left;
            if (n > z->limit - z->pos) n = z->limit - z->pos;
            stub_copy(z->window + z->pos, z->in, n);
            z->in += n;
            z->pos += n;
            z->total_out = z->total_out + n < STUB_WINDOW_SIZE ? z->total_out + n : STUB_WINDOW_SIZE;
            z->stored_left = (uint16_t)(z->stored_left - n);
        }
        return end_of_block(z);
    }
    /* S_COPY */
    while (z->match_len > 0) {
        if (z->pos == z->limit) return STEP_FULL;
        uint8_t b = z->window[(z->pos - z->match_dist) & WINDOW_MASK];
        put(z, b);
        z->match_len--;
    }
    return S_CODES;
}

static int step(stub_inflater *z) {
    switch (z->state) {
    case S_HEADER: return need(z, 16) ? step_header(z) : -1;
    case S_BLOCK: return need(z, 3) ? step_block(z) : -1;
    case S_STORED_LEN:
        if (!need(z, 16)) return -1;
        z->stored_left = (uint16_t)peek(z, 0, 16);
        drop(z, 16);
        return S_STORED_NLEN;
    case S_STORED_NLEN:
        if (!need(z, 16)) return -1;
        if ((peek(z, 0, 16) ^ 0xFFFFu) != z->stored_left) return S_ERROR;
        drop(z, 16);
        return S_STORED;
    case S_DYN_COUNTS: return need(z, 14) ? step_dyn_counts(z) : -1;
    case S_DYN_CLEN:
        while (z->nlens < z->ncode) {
            if (!need(z, 3)) return -1;
            z->lens[clen_order[z->nlens++]] = (uint8_t)peek(z, 0, 3);
            drop(z, 3);
        }
        start_build(z, JOB_CLEN);
        return S_BUILD;
    case S_DYN_LENS: return step_dyn_lens(z);
    case S_BUILD: return build_step(z) ? build_done(z) : S_BUILD;
    case S_CODES:
        if (z->pos < z->limit && z->in_end - z->in >= FAST_INPUT) {
            int next = fast_codes(z);
            if (next != S_CODES) return next;
        }
        if (z->pos == z->limit) return STEP_FULL;
        return step_literal_or_length(z);
    case S_DIST: return step_distance(z);
    case S_DIST_EXTRA: return step_distance_extra(z);
    case S_STORED:
    case S_COPY: return run_output(z);
    case S_TRAILER: return step_trailer(z);
    default: return S_ERROR;
    }
}

void stub_inflate_init(stub_inflater *z) {
    z->in = z->in_end = 0;
    z->bitbuf = 0;
    z->bitcnt = 0;
    z->state = S_HEADER;
    z->last_block = 0;
    z->stored_left = z->match_len = z->match_dist = 0;
    z->nlens = 0;
    z->trailer = 0;
    z->adler_a = 1;
    z->adler_b = 0;
    z->adler_pos = 0;
    z->total_out = 0;
    z->pos = 0;
    z->taken = 0;
    z->long_codes = 0;
}

int stub_inflate_run(stub_inflater *z, const uint8_t *in, uint32_t len, uint32_t *consumed) {
    static const uint8_t nothing[1];
    if (len == 0) in = nothing; /* no arithmetic on a null pointer */
    z->in = in;
    z->in_end = in + len;
    uint32_t out_step = z->state == S_STORED ? STUB_INFLATE_STORED_STEP : STUB_INFLATE_OUT_STEP;
    z->limit = STUB_WINDOW_SIZE - z->pos > out_step ? z->pos + out_step : STUB_WINDOW_SIZE;
    int result;
    for (uint32_t steps = 0;; steps++) {
        if (steps >= STUB_INFLATE_SYMBOLS && z->state != S_DONE && z->state != S_ERROR) {
            result = INFL_OUTPUT_FULL; /* a short call: the rest follows in the next one */
            break;
        }
        if (z->state == S_DONE) {
            result = INFL_DONE;
            break;
        }
        if (z->state == S_ERROR) {
            result = INFL_ERROR;
            break;
        }
        int next = step(z);
        steps += z->long_codes * STUB_INFLATE_LONG_CODE;
        z->long_codes = 0;
        if (next == -1) {
            result = INFL_NEED_INPUT;
            break;
        }
        if (next == STEP_FULL) {
            result = INFL_OUTPUT_FULL;
            break;
        }
        int building = next == S_BUILD || z->state == S_BUILD;
        z->state = (uint8_t)next;
        if (building) { /* a step of a table's construction is a call of its own */
            result = INFL_OUTPUT_FULL;
            break;
        }
    }
    *consumed = (uint32_t)(z->in - in);
    z->in = z->in_end = 0;
    return result;
}

uint32_t stub_inflate_take(stub_inflater *z, const uint8_t **out) {
    adler_catch_up(z);
    *out = z->window + z->taken;
    uint32_t n = z->pos - z->taken;
    z->taken = z->pos;
    if (z->pos == STUB_WINDOW_SIZE) z->pos = z->taken = z->adler_pos = 0;
    return n;
}
