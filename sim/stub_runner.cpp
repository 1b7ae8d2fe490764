#include "sim/stub_runner.hpp"

#include "sim/virtual_board.hpp"

#ifdef VARNIX_SIM_HAVE_STUB_CORE
#include <algorithm>
#include <vector>

#include "brennix/stubs/core/stub_core.h"

namespace sim {

bool stub_core_available() { return true; }

struct StubRunner::Impl {
    VirtualBoard& board;
    std::vector<RamSegment> resident;
    std::vector<RamSegment> loaded;  // RAM downloads since the stub started, for the jump
    stub_hw hw{};
    std::vector<uint64_t> memory;  // the stub's state, 8-byte aligned
    stub_state* state = nullptr;

    Impl(VirtualBoard& b, std::vector<RamSegment> r) : board(b), resident(std::move(r)) {}
    static Impl& self(void* ctx) { return *static_cast<Impl*>(ctx); }
    static VirtualBoard& of(void* ctx) { return self(ctx).board; }

    static void uart_write(void* ctx, const uint8_t* data, uint32_t len) {
        of(ctx).send_uart(std::span<const uint8_t>(data, len));
    }
    static int uart_getc(void*) { return -1; }
    static void uart_set_baud(void* ctx, uint32_t baud, uint32_t) { of(ctx).set_uart_baud(baud); }
    static int flash_read(void* ctx, uint32_t addr, uint8_t* buf, uint32_t len) {
        FlashChip& f = of(ctx).flash();
        if (!f.contains(addr, len)) return 1;
        Bytes data = f.read(addr, len);
        std::copy(data.begin(), data.end(), buf);
        return 0;
    }
    static int flash_write(void* ctx, uint32_t addr, const uint8_t* buf, uint32_t len) {
        FlashChip& f = of(ctx).flash();
        if (!f.contains(addr, len)) return 1;
        f.program(addr, std::span<const uint8_t>(buf, len));
        return 0;
    }
    static int flash_erase_sector(void* ctx, uint32_t addr) {
        FlashChip& f = of(ctx).flash();
        if (addr % FlashChip::SECTOR_SIZE || !f.contains(addr, FlashChip::SECTOR_SIZE)) return 1;
        f.erase_sectors(addr / FlashChip::SECTOR_SIZE, 1);
        return 0;
    }
    static int flash_erase_block(void* ctx, uint32_t addr) {
        FlashChip& f = of(ctx).flash();
        if (addr % FlashChip::BLOCK_SIZE || !f.contains(addr, FlashChip::BLOCK_SIZE)) return 1;
        f.erase_sectors(addr / FlashChip::SECTOR_SIZE, FlashChip::BLOCK_SIZE / FlashChip::SECTOR_SIZE);
        return 0;
    }
    static int flash_erase_chip(void* ctx) {
        of(ctx).flash().erase_chip();
        return 0;
    }
    static uint32_t reg_read(void* ctx, uint32_t addr) { return of(ctx).bus().read(addr); }
    static void reg_write(void* ctx, uint32_t addr, uint32_t value) { of(ctx).bus().write(addr, value); }
    static int mem_write(void* ctx, uint32_t addr, const uint8_t* data, uint32_t len) {
        for (const RamSegment& r : self(ctx).resident)
            if (addr < uint64_t{r.addr} + r.size && uint64_t{addr} + len > r.addr) return 1;
        of(ctx).bus().write_ram(addr, std::span<const uint8_t>(data, len));
        auto& loaded = self(ctx).loaded;
        if (!loaded.empty() && uint64_t{loaded.back().addr} + loaded.back().size == addr) {
            loaded.back().size += len;
        } else {
            loaded.push_back({addr, len});
        }
        return 0;
    }
    static int security_info(void* ctx, uint8_t out[12]) {
        Bytes info = of(ctx).security_info();
        std::copy(info.begin(), info.end(), out);
        return 0;
    }
    static void mem_run(void* ctx, uint32_t entry) { of(ctx).request_run(entry, self(ctx).loaded); }
    static void run_user_code(void* ctx) { of(ctx).request_app_boot(); }
};

StubRunner::StubRunner(VirtualBoard& board, std::vector<RamSegment> resident)
    : impl_(std::make_unique<Impl>(board, std::move(resident))) {
    stub_hw& hw = impl_->hw;
    hw.ctx = impl_.get();
    hw.uart_write = &Impl::uart_write;
    hw.uart_getc = &Impl::uart_getc;
    hw.uart_set_baud = &Impl::uart_set_baud;
    hw.flash_read = &Impl::flash_read;
    hw.flash_write = &Impl::flash_write;
    hw.flash_erase_sector = &Impl::flash_erase_sector;
    hw.flash_erase_block = &Impl::flash_erase_block;
    hw.flash_erase_chip = &Impl::flash_erase_chip;
    hw.flash_set_params = nullptr;
    hw.spi_attach = nullptr;
    hw.reg_read = &Impl::reg_read;
    hw.reg_write = &Impl::reg_write;
    hw.mem_write = &Impl::mem_write;
    hw.mem_run = &Impl::mem_run;
    hw.run_user_code = board.config().chip == Chip::ESP8266 ? &Impl::run_user_code : nullptr;
    hw.max_block = board.config().usb ? USB_MAX_BLOCK : MAX_BLOCK;
    hw.delay_us = nullptr;
    hw.security_info = board.traits().rom_security_info ? &Impl::security_info : nullptr;
    impl_->memory.assign((stub_state_size() + 7) / 8, 0);
    impl_->state = stub_init(impl_->memory.data(), &impl_->hw);
}

StubRunner::~StubRunner() = default;

void StubRunner::start() { stub_greet(impl_->state); }

void StubRunner::receive(std::span<const uint8_t> bytes) {
    stub_rx(impl_->state, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace sim

#else  // built without the stub core: uploaded stubs never start

namespace sim {

bool stub_core_available() { return false; }

struct StubRunner::Impl {};
StubRunner::StubRunner(VirtualBoard&, std::vector<RamSegment>) {}
StubRunner::~StubRunner() = default;
void StubRunner::start() {}
void StubRunner::receive(std::span<const uint8_t>) {}

}  // namespace sim

#endif
