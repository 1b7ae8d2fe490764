// A scripted chip behind a FakeSerialPort: decodes the SLIP requests the loader writes
// and answers the flash commands as a ROM or as the stub would, over a flash array.
#pragma once

#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "platform/testing/fake_serial.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace flashtest {

using Bytes = std::vector<uint8_t>;

// Reads a little-endian word: 00 00 01 00 gives 0x10000. The top byte is widened to unsigned
// first, since shifting a promoted int by 24 could reach its sign bit. Four bytes must be present
// from `at` on.
inline uint32_t get32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The body starts after the 8-byte header, so word(0) is the command's first parameter; `chk` is
// the header's last four bytes.
struct Request {
    uint8_t op;
    Bytes body;
    uint32_t chk;
    uint32_t word(size_t i) const { return get32(body, 4 * i); }
};

class FakeChip {
public:
    FakeChip(bool stub, size_t flash_size = 4 * 1024 * 1024, platform::FakeClock* clock = nullptr)
        : flash(flash_size, 0xFF), status_bytes(stub ? 2 : 4), stub_(stub), clock_(clock) {
        // The callback keeps `this`, so the chip must stay at its address while the port is in
        // use. Bytes are taken one by one, which lets a frame be spread over several writes.
        port->on_write = [this](platform::testing::FakeSerialPort& p, std::span<const uint8_t> data) {
            for (uint8_t byte : data) take(p, byte);
        };
    }

    std::shared_ptr<platform::testing::FakeSerialPort> port =
        std::make_shared<platform::testing::FakeSerialPort>("fake", 115200);
    Bytes flash;
    // Status bytes that end each response: 2 for stubs and the ESP8266 ROM, 4 for ESP32-class ROMs.
    size_t status_bytes;
    // Holds refused and failed commands too, in order of arrival.
    std::vector<Request> requests;
    std::map<uint32_t, uint32_t> registers;  // READ_REG answers (default 0)
    // Seconds the clock moves on for each data block (to make transfer times visible).
    double seconds_per_block = 0;
    // Flash byte to spoil after every write (to provoke an MD5 mismatch).
    std::optional<uint32_t> spoil_address;
    // A request answered with a failure status.
    std::optional<uint8_t> refuse_op;

    std::vector<uint8_t> ops() const {
        std::vector<uint8_t> result;
        for (const Request& r : requests) result.push_back(r.op);
        return result;
    }
    // The pointers lead into `requests`, so they are good only until another request arrives or
    // the list is cleared.
    std::vector<const Request*> with_op(uint8_t op) const {
        std::vector<const Request*> result;
        for (const Request& r : requests) {
            if (r.op == op) result.push_back(&r);
        }
        return result;
    }
    Bytes flash_at(uint32_t address, size_t length) const {
        return Bytes(flash.begin() + address, flash.begin() + address + length);
    }

private:
    // Undoes the SLIP framing. A 0xC0 both ends one frame and opens the next, so the empty frame
    // between two neighbouring delimiters is passed over, and bytes ahead of the first delimiter
    // are dropped.
    void take(platform::testing::FakeSerialPort& p, uint8_t byte) {
        if (byte == 0xC0) {
            if (in_frame_ && !frame_.empty()) handle(p, frame_);
            in_frame_ = true;
            frame_.clear();
            return;
        }
        // Inside a frame DB DC stands for C0 and DB DD for DB.
        if (escape_) {
            frame_.push_back(byte == 0xDC ? 0xC0 : 0xDB);
            escape_ = false;
        } else if (byte == 0xDB) {
            escape_ = true;
        } else {
            frame_.push_back(byte);
        }
    }

    void handle(platform::testing::FakeSerialPort& p, const Bytes& frame) {
        // A frame too short for the header, or not marked as a request by a leading 0, is neither
        // recorded nor answered.
        if (frame.size() < 8 || frame[0] != 0) return;
        Request r{frame[1], Bytes(frame.begin() + 8, frame.end()), get32(frame, 4)};
        requests.push_back(r);
        uint32_t value = 0;
        Bytes data;
        // An empty `refuse_op` equals no opcode. A refused command is never executed, so it leaves
        // the flash and the transfer state as they were.
        bool ok = refuse_op != r.op && execute(r, value, data);
        reply(p, r.op, value, data, ok);
    }

