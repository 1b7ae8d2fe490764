/* MD5 (RFC 1321) for the stub: small, freestanding, streaming. */
#ifndef STUB_MD5_H
#define STUB_MD5_H

#include <stdint.h>

typedef struct {
    uint32_t state[4];
    uint32_t count_lo; /* bytes hashed, low and high words */
    uint32_t count_hi;
    uint8_t buffer[64];
} stub_md5;

void stub_md5_init(stub_md5 *m);
void stub_md5_update(stub_md5 *m, const uint8_t *data, uint32_t len);
void stub_md5_final(stub_md5 *m, uint8_t digest[16]);

#endif
