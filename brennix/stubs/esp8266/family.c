/* ESP8266: the hardware watchdog, and leaving the stub for the program in flash. */
#include "chip.h"

#define WDT_CTL 0x60000900u

void family_watchdogs_off(void) { REG(WDT_CTL) &= ~1u; }

/* Leaves the stub by letting the watchdog reset the chip. The chip keeps the boot mode it
   latched at power-on or EN reset, so after a download-mode start this lands in the ROM
   loader again rather than in the program in flash; the ROM's own flash boot path, which
   would start the program, is not among the routines confirmed for this chip. */
void family_run_user_code(void *ctx) {
    (void)ctx;
    REG(WDT_CTL) |= 1u;
    for (;;) {
    }
}
