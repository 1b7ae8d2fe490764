// The chip around the CPU models: the UART's FIFOs and divider, the watchdogs, and the
// ROM routines' terms, each shown by small programs uploaded through the ROM loader.
#include <gtest/gtest.h>

#include <string>

#include "sim/cpu/machine.hpp"
#include "sim/cpu/uart.hpp"
#include "sim/flash_cipher.hpp"
#include "test_host.hpp"

using namespace simtest;
using sim::cpu::Machine;
using sim::cpu::Uart;

namespace {

// --- A few RV32I encodings, enough for programs that call the ROM.
uint32_t lui(unsigned rd, uint32_t v) { return (v & 0xFFFFF000u) | rd << 7 | 0x37; }
uint32_t addi(unsigned rd, unsigned rs, int32_t imm) {
    return static_cast<uint32_t>(imm & 0xFFF) << 20 | rs << 15 | rd << 7 | 0x13;
}
uint32_t jalr(unsigned rd, unsigned rs) { return rs << 15 | rd << 7 | 0x67; }
uint32_t sw(unsigned rs2, unsigned base, int32_t off) {
    uint32_t o = static_cast<uint32_t>(off);
    return (o >> 5 & 0x7F) << 25 | rs2 << 20 | base << 15 | 2u << 12 | (o & 0x1F) << 7 | 0x23;
}
constexpr uint32_t SPIN = 0x0000006F;  // j .
constexpr unsigned RA = 1, SP = 2, T0 = 5, A0 = 10;

struct Program {
    std::vector<uint32_t> code;
    void li(unsigned rd, uint32_t v) {
        uint32_t hi = (v + 0x800) & 0xFFFFF000u;
        code.push_back(lui(rd, hi));
        code.push_back(addi(rd, rd, static_cast<int32_t>(v - hi)));
    }
    void call(uint32_t routine, std::initializer_list<uint32_t> args) {
        unsigned r = A0;
        for (uint32_t a : args) li(r++, a);
        li(T0, routine);
        code.push_back(jalr(RA, T0));
    }
    void store(uint32_t addr, uint32_t value) {
        li(T0, addr);
        li(A0, value);
        code.push_back(sw(A0, T0, 0));
    }
    // Unlocks and stops the RTC and timer group watchdogs, and lets the super watchdog feed itself.
    void stop_watchdogs() {
        store(0x600080A8, 0x50D83AA1);
        store(0x60008090, 0);
        store(0x6001F064, 0x50D83AA1);
        store(0x6001F048, 0);
        store(0x6001F048, 1u << 22);
        store(0x600080B0, 0x8F1D312A);
        store(0x600080AC, 1u << 31);
    }
    Bytes bytes() const {
        Bytes b;
        for (uint32_t w : code)
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
        return b;
    }
};

constexpr uint32_t C3_CODE = 0x40380000, C3_DATA = 0x3FC90000, C3_RESULT = 0x3FC9F000;
constexpr uint32_t C3_ATTACH = 0x40000164, C3_CONFIG = 0x40000134, C3_READ = 0x40000130, C3_WRITE = 0x4000012c,
                   C3_ERASE_SECTOR = 0x40000128;

// Uploads `p` to the C3's instruction RAM and runs it.
std::string run_on_c3(TestHost& host, const Program& p) {
    host.connect();
    host.upload(C3_CODE, p.bytes());
    host.send(request(0x06, words({0, C3_CODE})));
    Bytes out = host.read_all();
    return std::string(out.begin(), out.end());
}

uint32_t ram_word(TestHost& host, uint32_t addr) {
    uint32_t v = 0;
    EXPECT_TRUE(host.board().machine()->load(addr, 4, v));
    return v;
}

}  // namespace

