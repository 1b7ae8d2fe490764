/* ESP32: code at the top of the 0x40080000-0x400A0000 instruction RAM; data, state and
   stack in 0x3FFCB000-0x3FFE0000, below the ROM's buffers and stacks at 0x3FFE0000. */
MEMORY
{
  iram (rx) : ORIGIN = 0x4009B000, LENGTH = 0x5000
  dram (rw) : ORIGIN = 0x3FFCB000, LENGTH = 0x15000
}
STUB_STACK_SIZE = 0x2000;
INCLUDE stub_sections.ld
