/*
 * The streamed flash read: after its answer the stub sends the region in packets and keeps
 * at most `in_flight` of them unacknowledged. The host acknowledges each packet with the
 * total it has received; once everything is acknowledged the stub sends the MD5 digest of
 * the data. The stub sends from its receive path, so the chip's main loop and the virtual
 * board drive the stream the same way.
 */
#include "stub_internal.h"

int stub_cmd_read_flash(stub_state *s, const uint8_t *body, uint32_t len) {
    if (len < 16) return STUB_ERR_BAD_DATA_LEN;
    uint32_t offset = stub_get32(body), size = stub_get32(body + 4);
    uint32_t packet = stub_get32(body + 8), in_flight = stub_get32(body + 12);
    if (packet == 0 || packet > STUB_IO_SIZE || in_flight == 0) return STUB_ERR_BAD_BLOCKSIZE;
    if (!stub_range_ok(s, offset, size)) return STUB_ERR_BAD_ADDRESS;
    s->rd.active = 1;
    s->rd.addr = offset;
    s->rd.total = size;
    s->rd.packet = packet;
    /* Kept as a byte count; capping it avoids overflow and a division on chips without one. */
    s->rd.in_flight = (in_flight > 1024u ? 1024u : in_flight) * packet;
    s->rd.sent = 0;
    s->rd.acked = 0;
    stub_md5_init(&s->md5);
    return 0;
}

static void finish(stub_state *s) {
    uint8_t digest[16];
    stub_md5_final(&s->md5, digest);
    s->rd.active = 0;
    stub_send_frame(s, digest, 16, 0, 0);
}

/* A packet goes out in pieces, each read and digested while the UART still sends the one
   before: reading and digesting a whole packet first would leave the line idle once the
   transmit FIFO had run dry (128 bytes last 1.4 ms at 921600 baud). */
#define READ_PIECE 256u

void stub_read_pump(stub_state *s) {
    while (s->rd.active && s->rd.sent < s->rd.total) {
        if (s->rd.sent - s->rd.acked >= s->rd.in_flight) return;
        uint32_t n = s->rd.total - s->rd.sent;
        if (n > s->rd.packet) n = s->rd.packet;
        for (uint32_t done = 0; done < n;) {
            uint32_t piece = n - done < READ_PIECE ? n - done : READ_PIECE;
            const uint8_t *p = stub_flash_bytes(s, s->rd.addr + s->rd.sent + done, piece);
            if (!p) {
                /* A short packet tells the host the read broke off. */
                s->rd.active = 0;
                stub_send_piece(s, 0, 0, done == 0, 1);
                return;
            }
            stub_md5_update(&s->md5, p, piece);
            done += piece;
            stub_send_piece(s, p, piece, done == piece, done == n);
        }
        s->rd.sent += n;
    }
    if (s->rd.active && s->rd.acked == s->rd.total) finish(s);
}

int stub_read_ack(stub_state *s, const uint8_t *frame, uint32_t len) {
    if (len != 4) return 0;
    uint32_t total = stub_get32(frame);
    /* Acknowledgements only move forward and never past what was sent. */
    if (total >= s->rd.acked && total <= s->rd.sent) s->rd.acked = total;
    stub_read_pump(s);
    return 1;
}
