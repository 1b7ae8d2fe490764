/* QEMU lx60-nommu: system RAM from 0x60000000. */
MEMORY
{
  iram (rx) : ORIGIN = 0x60000000, LENGTH = 0x10000
  dram (rw) : ORIGIN = 0x60010000, LENGTH = 0x80000
}
STUB_STACK_SIZE = 0x2000;
INCLUDE stub_sections.ld
