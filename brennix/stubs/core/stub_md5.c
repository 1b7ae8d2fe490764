/* MD5 (RFC 1321): a loop per round, four steps a turn. */
#include "stub_md5.h"

/* A word that may alias bytes. */
typedef uint32_t __attribute__((may_alias)) stub_md5_word;

/* One constant per step, in step order: the R4 line with n = 16 uses entries 16 to 19, so entries
   must not be reordered. */
static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

/* n must be 1 to 31, since a count of 0 would shift by 32, which C leaves undefined; the steps use
   4 to 23. */
static uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32u - n)); }

/* A bitwise choice without a NOT: where x is 1 the two z cancel and y remains, where x is 0 the
   result is z. */
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, x, k, r) (a) = (b) + rotl((a) + f((b), (c), (d)) + (x) + (k), (r))

/* The 64 steps written out, a, b, c and d in registers: the flash digest's time on the chip
   depends on this loop. The message words are read as words where they are aligned (every
   family is little-endian). */
static void md5_block(uint32_t st[4], const uint8_t *p) {
    uint32_t w[16];
    const stub_md5_word *x = w;
    if (((uintptr_t)p & 3u) == 0) {
        x = (const stub_md5_word *)(const void *)p;
    } else {
        for (unsigned i = 0; i < 16; i++)
            w[i] = (uint32_t)p[4 * i] | ((uint32_t)p[4 * i + 1] << 8) | ((uint32_t)p[4 * i + 2] << 16) |
                   ((uint32_t)p[4 * i + 3] << 24);
    }
    const uint32_t *k = md5_k;
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
/* The variables change roles instead of moving values: each step overwrites one, and after four
   steps a is first in line again. */
#define R4(f, i0, i1, i2, i3, r0, r1, r2, r3, n)            \
    MD5_STEP(f, a, b, c, d, x[i0], k[(n) + 0], r0);         \
    MD5_STEP(f, d, a, b, c, x[i1], k[(n) + 1], r1);         \
    MD5_STEP(f, c, d, a, b, x[i2], k[(n) + 2], r2);         \
    MD5_STEP(f, b, c, d, a, x[i3], k[(n) + 3], r3)
    R4(MD5_F, 0, 1, 2, 3, 7, 12, 17, 22, 0);
    R4(MD5_F, 4, 5, 6, 7, 7, 12, 17, 22, 4);
    R4(MD5_F, 8, 9, 10, 11, 7, 12, 17, 22, 8);
    R4(MD5_F, 12, 13, 14, 15, 7, 12, 17, 22, 12);
    /* From here the word index advances modulo 16 by 5, then by 3 (MD5_H) and 7 (MD5_I), so each
       round uses every word once. */
    R4(MD5_G, 1, 6, 11, 0, 5, 9, 14, 20, 16);
    R4(MD5_G, 5, 10, 15, 4, 5, 9, 14, 20, 20);
    R4(MD5_G, 9, 14, 3, 8, 5, 9, 14, 20, 24);
    R4(MD5_G, 13, 2, 7, 12, 5, 9, 14, 20, 28);
    R4(MD5_H, 5, 8, 11, 14, 4, 11, 16, 23, 32);
    R4(MD5_H, 1, 4, 7, 10, 4, 11, 16, 23, 36);
    R4(MD5_H, 13, 0, 3, 6, 4, 11, 16, 23, 40);
    R4(MD5_H, 9, 12, 15, 2, 4, 11, 16, 23, 44);
    R4(MD5_I, 0, 7, 14, 5, 6, 10, 15, 21, 48);
    R4(MD5_I, 12, 3, 10, 1, 6, 10, 15, 21, 52);
    R4(MD5_I, 8, 15, 6, 13, 6, 10, 15, 21, 56);
    R4(MD5_I, 4, 11, 2, 9, 6, 10, 15, 21, 60);
#undef R4
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

void stub_md5_init(stub_md5 *m) {
    m->state[0] = 0x67452301;
    m->state[1] = 0xefcdab89;
    m->state[2] = 0x98badcfe;
    m->state[3] = 0x10325476;
    m->count_lo = 0;
    m->count_hi = 0;
}

void stub_md5_update(stub_md5 *m, const uint8_t *data, uint32_t len) {
    /* Taken before the count changes; it stays right after count_lo wraps because 64 divides 2^32. */
    uint32_t used = m->count_lo & 63;
    uint32_t lo = m->count_lo + len;
    /* A sum smaller than before means the low word wrapped: 0xFFFFFFF0 + 0x20 gives 0x10 and
       carries one. */
    if (lo < m->count_lo) m->count_hi++;
    m->count_lo = lo;
    while (len > 0) {
        /* With nothing buffered, whole blocks are hashed straight from the caller's data, without
           a copy. */
        if (used == 0 && len >= 64) {
            md5_block(m->state, data);
            data += 64;
            len -= 64;
            continue;
        }
        uint32_t n = 64 - used;
        if (n > len) n = len;
        for (uint32_t i = 0; i < n; i++) m->buffer[used + i] = data[i];
        used += n;
        data += n;
        len -= n;
        /* A full buffer is hashed at once, so between calls it holds at most 63 bytes. */
        if (used == 64) {
            md5_block(m->state, m->buffer);
            used = 0;
        }
    }
}

void stub_md5_final(stub_md5 *m, uint8_t digest[16]) {
    /* The length must be read before the padding goes through stub_md5_update, which counts those
       bytes too. */
    uint32_t bits_lo = m->count_lo << 3;
    uint32_t bits_hi = (m->count_hi << 3) | (m->count_lo >> 29);
    uint8_t pad[72];
    uint32_t used = m->count_lo & 63;
    /* Leaves room for the 8 length bytes at a block's end: used = 3 gives 53 (3 + 53 + 8 = 64),
       used = 60 gives 60 (128 in all). The maximum, 64 at used = 56, plus 8 fills pad exactly. */
    uint32_t padlen = (used < 56) ? 56 - used : 120 - used;
    pad[0] = 0x80;
    for (uint32_t i = 1; i < padlen; i++) pad[i] = 0;
    for (unsigned i = 0; i < 4; i++) {
        pad[padlen + i] = (uint8_t)(bits_lo >> (8 * i));
        pad[padlen + 4 + i] = (uint8_t)(bits_hi >> (8 * i));
    }
    /* This ends on a block boundary, so nothing stays buffered; the state is now final, and a new
       digest needs stub_md5_init first. */
    stub_md5_update(m, pad, padlen + 8);
    for (unsigned i = 0; i < 16; i++) digest[i] = (uint8_t)(m->state[i >> 2] >> (8 * (i & 3)));
}
