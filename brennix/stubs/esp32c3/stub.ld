/* ESP32-C3: instruction = data + 0x700000. Code at data address 0x3FCA0000, data after it,
   all below the ROM's download buffers and stack at 0x3FCCAE00. */
MEMORY
{
  iram (rx) : ORIGIN = 0x403A0000, LENGTH = 0x5000
  dram (rw) : ORIGIN = 0x3FCA5000, LENGTH = 0x15000
}
STUB_STACK_SIZE = 0x2000;
INCLUDE stub_sections.ld
