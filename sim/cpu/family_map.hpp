// The address space and the chip-side facts of each family as uploaded code meets them:
// RAM (with its instruction-bus aliases and the parts the ROM keeps for itself), mask
// ROM, peripheral windows, UART0, the watchdogs and the ROM routines' entry addresses.
// Everything here is data; the machine (machine.hpp) acts on it.
#pragma once

#include <cstdint>
#include <span>

#include "sim/chip_traits.hpp"

namespace sim::cpu {

struct Region {
    enum Kind : uint8_t { Ram, Rom, Peripheral };
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
    Kind kind = Ram;
    bool exec = false;       // instruction fetch allowed
    bool word_only = false;  // data access only as aligned 32-bit words
    bool reserved = false;   // the ROM's own buffers, stacks and data: uploaded code never lives there
                             // and its loads and stores there fault (the ROM's routines as the board
                             // answers them keep their state elsewhere)
    bool reversed = false;   // seen word-reversed through this alias (ESP32 SRAM1 on the instruction bus)
    uint32_t backing = 0;    // Ram: offset into the RAM array; Peripheral: address this window aliases
    bool maybe_cache = false;  // reserved only because it may serve as cache, not the ROM's own data
};

// The ROM routines the board answers, by what they do.
enum class RomRoutine : uint8_t {
    EraseSector, EraseBlock, EraseChip, Write, Read, Unlock, ConfigParam, Attach, DelayUs,
    EfuseSpiConfig, WriteEncrypted, WriteEncryptedEnable, WriteEncryptedDisable,
};

struct RomEntry {
    uint32_t addr;
    RomRoutine routine;
    const char* name;
};

struct UartLayout {
    uint32_t base = 0;
    uint32_t rx_count_mask = 0xFF;  // STATUS bits of the RX count (TX count the same at bit 16)
    int tx_state_reg = -1;          // offset of the TX state (bits 7:4), or -1
    bool tx_state_in_status = false;  // ESP32: STATUS 27:24
    uint32_t clkdiv_int_mask = 0xFFFFF;
    bool clkdiv_fraction = true;
    bool clk_conf = false;  // S3/C3: CLK_CONF at +0x78 with DIV_NUM, REG_UPDATE at +0x80
};

struct WatchdogLayout {
    uint32_t rtc_base = 0;  // 0: none
    uint32_t rtc_config0 = 0, rtc_feed = 0, rtc_wprotect = 0;
    uint32_t swd_conf = 0, swd_wprotect = 0;  // offsets from rtc_base; 0: no super watchdog
    uint32_t timg0_base = 0;
    bool timg_needs_update = false;  // C3: CONFIG0 changes apply when CONF_UPDATE_EN is written
    uint32_t esp8266_wdt = 0;        // ESP8266's own watchdog block
};

struct FamilyMap {
    Chip chip;
    std::span<const Region> regions;
    uint32_t ram_size = 0;  // bytes of the RAM array the Ram regions index
    uint32_t rom_start = 0, rom_end = 0;  // instruction ROM: calls land on RomEntry addresses
    std::span<const RomEntry> routines;
    bool windowed_rom = false;  // ROM routines use the Xtensa windowed convention
    uint32_t cpu_hz = 40000000;
    UartLayout uart;
    WatchdogLayout watchdogs;
};

const FamilyMap& family_map(Chip chip);

}  // namespace sim::cpu
