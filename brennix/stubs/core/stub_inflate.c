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
    S_DYN_LENS, S_CODES, S_DIST, S_DIST_EXTRA, S_COPY, S_TRAILER, S_DONE, S_ERROR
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

/* Builds the decoding tables; negative for an over-subscribed set of lengths, positive for
   an incomplete one (codes that can never match then fail in decode). */
static int construct(stub_huffman *h, const uint8_t *length, uint32_t n) {
    uint16_t offs[16];
    for (uint32_t i = 0; i < (1u << STUB_FAST_BITS); i++) h->fast[i] = 0;
    for (uint32_t len = 0; len < 16; len++) h->count[len] = 0;
    for (uint32_t sym = 0; sym < n; sym++) h->count[length[sym]]++;
    if (h->count[0] == n) return 0;
    int left = 1;
    for (uint32_t len = 1; len < 16; len++) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0) return left;
    }
    offs[1] = 0;
    for (uint32_t len = 1; len < 15; len++) offs[len + 1] = (uint16_t)(offs[len] + h->count[len]);
    for (uint32_t sym = 0; sym < n; sym++)
        if (length[sym] != 0) h->symbol[offs[length[sym]]++] = (uint16_t)sym;
    /* The short codes, canonical order, indexed by their bits as they arrive (reversed). */
    uint32_t code = 0, index = 0;
    for (uint32_t len = 1; len <= STUB_FAST_BITS; len++, code <<= 1) {
        for (uint32_t i = 0; i < h->count[len]; i++, code++, index++) {
            uint32_t rev = 0;
            for (uint32_t b = 0; b < len; b++) rev |= ((code >> b) & 1u) << (len - 1u - b);
            for (uint32_t k = rev; k < (1u << STUB_FAST_BITS); k += 1u << len)
                h->fast[k] = (uint16_t)(h->symbol[index] | (len << STUB_FAST_BITS));
        }
    }
    return left;
}

/* Whether a literal/length or distance code built by construct() is usable: complete, or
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

static int fixed_tables(stub_inflater *z) {
    uint32_t sym = 0;
    for (; sym < 144; sym++) z->lens[sym] = 8;
    for (; sym < 256; sym++) z->lens[sym] = 9;
    for (; sym < 280; sym++) z->lens[sym] = 7;
    for (; sym < 288; sym++) z->lens[sym] = 8;
    construct(&z->lencode, z->lens, 288);
    for (sym = 0; sym < 30; sym++) z->lens[sym] = 5;
    construct(&z->distcode, z->lens, 30);
    return S_CODES;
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
    if (!usable_code(&z->lencode, construct(&z->lencode, z->lens, z->nlen))) return S_ERROR;
    if (!usable_code(&z->distcode, construct(&z->distcode, z->lens + z->nlen, z->ndist))) return S_ERROR;
    return S_CODES;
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

/* Runs the states that produce output; returns STEP_FULL when the window is full,
   -1 for more input, or the next state. */
static int run_output(stub_inflater *z) {
    if (z->state == S_STORED) {
        while (z->stored_left > 0) {
            if (z->pos == z->limit) return STEP_FULL;
            if (z->bitcnt >= 8) {
                put(z, (uint8_t)z->bitbuf);
                drop(z, 8);
            } else if (z->in != z->in_end) {
                put(z, *z->in++);
            } else {
                return -1;
            }
            z->stored_left--;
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
        z->nlens = 0;
        return construct(&z->lencode, z->lens, 19) != 0 ? S_ERROR : S_DYN_LENS;
    case S_DYN_LENS: return step_dyn_lens(z);
    case S_CODES:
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
}

int stub_inflate_run(stub_inflater *z, const uint8_t *in, uint32_t len, uint32_t *consumed) {
    static const uint8_t nothing[1];
    if (len == 0) in = nothing; /* no arithmetic on a null pointer */
    z->in = in;
    z->in_end = in + len;
    z->limit = STUB_WINDOW_SIZE - z->pos > STUB_INFLATE_OUT_STEP ? z->pos + STUB_INFLATE_OUT_STEP : STUB_WINDOW_SIZE;
    int result;
    for (uint32_t steps = 0;; steps++) {
        if (steps == STUB_INFLATE_SYMBOLS && z->state != S_DONE && z->state != S_ERROR) {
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
        if (next == -1) {
            result = INFL_NEED_INPUT;
            break;
        }
        if (next == STEP_FULL) {
            result = INFL_OUTPUT_FULL;
            break;
        }
        z->state = (uint8_t)next;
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
