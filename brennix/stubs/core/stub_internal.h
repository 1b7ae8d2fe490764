/* The stub core's state and the functions its parts share. Not for the hardware layers. */
#ifndef STUB_INTERNAL_H
#define STUB_INTERNAL_H

#include "stub_core.h"
#include "stub_inflate.h"
#include "stub_md5.h"

/* A request: 8-byte header, 16-byte data-block prefix, one block of data. */
#define STUB_RX_SIZE (8u + 16u + STUB_MAX_BLOCK)
#define STUB_SECTOR 0x1000u
#define STUB_BLOCK64 0x10000u
#define STUB_DEFAULT_FLASH_SIZE 0x1000000u /* 16 MiB: what 24-bit flash addressing reaches */
#define STUB_MAX_SECTORS (STUB_DEFAULT_FLASH_SIZE / STUB_SECTOR)
/* Flash is programmed a page at a time, so that the receive FIFO is drained between pages. */
#define STUB_PAGE 0x100u
/* What the write's read-back reads from the flash at once, and digests a step. */
#define STUB_READ_BACK_PIECE 0x100u
#define STUB_DIGEST_STEP 0x40u
/* Compressed input inflated per step: a few hundred microseconds of work on a chip. */
#define STUB_INFLATE_STEP 0x100u

enum { WRITE_NONE, WRITE_PLAIN, WRITE_DEFLATE };

/* What a command answers besides its status. */
typedef struct {
    uint32_t value;
    const uint8_t *data;
    uint32_t len;
} stub_reply;

struct stub_state {
    const stub_hw *hw;
    uint32_t max_block;
    uint32_t program_chunk;
    uint32_t flash_size;
    uint8_t flash_pending; /* a page program was started and not yet seen finished */
    /* SLIP receiver */
    uint32_t rx_len;
    uint8_t rx_in_frame;
    uint8_t rx_escape;
    uint8_t rx_error; /* a frame error code, reported when the frame ends */
    /* the open flash write */
    struct {
        uint8_t mode;
        uint8_t stream_done;
        uint8_t failed;      /* a stub_error found after its block was answered, not yet reported */
        uint8_t inf_more;    /* the inflater stopped with output still to give for input it took */
        uint8_t encrypted;   /* the accepted block goes through the chip's flash encryption */
        uint32_t addr;       /* where the next byte goes */
        uint32_t end;        /* end of the announced region */
        uint32_t erased_to;  /* everything in [start sector, erased_to) is ready to program */
        uint32_t erase_end;  /* end of the region, rounded up to a sector */
        uint32_t blocks_left;
        uint32_t block_size;
        uint32_t next_seq;
        /* The last accepted block, answered already and worked off step by step while the
           next one arrives: its bytes (in one of the two receive buffers), how far they are
           used, and output ready to program at addr. */
        const uint8_t *pend;
        uint32_t pend_len;
        uint32_t pend_pos;
        const uint8_t *out;
        uint32_t out_len;
        uint32_t in_total;   /* block bytes taken and flash bytes produced, for erasing ahead */
        uint32_t out_total;
    } wr;
    /* Sectors known to be erased and not programmed since (a chip erase, a region erase, or a
       write's own erase), one bit each; such sectors are never erased again. */
    uint8_t clean[STUB_MAX_SECTORS / 8u];
    /* the open RAM download */
    struct {
        uint8_t active;
        uint32_t addr;
        uint32_t blocks_left;
        uint32_t block_size;
        uint32_t next_seq;
    } mem;
    /* the streamed flash read */
    struct {
        uint8_t active;
        uint32_t addr;
        uint32_t total;
        uint32_t packet;
        uint32_t in_flight; /* bytes allowed without acknowledgement */
        uint32_t sent;
        uint32_t acked;
    } rd;
    stub_md5 md5;
    /* The digest of the last write's region, read back from the flash behind the write (read
       while the flash is idle, digested while it programs or when the stub has nothing else
       to do): [start, pos) is digested, [start, wr.addr) programmed.
       A digest request for exactly the region, once all of it is programmed, reads only the
       rest. Any command that could change the flash otherwise forgets it. */
    struct {
        uint8_t valid;
        uint32_t start, end, pos;
        stub_md5 md5;
        /* Read from the flash and not yet digested: [pos, pos + left) at buf + off. Read
           while the flash is idle, digested a little at a time, also while it programs. */
        uint32_t off, left;
        uint32_t buf[(STUB_READ_BACK_PIECE + 8u) / 4u];
    } rb;
    uint8_t reply_buf[16];
    uint32_t io[(STUB_IO_SIZE + 8u) / 4u];
    /* Two receive buffers: one takes the next request while the other holds the block that
       is being written. */
    uint32_t rx_bufs[2][(STUB_RX_SIZE + 3u) / 4u];
    uint8_t rx_cur;
    stub_inflater inf;
};

