/* Entry of the ESP32-C3 stub. */
    .section .entry.text, "ax"
    .global stub_entry
    .type stub_entry, @function
stub_entry:
    csrci   mstatus, 8              /* machine interrupts off */
    .option push
    .option norelax
    la      sp, _stack_top
    .option pop
    call    stub_main
1:  j       1b
    .size stub_entry, . - stub_entry
