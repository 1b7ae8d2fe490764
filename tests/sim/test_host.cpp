/*
 * Plays the host's side of the serial protocol against the virtual board and turns malformed or
 * failed answers into test failures. Bodies built by words and data_block get a header from
 * request and framing from encode_frame; answers come back through decode_frames and
 * parse_response. The helpers that check a status share status_len_, which starts at the ROM's
 * length and becomes 2 once the stub is started. The order is therefore reset, sync, stub upload,
 * and then stub_deflate_write, which assumes two status bytes.
 */
#include "test_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "brennix/stubs/stub_images.hpp"
#include "platform/codec.hpp"

namespace simtest {

// 0xC0 marks both ends of a frame, so it must not occur inside: payload 01 C0 DB goes out as C0 01
// DB DC DB DD C0.
Bytes encode_frame(const Bytes& payload) {
    Bytes out{0xC0};
    for (uint8_t b : payload) {
        if (b == 0xC0) {
            out.push_back(0xDB);
            out.push_back(0xDC);
        } else if (b == 0xDB) {
            out.push_back(0xDB);
            out.push_back(0xDD);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0xC0);
    return out;
}

std::vector<Bytes> decode_frames(const Bytes& raw) {
    std::vector<Bytes> frames;
    size_t i = 0;
    while (i < raw.size()) {
        EXPECT_EQ(raw[i], 0xC0) << "byte outside a frame at " << i;
        // EXPECT_EQ records the failure but does not stop, so the return is what keeps a stray
        // byte from being taken for a frame start.
        if (raw[i] != 0xC0) return frames;
        Bytes frame;
        ++i;
        while (i < raw.size() && raw[i] != 0xC0) {
            // The bound check keeps the look-ahead inside the buffer; a 0xDB that is the very last
            // byte is kept as it is.
            if (raw[i] == 0xDB && i + 1 < raw.size()) {
                frame.push_back(raw[i + 1] == 0xDC ? 0xC0 : 0xDB);
                i += 2;
            } else {
                frame.push_back(raw[i++]);
            }
        }
        EXPECT_LT(i, raw.size()) << "unterminated frame";
        // Steps over the closing 0xC0. Frames do not share a delimiter: C0 01 C0 C0 02 C0 gives
        // two frames, 01 and 02.
        ++i;
        frames.push_back(frame);
    }
    return frames;
}

// Least significant byte first, whatever the machine's own order: 0x1234 becomes 34 12 00 00.
Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes out;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// The header is eight bytes: a zero, the opcode, the body length in 16 bits and the checksum. A
// body must stay below 64 KiB to fit the length field; a 0x4000-byte block with its 16-byte prefix
// does.
Bytes request(uint8_t op, const Bytes& body, uint32_t chk) {
    Bytes out{0x00, op, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    Bytes c = words({chk});
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The seed makes the checksum of empty data 0xEF; a single byte 0x01 gives 0xEE. data_command
// passes the payload alone, without the prefix that data_block adds.
uint8_t xor_checksum(const Bytes& data) {
    uint8_t s = 0xEF;
    for (uint8_t b : data) s ^= b;
    return s;
}

Bytes data_block(uint32_t seq, const Bytes& data) {
    Bytes body = words({static_cast<uint32_t>(data.size()), seq, 0, 0});
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

std::optional<Response> parse_response(const Bytes& frame) {
    if (frame.size() < 8 || frame[0] != 0x01) return std::nullopt;
    Response r;
    r.op = frame[1];
    // The top byte is widened before its shift, since shifting a value of 0x80 or more by 24 would
    // not fit a signed int.
    r.value = frame[4] | (frame[5] << 8) | (frame[6] << 16) | (uint32_t{frame[7]} << 24);
    r.body.assign(frame.begin() + 8, frame.end());
    return r;
}

Bytes sync_body() {
    Bytes b{0x07, 0x07, 0x12, 0x20};
    b.insert(b.end(), 32, 0x55);
    return b;
}

TestHost::TestHost(sim::BoardConfig config)
    : port(std::make_shared<sim::SimPort>(std::make_shared<sim::VirtualBoard>(config))),
      status_len_(sim::chip_traits(config.chip).rom_status_len) {}

TestHost::TestHost(sim::Chip chip) : TestHost([chip] {
      sim::BoardConfig c;
      c.chip = chip;
      return c;
  }()) {}

// RTS holds the chip in reset and DTR selects the bootloader, so DTR must already be set when RTS
// is released. The boot text is then dropped because decode_frames fails on bytes outside frames.
void TestHost::reset_into_bootloader() {
    port->set_dtr(false);
    port->set_rts(true);
    port->set_dtr(true);
    port->set_rts(false);
    port->set_dtr(false);
    port->reset_input_buffer();
}

void TestHost::hard_reset() {
    port->set_rts(true);
    port->set_rts(false);
}

// One request brings eight answers, so command() cannot be used. The function returns void because
// ASSERT macros return without a value; helpers that return something use EXPECT instead.
void TestHost::sync() {
    send(request(0x08, sync_body()));
    auto rs = responses();
    ASSERT_EQ(rs.size(), 8u);
    for (const auto& r : rs) {
        EXPECT_EQ(r.op, 0x08);
        EXPECT_EQ(r.body.size(), status_len_);
        EXPECT_EQ(r.status(status_len_), 0);
    }
}

std::vector<Response> TestHost::responses() {
    std::vector<Response> out;
    for (const Bytes& f : decode_frames(read_all())) {
        auto r = parse_response(f);
        EXPECT_TRUE(r) << "frame is not a response";
        if (r) out.push_back(*r);
    }
    return out;
}

Response TestHost::command(uint8_t op, const Bytes& body, uint32_t chk) {
    send(request(op, body, chk));
    auto rs = responses();
    EXPECT_EQ(rs.size(), 1u) << "for opcode " << int(op);
    // Without an answer the caller gets an empty Response, and asking that for its status throws
    // from body.at().
    return rs.empty() ? Response{} : rs.front();
}

void TestHost::attach_flash(uint32_t pins) {
    Response r = board().traits().esp32_class ? command(0x0D, words({pins, 0}))
                                              : command(0x02, words({0, 0, 0x400, 0}));
    EXPECT_EQ(r.status(status_len_), 0) << "attach";
}

Response TestHost::data_command(uint8_t op, uint32_t seq, const Bytes& data) {
    return command(op, data_block(seq, data), xor_checksum(data));
}

uint32_t TestHost::read_reg(uint32_t addr) {
    Response r = command(0x0A, words({addr}));
    EXPECT_EQ(r.op, 0x0A);
    EXPECT_EQ(r.status(status_len_), 0);
    return r.value;
}

void TestHost::write_reg(uint32_t addr, uint32_t value, uint32_t mask) {
    Response r = command(0x09, words({addr, value, mask, 0}));
    EXPECT_EQ(r.op, 0x09);
    EXPECT_EQ(r.status(status_len_), 0);
}

void TestHost::upload(uint32_t addr, const Bytes& data, uint32_t block) {
    // Rounds up so that a partial block counts: 8104 bytes in blocks of 0x1800 (6144) make two,
    // the second with 1960 bytes and no padding.
    uint32_t blocks = static_cast<uint32_t>((data.size() + block - 1) / block);
    Response begin = command(0x05, words({static_cast<uint32_t>(data.size()), blocks, block, addr}));
    ASSERT_EQ(begin.status(status_len_), 0);
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        Bytes piece(data.begin() + seq * block, data.begin() + std::min<size_t>(data.size(), (seq + 1) * block));
        ASSERT_EQ(data_command(0x07, seq, piece).status(status_len_), 0) << seq;
    }
}

namespace {

brennix::StubImage stub_for(const sim::ChipTraits& traits) {
    try {
        return brennix::stub_image(traits.stub_family);
    } catch (const std::exception&) {
        // No image built in: a stand-in with the layout of the family's stub.
        switch (traits.chip) {
        case sim::Chip::ESP8266: return {Bytes(8104, 0x22), 0x4010E000, 0x4010E004, Bytes(768, 1), 0x3FFFACA8};
        case sim::Chip::ESP32S2: return {Bytes(3944, 0x22), 0x40028000, 0x4002873C, Bytes(4, 1), 0x3FFE2BF4};
        case sim::Chip::ESP32S3BETA2: return {Bytes(3308, 0x22), 0x40378000, 0x403785A4, Bytes(4, 1), 0x3FCB2BA8};
        case sim::Chip::ESP32C3: return {Bytes(3348, 0x22), 0x40380000, 0x403805E2, Bytes(4, 1), 0x3FC96BA8};
        default: return {Bytes(3288, 0x22), 0x400BE000, 0x400BE598, Bytes(4, 1), 0x3FFDEBA8};
        }
    }
}

}  // namespace

std::vector<Bytes> TestHost::start_stub() {
    brennix::StubImage stub = stub_for(board().traits());
    uint32_t block = board().config().usb ? 0x800 : 0x1800;
    upload(stub.text_start, stub.text, block);
    if (!stub.data.empty()) upload(stub.data_start, stub.data, block);
    // Goes out with send because the greeting that follows the answer is not a response, and
    // responses() would reject it.
    send(request(0x06, words({0, stub.entry})));
    auto frames = decode_frames(read_all());
    status_len_ = 2;  // from now on the stub answers
    return frames;
}


void stub_deflate_write(TestHost& host, uint32_t offset, const Bytes& data, uint32_t block, bool end) {
    Bytes z = platform::zlib_compress(data);
    uint32_t blocks = static_cast<uint32_t>((z.size() + block - 1) / block);
    // The first word is the size after inflating, while the block count covers the compressed
    // stream.
    Response begin = host.command(0x10, words({static_cast<uint32_t>(data.size()), blocks, block, offset}));
    ASSERT_EQ(begin.status(2), 0) << int(begin.error(2));
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        Bytes piece(z.begin() + seq * block, z.begin() + std::min<size_t>(z.size(), (seq + 1) * block));
        Response r = host.data_command(0x11, seq, piece);
        ASSERT_EQ(r.status(2), 0) << "block " << seq << " error " << int(r.error(2));
    }
    if (end) {
        ASSERT_EQ(host.command(0x12, words({1})).status(2), 0);
    }
}

}  // namespace simtest
