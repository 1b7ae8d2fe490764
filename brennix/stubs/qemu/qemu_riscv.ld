/* QEMU virt (rv32): RAM from 0x80000000, where -bios none starts. */
MEMORY
{
  iram (rx) : ORIGIN = 0x80000000, LENGTH = 0x10000
  dram (rw) : ORIGIN = 0x80010000, LENGTH = 0x80000
}
STUB_STACK_SIZE = 0x2000;
INCLUDE stub_sections.ld
