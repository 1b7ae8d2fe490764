#include "sim/identity.hpp"

namespace sim {
namespace {

uint32_t word_of(const std::array<uint8_t, 6>& mac, int first, int count) {
    uint32_t w = 0;
    for (int i = 0; i < count; ++i) w = (w << 8) | mac[first + i];
    return w;
}

// ESP32-S2, -S3 beta 2 and -C3: word A holds bytes 2..5, word B bytes 0..1.
void install_mac_pair(MemoryBus& bus, uint32_t addr, const std::array<uint8_t, 6>& mac) {
    bus.set(addr, word_of(mac, 2, 4));
    bus.set(addr + 4, word_of(mac, 0, 2));
}

void install_esp8266(MemoryBus& bus, const std::array<uint8_t, 6>& mac) {
    // The OUI in word 3; the rest spread over words 1 and 0. An ESP8266EX (no bit 4, no bit 80).
    bus.set(regs::ESP8266_OTP_MAC3, word_of(mac, 0, 3));
    bus.set(regs::ESP8266_OTP_MAC1, word_of(mac, 3, 2));
    bus.set(regs::ESP8266_OTP_MAC0, uint32_t{mac[5]} << 24);
    bus.set(regs::ESP8266_OTP_MAC2, 0);
}

void install_esp32(MemoryBus& bus, const std::array<uint8_t, 6>& mac, uint32_t flash_pins, bool encrypted) {
    auto efuse = [&](int n, uint32_t v) { bus.set(regs::ESP32_EFUSE_RD_REG_BASE + 4 * n, v); };
    // Flash pins other than the default ones: SPI_PAD_CONFIG CLK, Q, D, CS0 in word 5 (5 bits
    // each from bit 0), HD in word 3 bits 8:4.
    uint32_t pads5 = 0, pads3 = 0;
    if (flash_pins > 1) {
        auto pin = [&](unsigned shift) { return (flash_pins >> shift) & 0x1F; };
        pads5 = pin(0) | pin(6) << 5 | pin(12) << 10 | pin(18) << 15;
        pads3 = pin(24) << 4;
    }
    // An ESP32-D0WD-V3: dual core, Bluetooth, 240 MHz rating, revision 3, VRef calibrated. With
    // flash pins of its own, the flash sits in the package: an ESP32-PICO (package version 5).
    const uint32_t package = flash_pins > 1 ? 5 : 1;
    efuse(1, word_of(mac, 2, 4));
    efuse(2, word_of(mac, 0, 2));
    efuse(3, (1u << 15) | (1u << 13) | (package << 9) | pads3);
    efuse(4, 0x8u << 8);
    efuse(5, (1u << 20) | pads5);
    if (encrypted) {
        // FLASH_CRYPT_CNT 1 (word 0 bits 27:20, an odd count: on), the key block read-protected
        // (bit 16) as a chip in development mode has it, FLASH_CRYPT_CONFIG 0xF (word 5 31:28).
        efuse(0, (1u << 20) | (1u << 16));
        efuse(5, (1u << 20) | pads5 | 0xF0000000u);
    }
    bus.set(regs::ESP32_APB_DATE_REG, 0x80000000u | 0x16042000u);
}

// The ESP32-C3 answers a different detection word from revision 0.3 on; the later designs
// answer one of two words (which revision brought which is not known here: 4 and 5 stand for
// the two).
uint32_t detect_magic(const BoardConfig& config) {
    if (config.chip == Chip::ESP32C3 && config.chip_rev == 3) return 0x1B31506F;
    if (config.chip == Chip::ESP32C3 && config.chip_rev == 4) return 0x4881606F;
    if (config.chip == Chip::ESP32C3 && config.chip_rev >= 5) return 0x4361606F;
    return chip_traits(config.chip).detect_magic;
}

// ESP32-S2 and ESP32-C3 read words: RD_REPEAT_DATA1 (base + 0x34) holds SPI_BOOT_CRYPT_CNT in
// bits 20:18 and the purposes of key blocks 0 and 1 in bits 27:24 and 31:28. Encryption on: a
// count of 1 and a 256-bit XTS-AES key in blocks 0 and 1 (purposes 2 and 3).
void install_xts_key(MemoryBus& bus, uint32_t efuse_base) {
    bus.set(efuse_base + 0x34, (1u << 18) | (2u << 24) | (3u << 28));
}

}  // namespace

void install_identity(MemoryBus& bus, const BoardConfig& config) {
    bus.set(CHIP_DETECT_MAGIC_REG_ADDR, detect_magic(config));
    switch (config.chip) {
    case Chip::ESP8266: install_esp8266(bus, config.mac); break;
    case Chip::ESP32: install_esp32(bus, config.mac, config.flash_pins, config.flash_crypt_key.has_value()); break;
    case Chip::ESP32S2:
        install_mac_pair(bus, regs::ESP32S2_MAC_EFUSE_REG, config.mac);
        if (config.flash_crypt_key) install_xts_key(bus, regs::ESP32S2_EFUSE_BASE);
        bus.set(regs::ESP32S2_UARTDEV_BUF_NO, config.usb ? 2 : 0);
        bus.set(regs::ESP32S2_RTC_CNTL_OPTION1_REG, 0);
        break;
    case Chip::ESP32S3BETA2: install_mac_pair(bus, regs::ESP32S3BETA2_MAC_EFUSE_REG, config.mac); break;
    case Chip::ESP32C3:
        install_mac_pair(bus, regs::ESP32C3_MAC_EFUSE_REG, config.mac);
        if (config.flash_crypt_key) install_xts_key(bus, regs::ESP32C3_EFUSE_BASE);
        break;
    }
    bus.set_uart_baud(115200);
}

}  // namespace sim
