#include "sim/stub_runner.hpp"

#include "sim/virtual_board.hpp"

#ifdef VARNIX_SIM_HAVE_STUB_CORE
#include <algorithm>
#include <vector>

#include "brennix/stubs/core/stub_core.h"
#include "brennix/stubs/stub_images.hpp"

namespace sim {

bool stub_core_available() { return true; }

struct StubRunner::Impl {
    VirtualBoard& board;
    std::vector<RamSegment> resident;
    std::vector<RamSegment> loaded;  // RAM downloads since the stub started, for the jump
    stub_hw hw{};
    std::vector<uint64_t> memory;  // the stub's state, 8-byte aligned
    stub_state* state = nullptr;
    bool unlocked = false;  // the flash's protect bits cleared, as the chip stubs do once

    Impl(VirtualBoard& b, std::vector<RamSegment> r) : board(b), resident(std::move(r)) {}
    static Impl& self(void* ctx) { return *static_cast<Impl*>(ctx); }
    static VirtualBoard& of(void* ctx) { return self(ctx).board; }

    static void uart_write(void* ctx, const uint8_t* data, uint32_t len) {
        of(ctx).send_uart(std::span<const uint8_t>(data, len));
    }
    static int uart_getc(void*) { return -1; }
    // Flash calls block the chip until the flash is done with them.
    static void wait_flash(void* ctx, double duration) {
        VirtualBoard& b = of(ctx);
        b.board_time() = b.flash().occupy(b.board_time(), duration);
    }
    static void uart_set_baud(void* ctx, uint32_t baud, uint32_t) { of(ctx).set_uart_baud(baud); }
    // Flash through the ROM's routines: over pins that do not reach the flash a read returns
    // the idle bus and everything that waits for the flash times out (a nonzero result).
    // The ROM's routines wait for a page program started earlier.
    static void wait_idle(void* ctx) {
        VirtualBoard& b = of(ctx);
        if (b.flash().busy()) b.board_time() = b.flash().busy_until();
    }
    // As the chip stubs before their first erase or write: write enable, then status 0.
    static void unlock(void* ctx) {
        Impl& impl = self(ctx);
        if (impl.unlocked || !impl.board.flash_reachable()) return;
        wait_idle(ctx);
        const uint8_t zero = 0;
        impl.board.flash().spi_command(SPIFLASH_WREN, {}, 0);
        impl.board.flash().spi_command(SPIFLASH_WRSR, std::span<const uint8_t>(&zero, 1), 0);
        impl.unlocked = true;
    }
    static int flash_read(void* ctx, uint32_t addr, uint8_t* buf, uint32_t len) {
        FlashChip& f = of(ctx).flash();
        if (!f.contains(addr, len)) return 1;
        wait_idle(ctx);
        Bytes data = of(ctx).flash_reachable() ? f.read(addr, len) : Bytes(len, 0xFF);
        std::copy(data.begin(), data.end(), buf);
        return 0;
    }
    static int flash_write(void* ctx, uint32_t addr, const uint8_t* buf, uint32_t len) {
        unlock(ctx);
        FlashChip& f = of(ctx).flash();
        if (!f.contains(addr, len) || !of(ctx).flash_reachable()) return 1;
        f.program(addr, std::span<const uint8_t>(buf, len));
        wait_flash(ctx, f.program_time(len));
        return 0;
    }
    // The ROM's encrypting write, bracketed by its enable and disable as the chip stubs call it.
    static int flash_write_encrypted(void* ctx, uint32_t addr, const uint8_t* buf, uint32_t len) {
        unlock(ctx);
        VirtualBoard& b = of(ctx);
        if (!b.flash().contains(addr, len) || !b.flash_reachable()) return 1;
        wait_idle(ctx);
        if (!b.write_encrypted(addr, std::span<const uint8_t>(buf, len))) return 1;
        wait_flash(ctx, b.flash().program_time(len));
        return 0;
    }
    // A page program through the controller's command bits: write enable, then the program,
    // which the flash carries out while the stub goes on. Over pins that do not reach the
    // flash the commands go to nothing and the flash never reports idle.
    static int flash_program_start(void* ctx, uint32_t addr, const uint8_t* buf, uint32_t len) {
        VirtualBoard& b = of(ctx);
        FlashChip& f = b.flash();
        if (!f.contains(addr, len)) return 1;
        if (!b.flash_reachable()) return 0;
        f.spi_command(SPIFLASH_WREN, {}, 0);
        f.page_program(addr, std::span<const uint8_t>(buf, len));
        return 0;
    }
    static int flash_busy(void* ctx, int wait) {
        VirtualBoard& b = of(ctx);
        if (!b.flash_reachable()) return 1;
        if (!b.flash().busy()) return 0;
        if (!wait) return 1;
        wait_idle(ctx);
        return 0;
    }
    static int flash_erase_sector(void* ctx, uint32_t addr) {
        unlock(ctx);
        FlashChip& f = of(ctx).flash();
        if (addr % FlashChip::SECTOR_SIZE || !f.contains(addr, FlashChip::SECTOR_SIZE)) return 1;
        if (!of(ctx).flash_reachable()) return 1;
        f.erase_sectors(addr / FlashChip::SECTOR_SIZE, 1);
        wait_flash(ctx, f.erase_time(FlashChip::SECTOR_SIZE));
        return 0;
    }
    static int flash_erase_block(void* ctx, uint32_t addr) {
        unlock(ctx);
        FlashChip& f = of(ctx).flash();
        if (addr % FlashChip::BLOCK_SIZE || !f.contains(addr, FlashChip::BLOCK_SIZE)) return 1;
        if (!of(ctx).flash_reachable()) return 1;
        f.erase_sectors(addr / FlashChip::SECTOR_SIZE, FlashChip::BLOCK_SIZE / FlashChip::SECTOR_SIZE);
        wait_flash(ctx, f.erase_time(FlashChip::BLOCK_SIZE));
        return 0;
    }
    static int flash_erase_chip(void* ctx) {
        unlock(ctx);
        if (!of(ctx).flash_reachable()) return 1;
        FlashChip& f = of(ctx).flash();
        f.erase_chip();
        wait_flash(ctx, f.erase_time(f.size()));
        return 0;
    }
    static void spi_attach(void* ctx, uint32_t pins) { of(ctx).attach_flash(pins); }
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
    static void mem_run(void* ctx, uint32_t entry) { of(ctx).request_run(entry, self(ctx).loaded); }
    // As the ESP8266 stub does it: the watchdog resets the chip.
    static void run_user_code(void* ctx) { of(ctx).request_watchdog_reset(); }
};

StubRunner::StubRunner(VirtualBoard& board, std::vector<RamSegment> resident)
    : impl_(std::make_unique<Impl>(board, std::move(resident))) {
    // As the chip stub: RAM downloads may not touch its data, state and stack either.
    try {
        const brennix::StubImage& image = brennix::stub_image(board.traits().stub_family);
        if (image.ram_end > image.data_start)
            impl_->resident.push_back({image.data_start, image.ram_end - image.data_start});
    } catch (const std::exception&) {
        // No image built in: only what was uploaded is known.
    }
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
    hw.flash_program_start = &Impl::flash_program_start;
    hw.flash_busy = &Impl::flash_busy;
    // As the chip stubs: the ROM's encrypting write where its address is known (not on the
    // ESP8266, which has no flash encryption, nor on the ESP32-S3 beta 2).
    const Chip family = board.config().chip;
    const bool encrypts = family == Chip::ESP32 || family == Chip::ESP32S2 || family == Chip::ESP32C3;
    hw.flash_write_encrypted = encrypts ? &Impl::flash_write_encrypted : nullptr;
    hw.flash_set_params = nullptr;
    hw.spi_attach = &Impl::spi_attach;
    hw.reg_read = &Impl::reg_read;
    hw.reg_write = &Impl::reg_write;
    hw.mem_write = &Impl::mem_write;
    hw.mem_run = &Impl::mem_run;
    hw.run_user_code = board.config().chip == Chip::ESP8266 ? &Impl::run_user_code : nullptr;
    hw.max_block = board.config().usb ? USB_MAX_BLOCK : MAX_BLOCK;
    hw.delay_us = nullptr;
    // As the chip stubs: none of them answers the security-info command yet; each refuses it
    // as its family's ROM refuses a command it lacks, whatever that ROM does with this one.
    hw.security_info = nullptr;
    hw.rom_status_len = board.traits().rom_status_len;
    // As the chip stub starts: the flash attached with the eFuse's pin word where the family's
    // stub asks the ROM for it (not the ESP8266 with its fixed pins, nor the ESP32-S3 beta 2
    // whose ROM routine for it is unknown).
    Chip chip = board.config().chip;
    bool reads_efuse_pins = chip == Chip::ESP32 || chip == Chip::ESP32S2 || chip == Chip::ESP32C3;
    board.attach_flash(reads_efuse_pins ? board.config().flash_pins : 0);
    impl_->memory.assign((stub_state_size() + 7) / 8, 0);
    impl_->state = stub_init(impl_->memory.data(), &impl_->hw);
}

StubRunner::~StubRunner() = default;

void StubRunner::start() { stub_greet(impl_->state); }

void StubRunner::receive(std::span<const uint8_t> bytes) {
    stub_rx(impl_->state, bytes.data(), static_cast<uint32_t>(bytes.size()));
    stub_settle(impl_->state);  // nothing can arrive during an erase on an instant line
}

// The chip's main loop (stub_run) in board time: take a received byte if one is there,
// else do a step of flash work, else wait for the next byte. The loop stops where its
// next read depends on bytes the host has not written yet.
void StubRunner::run(double now) {
    VirtualBoard& board = impl_->board;
    UartReceiver& rx = board.uart_rx();
    double& t = board.board_time();
    for (;;) {
        if (board.run_requested() || board.state() != VirtualBoard::State::Stub) return;
        // Anything the host writes from now on arrives after `now` and after what is on the line.
        if (t > std::max(now, rx.line().free_at())) return;
        std::optional<uint8_t> b = rx.read(t, board.baud());
        if (b) {
            stub_rx(impl_->state, &*b, 1);
            continue;
        }
        int stepped = stub_step(impl_->state);
        if (stepped == STUB_STEP_FLASH_BUSY) {
            // Until a byte arrives or the flash is done.
            double next = rx.next_byte_at();
            if (board.flash().busy()) next = std::min(next, board.flash().busy_until());
            if (next == END_OF_TIME) return;
            t = std::max(t, next);
            continue;
        }
        if (stepped) continue;
        double next = rx.next_byte_at();
        if (next == END_OF_TIME) return;  // idle until the host writes
        t = std::max(t, next);
    }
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
void StubRunner::run(double) {}

}  // namespace sim

#endif