TEST(ChipUart, ReceiveFifoHoldsItsDepthAndLosesTheRest) {
    const auto& layout = sim::cpu::family_map(sim::Chip::ESP32C3).uart;
    // 40 MHz UART clock, divider for 115200, CPU at 40 MHz: a character every 3472 cycles.
    Uart uart(layout, 40000000, 40000000, 347 | 4u << 20);
    EXPECT_EQ(uart.baud(), 115190u);
    Bytes burst(200, 0x5A);
    uart.receive(burst, 0);
    EXPECT_EQ(uart.read(0x1C, 3471) & 0x3FF, 0u);  // the first byte is still on the wire
    EXPECT_EQ(uart.read(0x1C, 3473) & 0x3FF, 1u);
    EXPECT_EQ(uart.read(0x1C, 10'000'000) & 0x3FF, Uart::FIFO_DEPTH);
    EXPECT_TRUE(uart.overflowed());
    for (uint32_t i = 0; i < Uart::FIFO_DEPTH; ++i) EXPECT_EQ(uart.read(0, 10'000'000), 0x5Au);
    EXPECT_EQ(uart.read(0x1C, 10'000'000) & 0x3FF, 0u);  // the other 72 bytes are gone
}

TEST(ChipUart, DividerAppliesWhenTheChipTakesIt) {
    struct Case {
        sim::Chip chip;
        uint32_t clkdiv;
        bool needs_update;
    };
    for (Case c : {Case{sim::Chip::ESP32, 86 | 13u << 20, false}, Case{sim::Chip::ESP32C3, 86 | 13u << 20, true},
                   Case{sim::Chip::ESP8266, 113, false}}) {
        SCOPED_TRACE(sim::chip_traits(c.chip).url_name);
        const auto& layout = sim::cpu::family_map(c.chip).uart;
        uint32_t clock = sim::chip_traits(c.chip).uart_clock_hz;
        Uart uart(layout, 40000000, clock, clock / 115200);
        uart.write(0x14, c.clkdiv, 0);
        EXPECT_EQ(uart.take_baud_change(), !c.needs_update);
        if (c.needs_update) {
            uart.write(0x80, Uart::ID_REG_UPDATE | Uart::ID_HIGH_SPEED, 0);
            EXPECT_TRUE(uart.take_baud_change());
            EXPECT_EQ(uart.read(0x80, 0) & Uart::ID_REG_UPDATE, 0u);
        }
        EXPECT_NEAR(uart.baud(), 460800.0, 460800 * 0.01);
    }
}

