/*
 * Describes each chip family's address space to the CPU models: which ranges are RAM, ROM or
 * peripherals, how each may be accessed, and where the ROM routines start. Each RAM range carries
 * an offset into one block of backing memory, so two ranges with the same offset are two views of
 * the same bytes. The small constexpr helpers fill in the access flags, the per-family arrays use
 * them, and maps() joins the arrays with UART and watchdog layouts into one row per chip.
 * family_map() is the way in.
 */
#include "sim/cpu/family_map.hpp"

#include <array>

namespace sim::cpu {
namespace {

using R = Region;
using RR = RomRoutine;

// `end` is exclusive, as neighbouring ranges show: one ends at the address where the next starts.
// `backing` is the offset of the range's first byte in the family's RAM block, so on the ESP8266
// 0x3FFE8000 has offset 0 and 0x3FFFC000 has 0x14000, the distance between them.
constexpr Region ram(uint32_t start, uint32_t end, uint32_t backing) {
    return Region{start, end, R::Ram, false, false, false, false, backing};
}
// Differs from ram() only in the reserved flag, which marks RAM that uploaded code is to keep out
// of. The offset runs on from the neighbouring range, so a split moves no bytes.
constexpr Region reserved_ram(uint32_t start, uint32_t end, uint32_t backing) {
    return Region{start, end, R::Ram, false, false, true, false, backing};
}
// Instruction RAM: fetch, and data access only by aligned words.
constexpr Region iram(uint32_t start, uint32_t end, uint32_t backing, bool reserved = false, bool reversed = false) {
    return Region{start, end, R::Ram, true, true, reserved, reversed, backing};
}
constexpr Region rom(uint32_t start, uint32_t end) { return Region{start, end, R::Rom, false, false, false, false, 0}; }
// Mask ROM seen on the instruction bus: data access only by aligned words, as instruction RAM.
constexpr Region instruction_rom(uint32_t start, uint32_t end) {
    // The first flag, which iram() sets for fetching, stays false here and in rom(): the board
    // handles a ROM call when pc reaches the routine's entry address, so no ROM instruction has to
    // be fetched.
    return Region{start, end, R::Rom, false, true, false, false, 0};
}
constexpr Region periph(uint32_t start, uint32_t end, uint32_t alias_of = 0) {
    // In a peripheral range the last value is no RAM offset but the address of the window it
    // mirrors, with 0 for a range that mirrors nothing. On the ESP32, 0x60000014 therefore stands
    // for 0x3FF40014, the UART divider register in the chip's traits.
    return Region{start, end, R::Peripheral, false, true, false, false, alias_of};
}

// --- ESP8266: 96 KiB data RAM (ROM data from 0x3FFFC000), 64 KiB instruction RAM.
constexpr std::array ESP8266_REGIONS{
    ram(0x3FFE8000, 0x3FFFC000, 0),
    reserved_ram(0x3FFFC000, 0x40000000, 0x14000),
    iram(0x40100000, 0x40110000, 0x18000),
    rom(0x40000000, 0x40010000),
    periph(0x60000000, 0x60002000),
    periph(0x3FF00000, 0x3FF00100),
};
// Each entry address has to match the ROM's exactly, since a call is recognised by pc reaching it,
// and has to lie within the ROM bounds that maps() gives for the family.
constexpr std::array ESP8266_ROUTINES{
    RomEntry{0x40004a00, RR::EraseSector, "SPIEraseSector"},
    RomEntry{0x400049b4, RR::EraseBlock, "SPIEraseBlock"},
    RomEntry{0x40004984, RR::EraseChip, "SPIEraseChip"},
    RomEntry{0x40004a4c, RR::Write, "SPIWrite"},
    RomEntry{0x40004b1c, RR::Read, "SPIRead"},
    RomEntry{0x40004878, RR::Unlock, "SPIUnlock"},
    RomEntry{0x40004c2c, RR::ConfigParam, "SPIParamCfg"},
    RomEntry{0x40004644, RR::Attach, "SPIAttach"},
    RomEntry{0x40002ecc, RR::DelayUs, "ets_delay_us"},
};

// --- ESP32: SRAM2 0x3FFAE000-0x3FFE0000 and SRAM1 0x3FFE0000-0x40000000 as data RAM;
// SRAM0 0x40080000-0x400A0000 as instruction RAM; SRAM1 again at 0x400A0000-0x400C0000,
// word-reversed (0x400BFFFC is 0x3FFE0000).
constexpr uint32_t ESP32_DRAM = 0x3FFAE000;
// Data RAM spans 0x52000 bytes from ESP32_DRAM, and instruction RAM follows at that offset. Both
// word-reversed ranges carry the offset of SRAM1's start, 0x32000, not one of their own, because
// the reversal runs over the whole window from 0x400A0000 to 0x400C0000. Its top 32 KiB are thus
// the reserved data range at 0x3FFE0000: 0x400BFFFC is the word at 0x3FFE0000, and 0x400B7FFC, the
// last unreserved one, is 0x3FFE8000. Move one reserved border and the other must follow.
constexpr std::array ESP32_REGIONS{
    reserved_ram(0x3FFAE000, 0x3FFB0000, 0),
    ram(0x3FFB0000, 0x3FFE0000, 0x3FFB0000 - ESP32_DRAM),
    reserved_ram(0x3FFE0000, 0x3FFE8000, 0x3FFE0000 - ESP32_DRAM),
    ram(0x3FFE8000, 0x40000000, 0x3FFE8000 - ESP32_DRAM),
    iram(0x40080000, 0x400A0000, 0x52000),
    iram(0x400A0000, 0x400B8000, 0x3FFE0000 - ESP32_DRAM, false, true),
    iram(0x400B8000, 0x400C0000, 0x3FFE0000 - ESP32_DRAM, true, true),
    instruction_rom(0x40000000, 0x40070000),
    rom(0x3FF90000, 0x3FFA0000),  // on the data bus: bytes too
    periph(0x3FF00000, 0x3FF80000),
    periph(0x60000000, 0x60040000, 0x3FF40000),
};
// Unlike the other four families, this list has no Unlock entry.
constexpr std::array ESP32_ROUTINES{
    RomEntry{0x40062ccc, RR::EraseSector, "esp_rom_spiflash_erase_sector"},
    RomEntry{0x40062c4c, RR::EraseBlock, "esp_rom_spiflash_erase_block"},
    RomEntry{0x40062c14, RR::EraseChip, "esp_rom_spiflash_erase_chip"},
    RomEntry{0x40062d50, RR::Write, "esp_rom_spiflash_write"},
    RomEntry{0x40062ed8, RR::Read, "esp_rom_spiflash_read"},
    RomEntry{0x40063238, RR::ConfigParam, "esp_rom_spiflash_config_param"},
    RomEntry{0x40062a6c, RR::Attach, "esp_rom_spiflash_attach"},
    RomEntry{0x40008534, RR::DelayUs, "ets_delay_us"},
    RomEntry{0x40008658, RR::EfuseSpiConfig, "ets_efuse_get_spiconfig"},
    RomEntry{0x40062e78, RR::WriteEncrypted, "esp_rom_spiflash_write_encrypted"},
    RomEntry{0x40062df4, RR::WriteEncryptedEnable, "esp_rom_spiflash_write_encrypted_enable"},
    RomEntry{0x40062e60, RR::WriteEncryptedDisable, "esp_rom_spiflash_write_encrypted_disable"},
};

// --- ESP32-S2: one RAM, data at 0x3FFB0000-0x40000000, instructions at +0x70000. The
// first 32 KiB may serve as cache (not settled): uploaded code keeps out of it as out of the
// ROM's part, 0x3FFEAB00 up.
constexpr std::array ESP32S2_REGIONS{
    Region{0x3FFB0000, 0x3FFB8000, R::Ram, false, false, true, false, 0, true},  // may be cache
    ram(0x3FFB8000, 0x3FFEAB00, 0x8000),
    reserved_ram(0x3FFEAB00, 0x40000000, 0x3AB00),
    Region{0x40020000, 0x40028000, R::Ram, true, true, true, false, 0, true},  // the same, maybe cache
    iram(0x40028000, 0x4005AB00, 0x8000),
    iram(0x4005AB00, 0x40070000, 0x3AB00, true),
    rom(0x40000000, 0x40020000),
    rom(0x3FFA0000, 0x3FFB0000),
    periph(0x3F400000, 0x3F500000),
    periph(0x60000000, 0x60100000, 0x3F400000),
};
constexpr std::array ESP32S2_ROUTINES{
    RomEntry{0x4001716c, RR::EraseSector, "esp_rom_spiflash_erase_sector"},
    RomEntry{0x4001710c, RR::EraseBlock, "esp_rom_spiflash_erase_block"},
    RomEntry{0x400170ec, RR::EraseChip, "esp_rom_spiflash_erase_chip"},
    RomEntry{0x400171cc, RR::Write, "esp_rom_spiflash_write"},
    RomEntry{0x4001728c, RR::Read, "esp_rom_spiflash_read"},
    RomEntry{0x40016e88, RR::Unlock, "esp_rom_spiflash_unlock"},
    RomEntry{0x40017500, RR::ConfigParam, "esp_rom_spiflash_config_param"},
    RomEntry{0x40017004, RR::Attach, "esp_rom_spiflash_attach"},
    RomEntry{0x4000d888, RR::DelayUs, "ets_delay_us"},
    RomEntry{0x4000e4a0, RR::EfuseSpiConfig, "ets_efuse_get_spiconfig"},
    RomEntry{0x400177e0, RR::WriteEncrypted, "esp_rom_spiflash_write_encrypted"},
    RomEntry{0x40017678, RR::WriteEncryptedEnable, "esp_rom_spiflash_write_encrypted_enable"},
    RomEntry{0x40017694, RR::WriteEncryptedDisable, "esp_rom_spiflash_write_encrypted_disable"},
};

// --- ESP32-S3: data RAM 0x3FC88000-0x3FD00000, instructions at +0x6F0000, plus 32 KiB
// instruction-only RAM below; the ROM keeps 0x3FCD7E00 up. The routine addresses are the
// production ESP32-S3 ROM's; the board's ESP32-S3 beta 2 answers them too, as where the beta 2
// ROM keeps its routines is not known.
constexpr std::array ESP32S3_REGIONS{
    ram(0x3FC88000, 0x3FCD7E00, 0x8000),
    reserved_ram(0x3FCD7E00, 0x3FD00000, 0x57E00),
    iram(0x40370000, 0x40378000, 0),
    iram(0x40378000, 0x403C7E00, 0x8000),
    iram(0x403C7E00, 0x403F0000, 0x57E00, true),
    rom(0x40000000, 0x40060000),
    rom(0x3FF00000, 0x3FF20000),
    periph(0x60000000, 0x600D1000),
};
// There are no entries for the encrypted write routines here, unlike the ESP32, ESP32-S2 and
// ESP32-C3 lists.
constexpr std::array ESP32S3_ROUTINES{
    RomEntry{0x400009fc, RR::EraseSector, "esp_rom_spiflash_erase_sector"},
    RomEntry{0x40000a08, RR::EraseBlock, "esp_rom_spiflash_erase_block"},
    RomEntry{0x4000099c, RR::EraseChip, "esp_rom_spiflash_erase_chip"},
    RomEntry{0x40000a14, RR::Write, "esp_rom_spiflash_write"},
    RomEntry{0x40000a20, RR::Read, "esp_rom_spiflash_read"},
    RomEntry{0x40000a2c, RR::Unlock, "esp_rom_spiflash_unlock"},
    RomEntry{0x40000a50, RR::ConfigParam, "esp_rom_spiflash_config_param"},
    RomEntry{0x40000aec, RR::Attach, "esp_rom_spiflash_attach"},
    RomEntry{0x40000600, RR::DelayUs, "ets_delay_us"},
    RomEntry{0x40001f74, RR::EfuseSpiConfig, "ets_efuse_get_spiconfig"},
};

// --- ESP32-C3: data RAM 0x3FC80000-0x3FCE0000, instructions at +0x700000, plus 16 KiB
// instruction-only RAM below; the ROM keeps 0x3FCCAE00 up.
constexpr std::array ESP32C3_REGIONS{
    ram(0x3FC80000, 0x3FCCAE00, 0x4000),
    reserved_ram(0x3FCCAE00, 0x3FCE0000, 0x4EE00),
    iram(0x4037C000, 0x40380000, 0),
    iram(0x40380000, 0x403CAE00, 0x4000),
    iram(0x403CAE00, 0x403E0000, 0x4EE00, true),
    rom(0x40000000, 0x40060000),
    rom(0x3FF00000, 0x3FF20000),
    periph(0x60000000, 0x600D1000),
};
constexpr std::array ESP32C3_ROUTINES{
    RomEntry{0x40000128, RR::EraseSector, "esp_rom_spiflash_erase_sector"},
    RomEntry{0x40000124, RR::EraseBlock, "esp_rom_spiflash_erase_block"},
    RomEntry{0x40000120, RR::EraseChip, "esp_rom_spiflash_erase_chip"},
    RomEntry{0x4000012c, RR::Write, "esp_rom_spiflash_write"},
    RomEntry{0x40000130, RR::Read, "esp_rom_spiflash_read"},
    RomEntry{0x40000140, RR::Unlock, "esp_rom_spiflash_unlock"},
    RomEntry{0x40000134, RR::ConfigParam, "esp_rom_spiflash_config_param"},
    RomEntry{0x40000164, RR::Attach, "esp_rom_spiflash_attach"},
    RomEntry{0x40000050, RR::DelayUs, "ets_delay_us"},
    RomEntry{0x4000071c, RR::EfuseSpiConfig, "ets_efuse_get_spiconfig"},
    RomEntry{0x40000110, RR::WriteEncrypted, "esp_rom_spiflash_write_encrypted"},
    RomEntry{0x40000118, RR::WriteEncryptedEnable, "esp_rom_spiflash_write_encrypted_enable"},
    RomEntry{0x4000011c, RR::WriteEncryptedDisable, "esp_rom_spiflash_write_encrypted_disable"},
};

// Peripheral windows take only aligned words, so the ESP32-S2's word-only FIFO needs no entry.
constexpr UartLayout ESP8266_UART{0x60000000, 0xFF, -1, false, 0xFFFFF, false, false};
// The first value is the start of the UART's registers. The divider register in each chip's traits
// lies 0x14 above it, here 0x3FF40014, so the two tables have to agree.
constexpr UartLayout ESP32_UART{0x3FF40000, 0xFF, -1, true, 0xFFFFF, true, false};
constexpr UartLayout ESP32S2_UART{0x3F400000, 0x3FF, 0x68, false, 0xFFFFF, true, false};
// The ESP32-C3 row in maps() uses this layout too, so a change here reaches both families.
constexpr UartLayout ESP32S3_UART{0x60000000, 0x3FF, 0x6C, false, 0xFFF, true, true};

const std::array<FamilyMap, 5>& maps() {
    // The size after the regions is the whole RAM block and must equal the highest offset plus
    // length among the family's RAM ranges. For the ESP32-C3 the last data range starts at offset
    // 0x4EE00 and is 0x15200 long, which gives 0x64000. The clocks repeat uart_clock_hz from the
    // chip traits. The ESP8266 fills in only the last watchdog address, which the other rows leave
    // at 0.
    static const std::array<FamilyMap, 5> m{{
        {Chip::ESP8266, ESP8266_REGIONS, 0x28000, 0x40000000, 0x40010000, ESP8266_ROUTINES, false, 52000000,
         ESP8266_UART, WatchdogLayout{0, 0, 0, 0, 0, 0, 0, false, 0x60000900}},
        {Chip::ESP32, ESP32_REGIONS, 0x72000, 0x40000000, 0x40070000, ESP32_ROUTINES, true, 40000000, ESP32_UART,
         WatchdogLayout{0x3FF48000, 0x8C, 0xA0, 0xA4, 0, 0, 0x3FF5F000, false, 0}},
        {Chip::ESP32S2, ESP32S2_REGIONS, 0x50000, 0x40000000, 0x40020000, ESP32S2_ROUTINES, true, 40000000,
         ESP32S2_UART, WatchdogLayout{0x3F408000, 0x94, 0xA8, 0xAC, 0xB0, 0xB4, 0x3F41F000, false, 0}},
        {Chip::ESP32S3BETA2, ESP32S3_REGIONS, 0x80000, 0x40000000, 0x40060000, ESP32S3_ROUTINES, true, 40000000,
         ESP32S3_UART, WatchdogLayout{0x60008000, 0x98, 0xAC, 0xB0, 0xB4, 0xB8, 0x6001F000, false, 0}},
        {Chip::ESP32C3, ESP32C3_REGIONS, 0x64000, 0x40000000, 0x40060000, ESP32C3_ROUTINES, false, 40000000,
         ESP32S3_UART, WatchdogLayout{0x60008000, 0x90, 0xA4, 0xA8, 0xAC, 0xB0, 0x6001F000, true, 0}},
    }};
    return m;
}

}  // namespace

const FamilyMap& family_map(Chip chip) {
    for (const FamilyMap& m : maps())
        if (m.chip == chip) return m;
    // A chip without a row gets the ESP32 map, the same fallback as chip_traits(), so traits and
    // map still belong together. Both rely on the ESP32 row being second.
    return maps()[1];
}

}  // namespace sim::cpu
