// The stub core on a RAM-backed fake chip: flash with NOR semantics, registers, RAM and a
// UART whose output the test reads back as frames.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "slip_codec.hpp"
#include "stub_core.h"

namespace stubtest {

class FakeChip {
public:
    explicit FakeChip(uint32_t flash_size = 0x400000, uint32_t max_block = 0)
        : flash(flash_size, 0xFF), state_(stub_state_size() / 8 + 1) {
        hw_.ctx = this;
        hw_.uart_write = [](void* c, const uint8_t* d, uint32_t n) { self(c).uart_write(d, n); };
        hw_.uart_getc = [](void*) { return -1; };
        hw_.uart_set_baud = [](void* c, uint32_t baud, uint32_t old) {
            self(c).events.push_back("baud " + std::to_string(baud) + " from " + std::to_string(old) +
                                     " after " + std::to_string(self(c).wire.size()) + " bytes");
        };
        hw_.flash_read = [](void* c, uint32_t a, uint8_t* b, uint32_t n) { return self(c).read(a, b, n); };
        hw_.flash_write = [](void* c, uint32_t a, const uint8_t* b, uint32_t n) {
            return self(c).write(a, b, n);
        };
        hw_.flash_erase_sector = [](void* c, uint32_t a) { return self(c).erase(a, 0x1000, "sector"); };
        hw_.flash_erase_block = [](void* c, uint32_t a) { return self(c).erase(a, 0x10000, "block"); };
        hw_.flash_erase_chip = [](void* c) { return self(c).erase(0, self(c).flash.size(), "chip"); };
        hw_.flash_set_params = [](void* c, uint32_t total, uint32_t, uint32_t, uint32_t, uint32_t) {
            self(c).events.push_back("params " + std::to_string(total));
        };
        hw_.spi_attach = [](void* c, uint32_t cfg) { self(c).events.push_back("attach " + std::to_string(cfg)); };
        hw_.reg_read = [](void* c, uint32_t a) { return self(c).regs[a]; };
        hw_.reg_write = [](void* c, uint32_t a, uint32_t v) { self(c).regs[a] = v; };
        hw_.mem_write = [](void* c, uint32_t a, const uint8_t* d, uint32_t n) {
            for (uint32_t i = 0; i < n; i++) self(c).ram[a + i] = d[i];
            return 0;
        };
        hw_.mem_run = [](void* c, uint32_t entry) { self(c).events.push_back("run " + std::to_string(entry)); };
        hw_.delay_us = [](void* c, uint32_t us) { self(c).events.push_back("delay " + std::to_string(us)); };
        hw_.max_block = max_block;
        stub_ = stub_init(state_.data(), &hw_);
    }

    // Sends one request (or raw bytes) and returns the frames written in answer.
    std::vector<Bytes> send_raw(const Bytes& bytes, size_t piece = 0) {
        frames_.clear();
        if (piece == 0) piece = bytes.size();
        for (size_t i = 0; i < bytes.size(); i += piece) {
            stub_rx(stub_, bytes.data() + i, static_cast<uint32_t>(std::min(piece, bytes.size() - i)));
            if (run_steps) while (stub_step(stub_)) steps++;  // the chip works while the line is idle
        }
        return frames_;
    }
    std::vector<Bytes> send(uint8_t op, const Bytes& body, uint32_t chk = 0, size_t piece = 0) {
        return send_raw(slip_encode(request(op, body, chk)), piece);
    }
    // Sends a request that must be answered by exactly one response.
    Response command(uint8_t op, const Bytes& body, uint32_t chk = 0, size_t piece = 0) {
        auto frames = send(op, body, chk, piece);
        if (frames.size() != 1) throw std::runtime_error("expected one frame, got " + std::to_string(frames.size()));
        auto r = parse_response(frames[0]);
        if (!r || r->op != op) throw std::runtime_error("bad response");
        return *r;
    }
    Response data_command(uint8_t op, const Bytes& data, uint32_t seq, size_t piece = 0) {
        return command(op, data_block(data, seq), checksum(data), piece);
    }
    void greet() { stub_greet(stub_); }
    // Offers the encrypting write: it stores each byte XOR 0xA5 (a stand-in for the chip's
    // cipher) and records its calls as "encrypted ADDR LEN".
    void offer_encryption() {
        hw_.flash_write_encrypted = [](void* c, uint32_t a, const uint8_t* b, uint32_t n) {
            self(c).events.push_back("encrypted " + std::to_string(a) + " " + std::to_string(n));
            std::vector<uint8_t> cipher(b, b + n);
            for (uint8_t& x : cipher) x ^= 0xA5;
            return self(c).write(a, cipher.data(), n);
        };
    }
    // The status length of the chip's ROM, for refusals made in the ROM's manner.
    void set_rom_status_len(uint32_t n) { hw_.rom_status_len = n; }
    int step() { return stub_step(stub_); }

    std::vector<uint8_t> flash;
    std::map<uint32_t, uint32_t> regs;
    std::map<uint32_t, uint8_t> ram;
    std::vector<std::string> events;
    Bytes wire;              // every byte the stub wrote
    int bad_writes = 0;      // data bytes written over bits that were not erased
    int bad_alignment = 0;   // calls that broke the alignment promise
    bool fail_flash = false;
    int fail_write_at = -1;  // a flash write covering this address fails
    bool run_steps = true;   // false: the host sends without pause, the work waits for the next request
    int steps = 0;
    int writes = 0;          // flash write calls

private:
    static FakeChip& self(void* c) { return *static_cast<FakeChip*>(c); }

    void uart_write(const uint8_t* d, uint32_t n) {
        wire.insert(wire.end(), d, d + n);
        for (auto& f : decoder_.feed(d, n)) frames_.push_back(f);
    }
    bool aligned(uint32_t a, const void* p, uint32_t n) {
        bool ok = (a % 4 == 0) && (reinterpret_cast<uintptr_t>(p) % 4 == 0) && (n % 4 == 0) && n <= STUB_IO_SIZE;
        if (!ok) bad_alignment++;
        return ok;
    }
    int read(uint32_t a, uint8_t* b, uint32_t n) {
        if (fail_flash || !aligned(a, b, n) || a + n > flash.size()) return 1;
        std::copy(flash.begin() + a, flash.begin() + a + n, b);
        return 0;
    }
    int write(uint32_t a, const uint8_t* b, uint32_t n) {
        if (fail_flash || !aligned(a, b, n) || a + n > flash.size()) return 1;
        if (fail_write_at >= 0 && a <= uint32_t(fail_write_at) && uint32_t(fail_write_at) < a + n) return 1;
        writes++;
        for (uint32_t i = 0; i < n; i++) {
            if (b[i] != 0xFF && (flash[a + i] & b[i]) != b[i]) bad_writes++;
            flash[a + i] &= b[i];
        }
        return 0;
    }
    int erase(uint32_t a, size_t n, const char* what) {
        if (fail_flash || a % n != 0 || a + n > flash.size()) return 1;
        std::fill(flash.begin() + a, flash.begin() + a + n, 0xFF);
        events.push_back(std::string("erase ") + what + " " + std::to_string(a));
        return 0;
    }

    stub_hw hw_{};
    std::vector<uint64_t> state_;
    stub_state* stub_ = nullptr;
    SlipDecoder decoder_;
    std::vector<Bytes> frames_;
};

}  // namespace stubtest
