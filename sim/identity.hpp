// The factory identity of a chip as the host reads it: detection word, eFuse or OTP
// words with the MAC address and package data, and ROM variables.
#pragma once

#include "sim/board_config.hpp"
#include "sim/memory_bus.hpp"

namespace sim {

// Register addresses the host reads to learn about the chip.
namespace regs {
constexpr uint32_t ESP8266_OTP_MAC0 = 0x3FF00050;
constexpr uint32_t ESP8266_OTP_MAC1 = 0x3FF00054;
constexpr uint32_t ESP8266_OTP_MAC2 = 0x3FF00058;
constexpr uint32_t ESP8266_OTP_MAC3 = 0x3FF0005C;
constexpr uint32_t ESP32_EFUSE_RD_REG_BASE = 0x3FF5A000;
constexpr uint32_t ESP32_APB_DATE_REG = 0x3FF6607C;
constexpr uint32_t ESP32S2_EFUSE_BASE = 0x3F41A000;
constexpr uint32_t ESP32S2_MAC_EFUSE_REG = 0x3F41A044;
constexpr uint32_t ESP32S2_UARTDEV_BUF_NO = 0x3FFFFD14;
constexpr uint32_t ESP32S2_GPIO_STRAP_REG = 0x3F404038;
constexpr uint32_t ESP32S2_RTC_CNTL_OPTION1_REG = 0x3F408128;
constexpr uint32_t ESP32S3BETA2_MAC_EFUSE_REG = 0x6001A000;
constexpr uint32_t ESP32C3_EFUSE_BASE = 0x60008800;
constexpr uint32_t ESP32C3_MAC_EFUSE_REG = 0x60008844;
}  // namespace regs

// Fills the bus with the chip's identity for `config`.
void install_identity(MemoryBus& bus, const BoardConfig& config);

}  // namespace sim