TEST(ChipUart, TransmitFifoCountsDownAtTheLineRate) {
    const auto& layout = sim::cpu::family_map(sim::Chip::ESP32).uart;
    Uart uart(layout, 40000000, 40000000, 347 | 4u << 20);
    for (int i = 0; i < 130; ++i) uart.write(0, 'a' + i % 26, 0);
    uint32_t status = uart.read(0x1C, 0);
    EXPECT_EQ(status >> 16 & 0xFF, 128u);  // one byte in the shifter, the last did not fit
    EXPECT_NE(status >> 24 & 0xF, 0u);     // transmitter busy
    EXPECT_TRUE(uart.take_sent().empty());
    uart.advance(1'000'000'000);
    EXPECT_EQ(uart.take_sent().size(), 129u);
    EXPECT_TRUE(uart.quiet());
}

// The flash routines refuse what the mask ROM refuses, and fault where it would fault.
TEST(ChipRom, FlashReadTakesOnlyWhatTheRomTakes) {
    struct Case {
        const char* what;
        bool attach;
        uint32_t addr, buf, len;
        uint32_t result;  // or a crash when `crash` is set
        bool crash;
    };
    const Case cases[] = {
        {"aligned read", true, 0x1000, C3_DATA, 64, 0, false},
        {"flash not attached", false, 0x1000, C3_DATA, 64, 1, false},
        {"unaligned flash address", true, 0x1002, C3_DATA, 64, 1, false},
        {"unaligned buffer", true, 0x1000, C3_DATA + 2, 64, 1, false},
        {"length not in words", true, 0x1000, C3_DATA, 62, 1, false},
        {"beyond the configured size", true, 0x3FFFF0, C3_DATA, 64, 1, false},
        {"buffer in no memory", true, 0x1000, 0x50000000, 64, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHost host(sim::Chip::ESP32C3);
        Program p;
        p.stop_watchdogs();
        p.li(SP, C3_RESULT);
        if (c.attach) p.call(C3_ATTACH, {0, 0});
        p.call(C3_CONFIG, {0, 0x3FFFF8, 0x10000, 0x1000, 0x100, 0xFFFF});
        p.call(C3_READ, {c.addr, c.buf, c.len});
        p.li(T0, C3_RESULT);
        p.code.push_back(sw(A0, T0, 0));
        p.code.push_back(SPIN);
        std::string out = run_on_c3(host, p);
        if (c.crash) {
            EXPECT_NE(out.find("Store access fault"), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(out.find("Guru"), std::string::npos) << out;
        EXPECT_EQ(ram_word(host, C3_RESULT), c.result);
    }
}

TEST(ChipRom, FlashWriteStoresWhatTheBufferHolds) {
    TestHost host(sim::Chip::ESP32C3);
    Program p;
    p.stop_watchdogs();
    p.li(SP, C3_RESULT);
    p.li(T0, 0x12345678);
    p.li(A0 + 5, C3_DATA);
    p.code.push_back(sw(T0, A0 + 5, 0));
    p.call(C3_ATTACH, {0, 0});
    p.call(C3_CONFIG, {0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF});
    p.call(C3_ERASE_SECTOR, {2});
    p.call(C3_WRITE, {0x2000, C3_DATA, 4});
    p.li(T0, C3_RESULT);
    p.code.push_back(sw(A0, T0, 0));
    p.code.push_back(SPIN);
    run_on_c3(host, p);
    EXPECT_EQ(ram_word(host, C3_RESULT), 0u);
    EXPECT_EQ(host.board().flash().read(0x2000, 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
}

// The encrypting write stores ciphertext, and only between its enable and disable, from whole
// 32-byte units; it leaves the ciphertext in the buffer. The unlock routine clears the flash's
// protect bits, without which the write would leave the flash as it was.
TEST(ChipRom, EncryptingWriteOnlyBetweenEnableAndDisable) {
    constexpr uint32_t ENCRYPTED = 0x40000110, ENABLE = 0x40000118, DISABLE = 0x4000011c, UNLOCK = 0x40000140;
    struct Case {
        const char* what;
        bool enable, unlock;
        uint32_t addr, len;
        uint32_t result;
    };
    const Case cases[] = {
        {"enabled", true, true, 0x2000, 32, 0},
        {"not enabled", false, true, 0x2000, 32, 1},
        {"address within a unit", true, true, 0x2010, 32, 1},
        {"length not whole units", true, true, 0x2000, 16, 1},
        {"protect bits left set", true, false, 0x2000, 32, 0},
    };
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32C3;
    config.flash_crypt_key = sim::FlashKey{};
    config.flash_crypt_key->fill(0x5A);
    config.flash_protect = 0x1C;
    Bytes plain(32);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHost host(config);
        Program p;
        p.stop_watchdogs();
        p.li(SP, C3_RESULT);
        for (uint32_t i = 0; i < 32; i += 4) {
            p.store(C3_DATA + i, static_cast<uint32_t>(plain[i]) | plain[i + 1] << 8 | plain[i + 2] << 16 |
                                     static_cast<uint32_t>(plain[i + 3]) << 24);
        }
        p.call(C3_ATTACH, {0, 0});
        p.call(C3_CONFIG, {0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF});
        if (c.unlock) p.call(UNLOCK, {});
        p.call(C3_ERASE_SECTOR, {2});
        if (c.enable) p.call(ENABLE, {});
        p.call(ENCRYPTED, {c.addr, C3_DATA, c.len});
        p.li(T0, C3_RESULT);
        p.code.push_back(sw(A0, T0, 0));
        p.call(DISABLE, {});
        p.code.push_back(SPIN);
        std::string out = run_on_c3(host, p);
        EXPECT_EQ(out.find("Guru"), std::string::npos) << out;
        EXPECT_EQ(ram_word(host, C3_RESULT), c.result);
        const Bytes cipher = sim::flash_encrypt(*config.flash_crypt_key, 0x2000, plain);
        const Bytes stored = host.board().flash().read(0x2000, 32);
        if (c.result == 0 && c.unlock) {
            EXPECT_EQ(stored, cipher);
            EXPECT_EQ(ram_word(host, C3_DATA), static_cast<uint32_t>(cipher[0]) | cipher[1] << 8 | cipher[2] << 16 |
                                                   static_cast<uint32_t>(cipher[3]) << 24);
        } else {
            EXPECT_EQ(stored, Bytes(32, 0xFF));  // nothing written (the old, erased or guarded, bytes)
        }
    }
}

// A windowed ROM routine must be reached with a call that rotates the window.
TEST(ChipRom, WindowedRoutineNeedsAWindowedCall) {
    for (uint8_t callx : {0xC0, 0xD0}) {  // CALLX0 a2, CALLX4 a2
        SCOPED_TRACE(callx == 0xC0 ? "callx0" : "callx4");
        TestHost host(sim::Chip::ESP32);
        host.connect();
        // Literal: the attach routine; then l32r a2, literal; callx a2; j .
        Bytes code{0x6c, 0x2a, 0x06, 0x40, 0x21, 0xFF, 0xFF, callx, 0x02, 0x00, 0x06, 0xFF, 0xFF, 0x00};
        host.upload(0x40090000, code);
        host.send(request(0x06, words({0, 0x40090004})));
        Bytes out = host.read_all();
        bool crashed = std::string(out.begin(), out.end()).find("Register window error") != std::string::npos;
        EXPECT_EQ(crashed, callx == 0xC0);
    }
}

// Programs that stop the watchdogs as the chip requires keep running; others are reset.
TEST(ChipWatchdogs, AnUnstoppedWatchdogResetsTheChip) {
    struct Store {
        uint32_t addr, value;
    };
    constexpr uint32_t KEY = 0x50D83AA1, SWD_KEY = 0x8F1D312A;
    const std::vector<Store> all_off = {
        {0x600080A8, KEY}, {0x60008090, 0}, {0x6001F064, KEY}, {0x6001F048, 0}, {0x6001F048, 1u << 22},
        {0x600080B0, SWD_KEY}, {0x600080AC, 1u << 31}};
    struct Case {
        const char* what;
        std::vector<Store> stores;
        bool reset;
    };
    std::vector<Store> no_unlock = all_off;
    no_unlock.erase(no_unlock.begin());  // the RTC watchdog's key is missing
    std::vector<Store> no_update = all_off;
    no_update.erase(no_update.begin() + 4);  // timer group 0's change is never applied
    std::vector<Store> no_super = all_off;
    no_super.resize(5);
    const Case cases[] = {
        {"all stopped", all_off, false},
        {"RTC watchdog still locked", no_unlock, true},
        {"timer group change not applied", no_update, true},
        {"super watchdog left running", no_super, true},
        {"nothing stopped", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHost host(sim::Chip::ESP32C3);
        Program p;
        for (const Store& s : c.stores) p.store(s.addr, s.value);
        p.code.push_back(SPIN);
        run_on_c3(host, p);
        int boots = host.board().rom_boots() + host.board().app_boots();
        EXPECT_EQ(boots, c.reset ? 2 : 1);
    }
}

// Loads and stores of uploaded code into the RAM the ROM keeps for its buffers, stacks and
// data (also through an instruction-bus alias) stop the chip; the words beside each area
// are the program's to use. A tiny program stores one word and spins.
TEST(ChipMemory, StoreIntoTheRomsOwnRamPanics) {
    using sim::Chip;
    struct Case {
        Chip chip;
        uint32_t addr;
        bool panics;
    };
    const Case cases[] = {
        {Chip::ESP8266, 0x3FFFC000, true},      {Chip::ESP8266, 0x3FFFFFFC, true},
        {Chip::ESP8266, 0x3FFFBFFC, false},     {Chip::ESP32, 0x3FFAE000, true},
        {Chip::ESP32, 0x3FFAFFFC, true},        {Chip::ESP32, 0x3FFB0000, false},
        {Chip::ESP32, 0x3FFE0000, true},        {Chip::ESP32, 0x3FFE7FFC, true},
        {Chip::ESP32, 0x400B8000, true},        {Chip::ESP32, 0x3FFDFFFC, false},
        {Chip::ESP32, 0x3FFE8000, false},       {Chip::ESP32S2, 0x3FFEAB00, true},
        {Chip::ESP32S2, 0x3FFFFFFC, true},      {Chip::ESP32S2, 0x3FFB0000, true},
        {Chip::ESP32S2, 0x3FFEAAFC, false},     {Chip::ESP32S2, 0x3FFB8000, false},
        {Chip::ESP32S3BETA2, 0x3FCD7E00, true}, {Chip::ESP32S3BETA2, 0x403C7E00, true},
        {Chip::ESP32S3BETA2, 0x3FCD7DFC, false}, {Chip::ESP32C3, 0x3FCCAE00, true},
        {Chip::ESP32C3, 0x3FCDFFFC, true},      {Chip::ESP32C3, 0x403CAE00, true},
        {Chip::ESP32C3, 0x3FCCADFC, false},
    };
    constexpr uint32_t VALUE = 0x5A;
    for (const Case& c : cases) {
        char where[64];
        std::snprintf(where, sizeof where, "%s 0x%08x", std::string(sim::chip_traits(c.chip).url_name).c_str(), c.addr);
        SCOPED_TRACE(where);
        TestHost host(c.chip);
        host.connect();
        uint32_t code_addr = 0, entry = 0;
        Bytes code;
        if (c.chip == Chip::ESP32C3) {
            Program p;
            p.store(c.addr, VALUE);
            p.code.push_back(SPIN);
            code = p.bytes();
            code_addr = entry = C3_CODE;
        } else {
            // The address as a literal word; then l32r a2, literal; movi a3, VALUE; s32i a3, a2, 0; j .
            code_addr = c.chip == Chip::ESP8266 ? 0x40100000 : c.chip == Chip::ESP32 ? 0x40090000
                        : c.chip == Chip::ESP32S2 ? 0x40028000 : 0x40380000;
            entry = code_addr + 4;
            code = {static_cast<uint8_t>(c.addr), static_cast<uint8_t>(c.addr >> 8), static_cast<uint8_t>(c.addr >> 16),
                    static_cast<uint8_t>(c.addr >> 24), 0x21, 0xFF, 0xFF, 0x32, 0xA0, VALUE, 0x32, 0x62, 0x00,
                    0x06, 0xFF, 0xFF};
        }
        host.upload(code_addr, code);
        host.send(request(0x06, words({0, entry})));
        Bytes raw = host.read_all();
        std::string out(raw.begin(), raw.end());
        if (c.panics) {
            char fault[96];
            std::snprintf(fault, sizeof fault, ", address 0x%08x (RAM the ROM keeps for itself)\r\n", c.addr);
            EXPECT_NE(out.find("Guru Meditation Error: Store access fault at pc 0x"), std::string::npos) << out;
            EXPECT_NE(out.find(fault), std::string::npos) << out;
            host.send(request(0x0A, words({0x40001000})));
            EXPECT_EQ(host.read_all(), Bytes{});  // a crashed chip answers nothing more
        } else {
            // The program spins until a watchdog resets the chip; RAM keeps what it stored.
            EXPECT_EQ(out.find("Guru"), std::string::npos) << out;
            EXPECT_EQ(host.board().bus().read_ram(c.addr, 4), (Bytes{VALUE, 0, 0, 0}));
        }
    }
}

// The stack pointer the ROM leaves at the jump points into its own RAM: code that pushes
// before setting its own stack (every stub sets one first) stops the chip.
TEST(ChipMemory, PushOnTheRomsStackPanics) {
    using sim::Chip;
    for (Chip chip : {Chip::ESP8266, Chip::ESP32, Chip::ESP32S2, Chip::ESP32S3BETA2, Chip::ESP32C3}) {
        SCOPED_TRACE(sim::chip_traits(chip).url_name);
        TestHost host(chip);
        host.connect();
        uint32_t code_addr = C3_CODE;
        Bytes code;
        if (chip == Chip::ESP32C3) {
            Program p;
            p.code = {addi(T0, SP, -16), addi(A0, 0, 0x5A), sw(A0, T0, 0), SPIN};
            code = p.bytes();
        } else {
            // addi a2, a1, -16; movi a3, 0x5A; s32i a3, a2, 0; j .
            code_addr = chip == Chip::ESP8266 ? 0x40100000 : chip == Chip::ESP32 ? 0x40090000
                        : chip == Chip::ESP32S2 ? 0x40028000 : 0x40380000;
            code = {0x22, 0xC1, 0xF0, 0x32, 0xA0, 0x5A, 0x32, 0x62, 0x00, 0x06, 0xFF, 0xFF};
        }
        host.upload(code_addr, code);
        host.send(request(0x06, words({0, code_addr})));
        Bytes raw = host.read_all();
        std::string out(raw.begin(), raw.end());
        EXPECT_NE(out.find("Guru Meditation Error: Store access fault"), std::string::npos) << out;
        EXPECT_NE(out.find("(RAM the ROM keeps for itself)"), std::string::npos) << out;
    }
}

// The UART goes on sending what its FIFO holds when the core stops: bytes written just
// before a crash (a stub's last answer, say) leave ahead of the panic line.
TEST(ChipUart, FifoDrainsBeforeThePanicLine) {
    TestHost host(sim::Chip::ESP32C3);
    Program p;
    for (char c : std::string("answer")) p.store(0x60000000, static_cast<uint8_t>(c));
    p.code.push_back(0);  // an illegal instruction
    std::string out = run_on_c3(host, p);
    size_t frame_end = out.find('\xC0', 1);  // the ROM's answer to the end command
    ASSERT_NE(frame_end, std::string::npos) << out;
    EXPECT_EQ(out.substr(frame_end + 1, 30), "answer\r\nGuru Meditation Error:") << out;
}

// The stub lets its answer to the end command leave the wire before it jumps to the
// downloaded program: one that resets the UART's transmit FIFO at once does not cut it off.
TEST(ChipUart, StubAnswerLeavesBeforeTheProgramRuns) {
    TestHost host(sim::Chip::ESP32C3);
    host.connect();
    ASSERT_EQ(host.start_stub().back(), (Bytes{'O', 'H', 'A', 'I'}));
    Program p;
    p.store(0x60000020, Uart::CONF0_TXFIFO_RST);
    p.code.push_back(SPIN);
    host.upload(C3_CODE, p.bytes());
    host.send(request(0x06, words({0, C3_CODE})));
    auto frames = decode_frames(host.read_all());
    ASSERT_EQ(frames.size(), 1u);
    auto end = parse_response(frames[0]);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->op, 0x06);
    EXPECT_EQ(end->status(2), 0);
}

// The ESP32's mask ROM on the instruction bus takes aligned words only, as its instruction RAM
// does: a byte or half-word load there faults on the chip, so it does on the model. On the
// data bus the ROM reads byte by byte.
TEST(ChipRom, Esp32InstructionBusRomTakesWordsOnly) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32;
    sim::VirtualBoard board(config);
    board.bus().set(0x40000400, 0x44332211);
    board.bus().set(0x3FF90400, 0x88776655);
    Machine machine(board, 0x40080000, {});
    struct Case {
        uint32_t addr;
        unsigned size;
        bool loads;
        uint32_t value;
    };
    for (const Case& c : {Case{0x40000400, 4, true, 0x44332211}, Case{0x40000401, 1, false, 0},
                          Case{0x40000400, 1, false, 0}, Case{0x40000402, 2, false, 0},
                          Case{0x3FF90401, 1, true, 0x66}, Case{0x3FF90402, 2, true, 0x8877}}) {
        SCOPED_TRACE(c.addr);
        uint32_t value = 0;
        EXPECT_EQ(machine.load(c.addr, c.size, value), c.loads);
        if (c.loads) {
            EXPECT_EQ(value, c.value);
        }
    }
}
