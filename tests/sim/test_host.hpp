// A minimal host for talking to the virtual board byte by byte in tests: frames are
// built and decoded here, independently of the board's own SLIP code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_port.hpp"
#include "sim/virtual_board.hpp"

namespace simtest {

using Bytes = std::vector<uint8_t>;

struct Response {
    uint8_t op = 0;
    uint32_t value = 0;
    Bytes body;
    // The status bytes are the last `status_len` bytes of the body.
    uint8_t status(size_t status_len) const { return body.at(body.size() - status_len); }
    uint8_t error(size_t status_len) const { return body.at(body.size() - status_len + 1); }
    Bytes data(size_t status_len) const { return Bytes(body.begin(), body.end() - static_cast<long>(status_len)); }
};

Bytes encode_frame(const Bytes& payload);
// Splits raw line bytes into frames; fails the test on bytes outside frames.
std::vector<Bytes> decode_frames(const Bytes& raw);
Bytes request(uint8_t op, const Bytes& body, uint32_t chk = 0);
Bytes words(std::initializer_list<uint32_t> ws);
Bytes data_block(uint32_t seq, const Bytes& data);
uint8_t xor_checksum(const Bytes& data);
std::optional<Response> parse_response(const Bytes& frame);
Bytes sync_body();

class TestHost {
public:
    explicit TestHost(sim::BoardConfig config = {});
    explicit TestHost(sim::Chip chip);

    sim::VirtualBoard& board() { return port->board(); }
    size_t status_len() const { return status_len_; }

    // The host's reset into the bootloader (DTR/RTS), then discarding the boot text.
    void reset_into_bootloader();
    // Sync, expecting the ROM's eight answers.
    void sync();
    void connect() {
        reset_into_bootloader();
        sync();
    }
    // The ROM reaches the flash only once attached: the ESP32 families' attach command with
    // `pins`, or on the ESP8266 an empty flash-begin (its way of attaching). Expects success.
    void attach_flash(uint32_t pins = 0);
    // connect, then attach_flash.
    void connect_to_flash() {
        connect();
        attach_flash();
    }
    // The host's hard reset: an RTS pulse with DTR released.
    void hard_reset();

    void send(const Bytes& payload) { port->write(encode_frame(payload)); }
    Bytes read_all() { return port->read(port->in_waiting()); }
    std::vector<Response> responses();
    // One command and its only answer.
    Response command(uint8_t op, const Bytes& body, uint32_t chk = 0);
    Response data_command(uint8_t op, uint32_t seq, const Bytes& data);
    uint32_t read_reg(uint32_t addr);
    // RAM download of one segment in blocks of `block` bytes.
    void upload(uint32_t addr, const Bytes& data, uint32_t block = 0x1800);
    // Uploads the family's stub (a stand-in with its layout when no image is built in) and
    // starts it; returns the frames that followed the end command.
    std::vector<Bytes> start_stub();
    void write_reg(uint32_t addr, uint32_t value, uint32_t mask = 0xFFFFFFFF);

    std::shared_ptr<sim::SimPort> port;

private:
    size_t status_len_;
};


// A compressed write through a running stub in blocks of `block` bytes, each answer checked
// (a test failure otherwise); `end` also sends the end command.
void stub_deflate_write(TestHost& host, uint32_t offset, const Bytes& data, uint32_t block = 0x4000,
                        bool end = false);

}  // namespace simtest