    // Returns false to have a failure status sent; `value` and `data` travel back in the reply.
    bool execute(const Request& r, uint32_t& value, Bytes& data) {
        switch (r.op) {
            case 0x02:  // FLASH_BEGIN
                // The begin command sets the base for the data blocks after it: word 0 is the size
                // to erase, word 2 the block size and word 3 the flash offset.
                write_offset_ = r.word(3);
                block_size_ = r.word(2);
                erase(write_offset_, r.word(0));  // the ROM erases first, the stub as it writes
                return true;
            case 0x03:  // FLASH_DATA
            case 0xD4: {
                uint32_t len = r.word(0), seq = r.word(1);
                // Four parameter words, 16 bytes, come before the data.
                Bytes block(r.body.begin() + 16, r.body.begin() + 16 + len);
                if (checksum(block) != (r.chk & 0xFF)) return false;
                // Plain blocks are placed by sequence number: block 2 of 0x400 bytes from offset
                // 0x1000 lands at 0x1800.
                store(write_offset_ + seq * block_size_, block);
                advance();
                return true;
            }
            case 0x10:  // FLASH_DEFL_BEGIN
                write_offset_ = r.word(3);
                // The compressed blocks form one zlib stream, so the inflater lives from this
                // command through all the data commands and is replaced for a new transfer.
                inflater_ = std::make_unique<platform::ZlibInflater>();
                inflated_ = 0;
                erase(write_offset_, r.word(0));
                return true;
            case 0x11: {  // FLASH_DEFL_DATA
                uint32_t len = r.word(0);
                Bytes block(r.body.begin() + 16, r.body.begin() + 16 + len);
                if (checksum(block) != (r.chk & 0xFF)) return false;
                Bytes out;
                inflater_->feed(block, out);
                // A compressed block can inflate to any length, so its place follows from the
                // bytes inflated so far and not from its sequence number.
                store(write_offset_ + inflated_, out);
                inflated_ += static_cast<uint32_t>(out.size());
                advance();
                return true;
            }
            // The end commands have nothing to flush, as each block was stored when it arrived.
            case 0x04:
            case 0x12:
                return true;
            case 0x13: {  // SPI_FLASH_MD5
                auto digest = platform::md5(flash_at(r.word(0), r.word(1)));
                // The stub sends the digest as 16 raw bytes, the ROM as 32 hex characters.
                if (stub_) {
                    data.assign(digest.begin(), digest.end());
                } else {
                    std::string hex = platform::to_hex(digest);
                    data.assign(hex.begin(), hex.end());
                }
                return true;
            }
            case 0xD0:
                // The erase commands exist only in the stub; a ROM answers them with a failure.
                if (!stub_) return false;
                std::fill(flash.begin(), flash.end(), 0xFF);
                return true;
            case 0xD1:
                if (!stub_) return false;
                erase(r.word(0), r.word(1));
                return true;
            case 0x0A:  // READ_REG
                value = registers.count(r.word(0)) ? registers[r.word(0)] : 0;
                return true;
            case 0x09:  // WRITE_REG
            case 0x0B:
            case 0x0D:
                return true;
            default:
                return false;
        }
    }

    // Programming can only clear bits, as on NOR flash: 0xF0 written over 0x0F leaves 0x00, so a
    // missing erase shows up as wrong data. Bytes past the end of the flash are dropped.
    void store(uint32_t address, const Bytes& bytes) {
        for (size_t i = 0; i < bytes.size() && address + i < flash.size(); ++i) flash[address + i] &= bytes[i];
        if (spoil_address && *spoil_address < flash.size()) flash[*spoil_address] ^= 0x01;
    }
    void erase(uint32_t address, uint32_t size) {
        // The sum is formed in size_t so that, where that is 64 bits wide, a range ending above 4
        // GB does not wrap to a low address.
        for (size_t i = address; i < size_t{address} + size && i < flash.size(); ++i) flash[i] = 0xFF;
    }
    void advance() {
        if (clock_) clock_->advance(seconds_per_block);
    }
    // XOR over the data from a start of 0xEF: the bytes 01 02 give 0xEC, and no data gives 0xEF.
    static uint8_t checksum(const Bytes& data) {
        uint8_t c = 0xEF;
        for (uint8_t b : data) c ^= b;
        return c;
    }

    void reply(platform::testing::FakeSerialPort& p, uint8_t op, uint32_t value, const Bytes& data, bool ok) {
        Bytes packet{0x01, op, 0, 0};
        for (int i = 0; i < 4; ++i) packet.push_back(static_cast<uint8_t>(value >> (8 * i)));
        packet.insert(packet.end(), data.begin(), data.end());
        Bytes status(status_bytes, 0);
        if (!ok) status[0] = 1, status[1] = 0x05;
        packet.insert(packet.end(), status.begin(), status.end());
        // The length counts data and status but not the 8-byte header: an MD5 answer has 16 + 2 =
        // 18 from a stub and 32 + 4 = 36 from an ESP32-class ROM.
        uint16_t len = static_cast<uint16_t>(packet.size() - 8);
        packet[2] = len & 0xFF;
        packet[3] = len >> 8;

        // Escaping comes last because the length field counts unescaped bytes.
        Bytes framed{0xC0};
        for (uint8_t c : packet) {
            if (c == 0xC0) {
                framed.insert(framed.end(), {0xDB, 0xDC});
            } else if (c == 0xDB) {
                framed.insert(framed.end(), {0xDB, 0xDD});
            } else {
                framed.push_back(c);
            }
        }
        framed.push_back(0xC0);
        p.feed(framed);
    }

    bool stub_;
    // May be null, in which case `seconds_per_block` has no effect.
    platform::FakeClock* clock_;
    bool in_frame_ = false;
    bool escape_ = false;
    Bytes frame_;
    uint32_t write_offset_ = 0;
    uint32_t block_size_ = 0x400;
    // Empty until the first FLASH_DEFL_BEGIN, which must therefore come before any compressed
    // data.
    std::unique_ptr<platform::ZlibInflater> inflater_;
    uint32_t inflated_ = 0;
};

}  // namespace flashtest
