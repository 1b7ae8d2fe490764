/*
 * Watchdogs of the ESP32-class families, by their registers. Which of them run while the
 * ROM waits in download mode is not known for every chip, so the stub stops every one:
 * the RTC watchdog, timer group 0's watchdog and, where there is one, the super watchdog
 * (set to feed itself).
 */
#include "chip.h"
#include "family.h"

#define WDT_KEY 0x50D83AA1u
#define SWD_KEY 0x8F1D312Au
#define TIMG_WDT_CONFIG0 0x48u
#define TIMG_WDT_WPROTECT 0x64u

void family_watchdogs_off(void) {
    REG(RTC_WDT_BASE + RTC_WDT_WPROTECT) = WDT_KEY;
    REG(RTC_WDT_BASE + RTC_WDT_CONFIG0) = 0;
    REG(RTC_WDT_BASE + RTC_WDT_WPROTECT) = 0;

    REG(TIMG0_BASE + TIMG_WDT_WPROTECT) = WDT_KEY;
    REG(TIMG0_BASE + TIMG_WDT_CONFIG0) = 0;
#ifdef TIMG_WDT_NEEDS_UPDATE
    REG(TIMG0_BASE + TIMG_WDT_CONFIG0) = 1u << 22; /* CONF_UPDATE_EN: apply the change */
#endif
    REG(TIMG0_BASE + TIMG_WDT_WPROTECT) = 0;

#ifdef RTC_SWD_CONF
    REG(RTC_WDT_BASE + RTC_SWD_WPROTECT) = SWD_KEY;
    REG(RTC_WDT_BASE + RTC_SWD_CONF) |= 1u << 31; /* AUTO_FEED_EN */
    REG(RTC_WDT_BASE + RTC_SWD_WPROTECT) = 0;
#endif
}
