/* ESP32-S2: one RAM seen at two addresses (instruction = data + 0x70000). Code at data
   address 0x3FFCF000, data right after it; the first 32 KiB (possibly cache) and the ROM's
   area from 0x3FFEAB00 are not touched. */
MEMORY
{
  iram (rx) : ORIGIN = 0x4003F000, LENGTH = 0x5000
  dram (rw) : ORIGIN = 0x3FFD4000, LENGTH = 0x15000
}
STUB_STACK_SIZE = 0x2000;
INCLUDE stub_sections.ld
