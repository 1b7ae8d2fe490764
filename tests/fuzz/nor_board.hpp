// The stub core on a NOR flash model, reached through a serial port as the host sees it.
// Flash programming only clears bits; erasing sets a whole sector or block to 0xFF. Every
// promise the core makes to its hardware layer (alignment, sizes, ranges) is checked, and
// a broken one aborts the run as a finding.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/clock.hpp"
#include "platform/serial.hpp"

extern "C" {
#include "stub_core.h"
}

namespace fuzz {

class NorBoard {
public:
    // A board of `flash_size` bytes as new (flash erased, the stub just started): one made on
    // the first call for each size and made new again on every later call, so that no input
    // pays for allocating (and faulting in) the flash and the stub's state, and no input sees
    // what an earlier one left. The reference is good until the next call for that size.
    static NorBoard& fresh(uint32_t flash_size) {
        static std::map<uint32_t, std::unique_ptr<NorBoard>> boards;
        std::unique_ptr<NorBoard>& board = boards[flash_size];
        if (!board) board = std::make_unique<NorBoard>(flash_size);
        else board->renew();
        return *board;
    }

    explicit NorBoard(uint32_t flash_size) : flash(flash_size, 0xFF), state_(stub_state_size() / 8 + 1) {
        hw_.ctx = this;
        hw_.uart_write = [](void* c, const uint8_t* d, uint32_t n) { self(c).out.insert(self(c).out.end(), d, d + n); };
        hw_.uart_getc = [](void*) { return -1; };
        hw_.uart_set_baud = [](void*, uint32_t, uint32_t) {};
        hw_.flash_read = [](void* c, uint32_t a, uint8_t* b, uint32_t n) {
            auto& f = self(c).flash;
            if (!self(c).checked(a, b, n)) return 1;
            std::copy(f.begin() + a, f.begin() + a + n, b);
            return 0;
        };
        hw_.flash_write = [](void* c, uint32_t a, const uint8_t* b, uint32_t n) {
            auto& f = self(c).flash;
            if (!self(c).checked(a, b, n)) return 1;
            for (uint32_t i = 0; i < n; i++) f[a + i] &= b[i];
            return 0;
        };
        hw_.flash_erase_sector = [](void* c, uint32_t a) { return self(c).erase(a, 0x1000); };
        hw_.flash_erase_block = [](void* c, uint32_t a) { return self(c).erase(a, 0x10000); };
        hw_.flash_erase_chip = [](void* c) { return self(c).erase(0, static_cast<uint32_t>(self(c).flash.size())); };
        hw_.reg_read = [](void*, uint32_t) { return 0u; };
        hw_.reg_write = [](void*, uint32_t, uint32_t) {};
        hw_.max_block = 0;
        stub_ = stub_init(state_.data(), &hw_);
    }
    NorBoard(const NorBoard&) = delete;
    NorBoard& operator=(const NorBoard&) = delete;

    // As just made: the flash erased, nothing sent, the stub's state cleared and started.
    void renew() {
        std::fill(flash.begin(), flash.end(), 0xFF);
        out.clear();
        std::fill(state_.begin(), state_.end(), 0);
        stub_ = stub_init(state_.data(), &hw_);
    }

    void greet() { stub_greet(stub_); }
    void receive(std::span<const uint8_t> bytes) { stub_rx(stub_, bytes.data(), static_cast<uint32_t>(bytes.size())); }

    std::vector<uint8_t> flash;
    std::deque<uint8_t> out;  // what the stub sent, not yet read by the host

private:
    static NorBoard& self(void* c) { return *static_cast<NorBoard*>(c); }
    // Broken promises abort; a range beyond this chip (the host may announce a larger
    // flash) fails as the chip's own routine would.
    bool checked(uint32_t a, const void* p, uint32_t n) {
        bool aligned = a % 4 == 0 && reinterpret_cast<uintptr_t>(p) % 4 == 0 && n % 4 == 0 && n <= STUB_IO_SIZE;
        if (!aligned) std::abort();
        return a <= flash.size() && n <= flash.size() - a;
    }
    int erase(uint32_t a, uint32_t n) {
        if (a % n != 0) std::abort();
        if (a > flash.size() || n > flash.size() - a) return 1;
        std::fill(flash.begin() + a, flash.begin() + a + n, 0xFF);
        return 0;
    }

    stub_hw hw_{};
    std::vector<uint64_t> state_;
    stub_state* stub_ = nullptr;
};

// The host's port to a NorBoard: writes reach the stub at once; reads take its answers in
// chunks of at most `chunk` bytes and time out on the fake clock when nothing is waiting.
class NorBoardPort : public platform::SerialPort {
public:
    NorBoardPort(NorBoard& board, platform::FakeClock& clock, size_t chunk) : board_(board), clock_(clock), chunk_(chunk) {}

    std::string name() const override { return "nor"; }
    platform::Bytes read(size_t size) override {
        size_t n = std::min({size, chunk_, board_.out.size()});
        platform::Bytes got(board_.out.begin(), board_.out.begin() + static_cast<long>(n));
        board_.out.erase(board_.out.begin(), board_.out.begin() + static_cast<long>(n));
        if (got.empty() && timeout()) clock_.advance(*timeout());
        return got;
    }
    size_t in_waiting() override { return std::min(chunk_, board_.out.size()); }
    void write(std::span<const uint8_t> data) override { board_.receive(data); }
    unsigned baudrate() const override { return baud_; }
    void set_baudrate(unsigned baud) override { baud_ = baud; }
    void reset_input_buffer() override { board_.out.clear(); }
    void reset_output_buffer() override {}
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    bool dtr() const override { return false; }
    bool rts() const override { return false; }
    void close() override {}
    bool is_open() const override { return true; }

private:
    NorBoard& board_;
    platform::FakeClock& clock_;
    size_t chunk_;
    unsigned baud_ = 115200;
};

}  // namespace fuzz
