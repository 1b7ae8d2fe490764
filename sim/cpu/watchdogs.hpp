// The watchdogs that may run while the ROM waits in download mode: the RTC watchdog,
// timer group 0's watchdog and the super watchdog (ESP32 classes), or the ESP8266's own.
// Which of them really run there is not known for every chip, so all of them start
// running here: uploaded code must feed or stop each one, through its write protection,
// or the chip resets when one expires.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/cpu/family_map.hpp"

namespace sim::cpu {

class Watchdogs {
public:
    static constexpr uint32_t WDT_KEY = 0x50D83AA1;
    static constexpr uint32_t SWD_KEY = 0x8F1D312A;
    static constexpr uint32_t TIMG_WDT_CONFIG0 = 0x48, TIMG_WDT_FEED = 0x60, TIMG_WDT_WPROTECT = 0x64;
    static constexpr uint32_t CONFIG0_EN = 1u << 31;
    static constexpr uint32_t TIMG_CONF_UPDATE = 1u << 22;
    static constexpr uint32_t SWD_AUTO_FEED = 1u << 31, SWD_DISABLE = 1u << 30;
    static constexpr uint32_t ESP8266_FEED = 0x14, ESP8266_FEED_VALUE = 0x73;

    // `timeout_cycles`: how long each runs unfed.
    Watchdogs(const WatchdogLayout& layout, uint64_t timeout_cycles, uint64_t now);

    // Register access; false when `addr` is none of the watchdogs' registers.
    bool read(uint32_t addr, uint32_t& value) const;
    bool write(uint32_t addr, uint32_t value, uint64_t now);

    // The earliest moment a running watchdog expires, if one runs.
    std::optional<uint64_t> deadline() const;
    // Which one that is, for the reset message.
    const char* next_to_expire() const;

private:
    struct Dog {
        bool present = false;
        uint32_t config0 = CONFIG0_EN;  // as read back
        bool running = true;
        uint64_t fed_at = 0;
        uint32_t wprotect = 0;
        bool unlocked() const { return wprotect == WDT_KEY; }
    };
    enum { RTC, TIMG0, SUPER, ESP8266, COUNT };
    static constexpr const char* NAMES[COUNT] = {"RTC watchdog", "timer group 0 watchdog", "super watchdog",
                                                 "hardware watchdog"};

    WatchdogLayout layout_;
    uint64_t timeout_;
    Dog dogs_[COUNT];
};

}  // namespace sim::cpu
