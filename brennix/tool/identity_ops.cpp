// The chip's identity, the SPI flash identification and the security information.
#include <fmt/format.h>
#include <fmt/printf.h>

#include "brennix/flash/flash_util.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/tool/operations.hpp"
#include "platform/output.hpp"

namespace brennix::tool {

void print_mac(ESPLoader& esp) {
    MacAddress mac = esp.read_mac();
    std::vector<std::string> parts;
    // Two digits per byte keep leading zeros, so a byte of 0x0a prints as "0a".
    for (uint8_t byte : mac) parts.push_back(fmt::sprintf("%02x", byte));
    say_printf("%s: %s", "MAC", fmt::format("{}", fmt::join(parts, ":")));
}

void read_mac(ESPLoader& esp, ToolArgs& /*args*/) { print_mac(esp); }

void chip_id(ESPLoader& esp, ToolArgs& /*args*/) {
    try {
        say_printf("Chip ID: 0x%08x", esp.chip_id());
    } catch (const NotSupportedError&) {
        say_printf("Warning: %s has no Chip ID. Reading MAC instead.", esp.chip_name());
        print_mac(esp);
    }
}

void flash_id(ESPLoader& esp, ToolArgs& /*args*/) {
    // The low byte is the manufacturer and the next two form the device, printed with the middle
    // byte first. An ID of 0x1640ef prints manufacturer ef and device 4016, and its capacity code
    // is 0x16.
    uint32_t id = esp.flash_id();
    say_printf("Manufacturer: %02x", id & 0xFF);
    uint32_t capacity = (id >> 16) & 0xFF;
    say_printf("Device: %02x%02x", (id >> 8) & 0xFF, capacity);
    // A code missing from the table is shown as "Unknown" and is not an error, in line with
    // known_flash_size, which then gives no size.
    auto found = DETECTED_FLASH_SIZES.find(capacity);
    say_printf("Detected flash size: %s", found == DETECTED_FLASH_SIZES.end() ? "Unknown" : found->second);
}

void get_security_info(ESPLoader& esp, ToolArgs& /*args*/) {
    SecurityInfo info = esp.get_security_info();
    // The flags appear twice, in hex and in binary with the 0b prefix; 5 prints as 0x00000005
    // (0b101).
    say_printf("Flags: 0x%08x (%s)", info.flags, fmt::format("{:#b}", info.flags));
    say_printf("Flash_Crypt_Cnt: 0x%x", info.flash_crypt_cnt);
    say_printf("Key_Purposes: (%s)", fmt::format("{}", fmt::join(info.key_purposes, ", ")));
}

}  // namespace brennix::tool
