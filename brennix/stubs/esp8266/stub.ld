/* ESP8266: code at the top of instruction RAM, data and stack in data RAM below the ROM's
   data (from 0x3FFFC000). Neither segment touches memory the ROM loader uses. */
MEMORY
{
  iram (rx) : ORIGIN = 0x4010B000, LENGTH = 0x5000
  dram (rw) : ORIGIN = 0x3FFE8000, LENGTH = 0x14000
}
STUB_STACK_SIZE = 0x1700;
INCLUDE stub_sections.ld
