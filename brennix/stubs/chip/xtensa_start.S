/*
 * Entry of the Xtensa stubs (call0 code from the lx106 compiler, run on the lx106 and on
 * the ESP32's, ESP32-S2's and ESP32-S3's windowed cores alike).
 */
#include "family.h"

    .section .entry.text, "ax"
    .literal_position
    .global stub_entry
    .type stub_entry, @function
    .align 4
stub_entry:
    rsil    a2, 15                  /* all interrupts off: the ROM's handlers stay out */
#ifdef ROM_WINDOWED
    /* The ROM's register windows are abandoned: mark only the current window live, so
       that window overflows during ROM calls never spill the ROM's stale frames. The lx106
       assembler has no windowed registers, hence the bytes. */
    .byte   0x20, 0x48, 0x03        /* rsr a2, windowbase */
    movi    a3, 1
    ssl     a2
    sll     a3, a3
    .byte   0x30, 0x49, 0x13        /* wsr a3, windowstart */
    rsync
#endif
    movi    a1, _stack_top
    call0   stub_main
1:  j       1b
    .size stub_entry, . - stub_entry

#ifdef ROM_WINDOWED
/*
 * uint32_t rom_call_windowed(fn, a, b, c, d, e, f): calls a ROM routine written for the
 * windowed convention from call0 code. CALLX4 rotates the window by four: the routine
 * sees our a6..a11 as its arguments a2..a7 and returns its result in our a6; our a4..a15
 * are its registers, so the call0 callee-saved a12..a15 are kept on our stack. Our a0..a3
 * survive in the register file or, after a window overflow, in the save area the ROM's
 * handlers use below the routine's stack pointer.
 */
    .text
    .literal_position
    .global rom_call_windowed
    .type rom_call_windowed, @function
    .align 4
rom_call_windowed:
    addi    a1, a1, -32
    s32i    a0, a1, 0
    s32i    a12, a1, 4
    s32i    a13, a1, 8
    s32i    a14, a1, 12
    s32i    a15, a1, 16
    l32i    a11, a1, 32             /* the sixth argument came on the caller's stack */
    mov     a10, a7
    mov     a9, a6
    mov     a8, a5
    mov     a7, a4
    mov     a6, a3
    .byte   0xD0, 0x02, 0x00        /* callx4 a2 */
    mov     a2, a6
    l32i    a0, a1, 0
    l32i    a12, a1, 4
    l32i    a13, a1, 8
    l32i    a14, a1, 12
    l32i    a15, a1, 16
    addi    a1, a1, 32
    ret
    .size rom_call_windowed, . - rom_call_windowed
#endif
