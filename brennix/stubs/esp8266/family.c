/* ESP8266: the hardware watchdog, and leaving the stub for the program in flash. */
#include "chip.h"

#define WDT_CTL 0x60000900u

void family_watchdogs_off(void) { REG(WDT_CTL) &= ~1u; }

/* Runs the user program by letting the watchdog reset the chip: the ROM then boots as the
   strapping pins say, and with the host's reset lines released that is the flash. */
void family_run_user_code(void *ctx) {
    (void)ctx;
    REG(WDT_CTL) |= 1u;
    for (;;) {
    }
}