static inline uint32_t stub_get32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* Sends one SLIP frame made of two parts (either may be empty). */
void stub_send_frame(stub_state *s, const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen);
/* One frame in pieces: the first piece opens it, the last closes it. Between two pieces the
   stub makes the next one ready while the UART still sends the last. */
void stub_send_piece(stub_state *s, const uint8_t *p, uint32_t len, int first, int last);

/* Checks the data-block prefix, length and checksum; sets *data and *len to the block. */
int stub_data_block(const uint8_t *body, uint32_t body_len, uint32_t chk, const uint8_t **data,
                    uint32_t *len, uint32_t *seq);

/* Flash commands (stub_flash.c); each returns 0 or a stub_error. */
int stub_cmd_flash_begin(stub_state *s, const uint8_t *body, uint32_t len, int deflate);
int stub_cmd_flash_data(stub_state *s, const uint8_t *body, uint32_t len, uint32_t chk, int deflate,
                        int encrypted);
int stub_cmd_flash_end(stub_state *s, const uint8_t *body, uint32_t len);
int stub_cmd_erase_chip(stub_state *s);
int stub_cmd_erase_region(stub_state *s, const uint8_t *body, uint32_t len);
int stub_cmd_md5(stub_state *s, const uint8_t *body, uint32_t len, stub_reply *r);
/* Works off the accepted block completely, erasing as needed: only while the host waits for
   an answer, so that nothing arrives during an erase. */
void stub_flash_settle(stub_state *s);
/* One step of the accepted block's work that needs no erase; 0 when there is none left. */
int stub_flash_step(stub_state *s);

/* The streamed read (stub_readback.c). */
int stub_cmd_read_flash(stub_state *s, const uint8_t *body, uint32_t len);
void stub_read_pump(stub_state *s);
/* Takes an acknowledgement frame; returns 0 when the frame is not one. */
int stub_read_ack(stub_state *s, const uint8_t *frame, uint32_t len);
/* Reads n (<= STUB_IO_SIZE) bytes from any flash address into the I/O buffer. */
const uint8_t *stub_flash_bytes(stub_state *s, uint32_t addr, uint32_t n);
int stub_range_ok(const stub_state *s, uint32_t addr, uint32_t len);

/* Memory, register and link commands (stub_commands.c). */
int stub_cmd_mem_begin(stub_state *s, const uint8_t *body, uint32_t len);
int stub_cmd_mem_data(stub_state *s, const uint8_t *body, uint32_t len, uint32_t chk);
int stub_cmd_mem_end(stub_state *s, const uint8_t *body, uint32_t len, uint32_t *entry);
int stub_cmd_write_reg(stub_state *s, const uint8_t *body, uint32_t len);
int stub_cmd_read_reg(stub_state *s, const uint8_t *body, uint32_t len, stub_reply *r);
int stub_cmd_set_params(stub_state *s, const uint8_t *body, uint32_t len);
int stub_cmd_spi_attach(stub_state *s, const uint8_t *body, uint32_t len);
int stub_cmd_security_info(stub_state *s, uint32_t len, stub_reply *r);

#endif
