/*
 * Keeps up to four watchdogs as entries of dogs_, each with its configuration, a running flag and
 * the cycle it was last fed. read() and write() match a bus address against the layout and return
 * false when it belongs to none of them, so the caller can tell the access was not handled.
 * Nothing here counts down or fires: deadline() and next_to_expire() work out from fed_at and the
 * shared timeout_ which running watchdog ends first and when.
 */
#include "sim/cpu/watchdogs.hpp"

namespace sim::cpu {

Watchdogs::Watchdogs(const WatchdogLayout& layout, uint64_t timeout_cycles, uint64_t now)
    : layout_(layout), timeout_(timeout_cycles) {
    dogs_[RTC].present = layout.rtc_base != 0;
    dogs_[TIMG0].present = layout.timg0_base != 0;
    dogs_[SUPER].present = layout.rtc_base != 0 && layout.swd_conf != 0;
    dogs_[SUPER].config0 = 0;  // neither auto-feed nor disabled
    dogs_[ESP8266].present = layout.esp8266_wdt != 0;
    dogs_[ESP8266].config0 = 1;
    // Every watchdog the layout has starts out running and freshly fed, so a program that never
    // touches them has timeout_cycles from now.
    for (Dog& d : dogs_) {
        d.running = d.present;
        d.fed_at = now;
    }
}

bool Watchdogs::read(uint32_t addr, uint32_t& value) const {
    const WatchdogLayout& l = layout_;
    // Testing present first keeps an absent watchdog, whose base may be 0, from claiming low
    // addresses.
    auto is = [&](const Dog& d, uint32_t base, uint32_t off) { return d.present && addr == base + off; };
    if (is(dogs_[RTC], l.rtc_base, l.rtc_config0)) value = dogs_[RTC].config0;
    else if (is(dogs_[RTC], l.rtc_base, l.rtc_wprotect)) value = dogs_[RTC].wprotect;
    else if (is(dogs_[RTC], l.rtc_base, l.rtc_feed)) value = 0;
    else if (is(dogs_[TIMG0], l.timg0_base, TIMG_WDT_CONFIG0)) value = dogs_[TIMG0].config0;
    else if (is(dogs_[TIMG0], l.timg0_base, TIMG_WDT_WPROTECT)) value = dogs_[TIMG0].wprotect;
    else if (is(dogs_[TIMG0], l.timg0_base, TIMG_WDT_FEED)) value = 0;
    else if (is(dogs_[SUPER], l.rtc_base, l.swd_conf)) value = dogs_[SUPER].config0;
    else if (is(dogs_[SUPER], l.rtc_base, l.swd_wprotect)) value = dogs_[SUPER].wprotect;
    else if (is(dogs_[ESP8266], l.esp8266_wdt, 0)) value = dogs_[ESP8266].config0;
    else if (is(dogs_[ESP8266], l.esp8266_wdt, ESP8266_FEED)) value = 0;
    else return false;
    return true;
}

// Returns true for any watchdog register, even when write protection makes the write a no-op.
bool Watchdogs::write(uint32_t addr, uint32_t value, uint64_t now) {
    const WatchdogLayout& l = layout_;
    auto is = [&](const Dog& d, uint32_t base, uint32_t off) { return d.present && addr == base + off; };
    Dog& rtc = dogs_[RTC];
    Dog& timg = dogs_[TIMG0];
    Dog& swd = dogs_[SUPER];
    Dog& esp = dogs_[ESP8266];
    if (is(rtc, l.rtc_base, l.rtc_wprotect)) {
        rtc.wprotect = value;
    } else if (is(rtc, l.rtc_base, l.rtc_config0)) {
        if (!rtc.unlocked()) return true;  // write-protected: ignored
        rtc.config0 = value;
        // Only the change from stopped to running restarts the count. With a timeout of 1000 and a
        // feed at 0, rewriting the configuration at 900 with the enable bit still set leaves the
        // deadline at 1000.
        if (!rtc.running && (value & CONFIG0_EN)) rtc.fed_at = now;
        rtc.running = value & CONFIG0_EN;
    } else if (is(rtc, l.rtc_base, l.rtc_feed)) {
        if (rtc.unlocked()) rtc.fed_at = now;
    } else if (is(timg, l.timg0_base, TIMG_WDT_WPROTECT)) {
        timg.wprotect = value;
    } else if (is(timg, l.timg0_base, TIMG_WDT_CONFIG0)) {
        if (!timg.unlocked()) return true;
        // The update bit is a trigger and is not stored, so it reads back as 0.
        timg.config0 = value & ~TIMG_CONF_UPDATE;
        // Where the chip has an update bit, a change applies only when it is written.
        if (!l.timg_needs_update || (value & TIMG_CONF_UPDATE)) {
            if (!timg.running && (timg.config0 & CONFIG0_EN)) timg.fed_at = now;
            timg.running = timg.config0 & CONFIG0_EN;
        }
    } else if (is(timg, l.timg0_base, TIMG_WDT_FEED)) {
        if (timg.unlocked()) timg.fed_at = now;
    } else if (is(swd, l.rtc_base, l.swd_wprotect)) {
        swd.wprotect = value;
    } else if (is(swd, l.rtc_base, l.swd_conf)) {
        if (swd.wprotect != SWD_KEY) return true;
        swd.config0 = value;
        swd.running = !(value & (SWD_AUTO_FEED | SWD_DISABLE));
        // Any accepted write to this register feeds the watchdog, whichever bits it carries.
        swd.fed_at = now;
    } else if (is(esp, l.esp8266_wdt, 0)) {
        if (!esp.running && (value & 1u)) esp.fed_at = now;
        esp.config0 = value;
        esp.running = value & 1u;
    } else if (is(esp, l.esp8266_wdt, ESP8266_FEED)) {
        if (value == ESP8266_FEED_VALUE) esp.fed_at = now;
    } else {
        return false;
    }
    return true;
}

// Empty when no watchdog is running. As all share one timeout, the earliest deadline belongs to
// the one fed longest ago.
std::optional<uint64_t> Watchdogs::deadline() const {
    std::optional<uint64_t> earliest;
    for (const Dog& d : dogs_)
        if (d.running && (!earliest || d.fed_at + timeout_ < *earliest)) earliest = d.fed_at + timeout_;
    return earliest;
}

const char* Watchdogs::next_to_expire() const {
    const char* name = "watchdog";
    std::optional<uint64_t> earliest;
    for (int i = 0; i < COUNT; ++i) {
        const Dog& d = dogs_[i];
        // The same comparison as in deadline(), so the name matches the time given there. Being
        // strict, it gives ties to the lower index. NAMES must follow the order of dogs_.
        if (d.running && (!earliest || d.fed_at + timeout_ < *earliest)) {
            earliest = d.fed_at + timeout_;
            name = NAMES[i];
        }
    }
    return name;
}

}  // namespace sim::cpu
