/*
 * Streaming zlib inflater for the stub. Input arrives in pieces of any size; output goes
 * into the 32 KiB history window, from which the caller takes it before it is reused.
 * Every decoding step either completes or consumes nothing, so a piece may end anywhere.
 */
#ifndef STUB_INFLATE_H
#define STUB_INFLATE_H

#include <stdint.h>

#define STUB_WINDOW_SIZE 32768u

/* A word that may alias bytes: for copies and scans a word at a time. */
typedef uint32_t __attribute__((may_alias)) stub_word;
/* Output of one call at most: a call is a short step between reads of the UART. A stored
   block's bytes are copied a word at a time, so a call may give more of them. */
#define STUB_INFLATE_OUT_STEP 32u
#define STUB_INFLATE_STORED_STEP 256u
/* Decoding steps (symbols, header fields) of one call at most; a code longer than the fast
   table's counts as STUB_INFLATE_LONG_CODE more. */
#define STUB_INFLATE_SYMBOLS 48u
#define STUB_INFLATE_LONG_CODE 7u

enum { INFL_NEED_INPUT = 0, INFL_OUTPUT_FULL = 1, INFL_DONE = 2, INFL_ERROR = -1 };

#define STUB_FAST_BITS 9u

typedef struct {
    uint16_t count[16];  /* codes of each bit length */
    uint16_t symbol[288]; /* symbols ordered by code */
    /* Codes of up to STUB_FAST_BITS bits by the next input bits: symbol | length << 9, or 0
       for a longer (or no) code. */
    uint16_t fast[1u << STUB_FAST_BITS];
} stub_huffman;

typedef struct {
    /* input of the current call */
    const uint8_t *in;
    const uint8_t *in_end;
    uint32_t bitbuf;
    uint32_t bitcnt;
    /* decoder position */
    uint8_t state;
    uint8_t last_block;
    uint16_t stored_left;
    uint16_t match_len;
    uint16_t match_dist;
    uint16_t nlen, ndist, ncode, nlens;
    uint8_t lens[320];
    /* A decoding table built in short steps (see build_step): which one, how far, and what
       the finished steps found. */
    uint8_t build_job;
    uint8_t build_phase;
    uint8_t build_len;
    uint16_t build_pos;
    uint16_t build_index;
    uint16_t build_rev;
    int32_t build_left;
    uint32_t long_codes; /* codes decoded bit by bit in the current step */
    uint16_t build_offs[16];
    uint32_t adler_a, adler_b, adler_pos;
    uint32_t total_out; /* saturates at STUB_WINDOW_SIZE: only "is the distance reachable" matters */
    uint32_t trailer;
    /* output window: [taken, pos) has not been taken by the caller yet; a call stops at limit */
    uint32_t pos;
    uint32_t limit;
    uint32_t taken;
    stub_huffman lencode;
    stub_huffman distcode;
    uint8_t window[STUB_WINDOW_SIZE];
} stub_inflater;

void stub_inflate_init(stub_inflater *z);
/* Decodes from `in`; *consumed tells how many bytes were used. Returns INFL_NEED_INPUT once
   all input is used, INFL_OUTPUT_FULL when the call has produced STUB_INFLATE_OUT_STEP bytes,
   decoded STUB_INFLATE_SYMBOLS symbols or filled the window (take the output, call again with the rest of the input), INFL_DONE after the stream's checksum, INFL_ERROR on corrupt
   data (sticky). */
int stub_inflate_run(stub_inflater *z, const uint8_t *in, uint32_t len, uint32_t *consumed);
/* Copies n bytes a word at a time where it can (the cores fault on unaligned words). */
void stub_copy(uint8_t *dst, const uint8_t *src, uint32_t n);
/* Returns the output not yet taken and marks it taken. */
uint32_t stub_inflate_take(stub_inflater *z, const uint8_t **out);

#endif
