/*
 * What the compiler may call on a freestanding target: memory copies and, on cores without
 * a divider (the lx106 build serves every Xtensa family), 32-bit division.
 */
#include <stddef.h>
#include <stdint.h>

/* Plain byte loops for copies and fills and, on Xtensa, division helpers that share one
   shift-and-subtract loop; the signed ones divide magnitudes, then restore the sign. */
void *memcpy(void *dst, const void *src, size_t n) {
    uint8_t *d = dst;
    const uint8_t *s = src;
    while (n--) *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
    uint8_t *d = dst;
    const uint8_t *s = src;
    /* With dst below src, copying upwards reads each overlapping byte before overwriting it;
       otherwise the copy must run from the end. */
    if (d < s) {
        while (n--) *d++ = *s++;
    } else {
        while (n--) d[n] = s[n];
    }
    return dst;
}

void *memset(void *dst, int c, size_t n) {
    uint8_t *d = dst;
    while (n--) *d++ = (uint8_t)c;
    return dst;
}

#ifdef __XTENSA__
/* One quotient bit per pass, highest first: 13 / 4 leaves q = 3, r = 1. A zero d gives q all ones
   and remainder n. */
static uint32_t udivmod(uint32_t n, uint32_t d, uint32_t *rem) {
    uint32_t q = 0, r = 0;
    for (int i = 31; i >= 0; i--) {
        r = (r << 1) | ((n >> i) & 1u);
        if (r >= d) {
            r -= d;
            q |= 1u << i;
        }
    }
    *rem = r;
    return q;
}

uint32_t __udivsi3(uint32_t n, uint32_t d) {
    uint32_t r;
    return udivmod(n, d, &r);
}

uint32_t __umodsi3(uint32_t n, uint32_t d) {
    uint32_t r;
    udivmod(n, d, &r);
    return r;
}

int32_t __divsi3(int32_t n, int32_t d) {
    uint32_t r, q = udivmod(n < 0 ? -(uint32_t)n : (uint32_t)n, d < 0 ? -(uint32_t)d : (uint32_t)d, &r);
    return (n < 0) != (d < 0) ? -(int32_t)q : (int32_t)q;
}

int32_t __modsi3(int32_t n, int32_t d) {
    uint32_t r;
    udivmod(n < 0 ? -(uint32_t)n : (uint32_t)n, d < 0 ? -(uint32_t)d : (uint32_t)d, &r);
    /* The remainder takes the dividend's sign, whatever the divisor's: -7 % 3 gives -1. */
    return n < 0 ? -(int32_t)r : (int32_t)r;
}
#endif
