/* ESP32-S3: instruction = data + 0x6F0000. Code at data address 0x3FCAF000, data after it,
   all below the ROM's download buffers and stacks at 0x3FCD7E00. */
MEMORY
{
  iram (rx) : ORIGIN = 0x4039F000, LENGTH = 0x5000
  dram (rw) : ORIGIN = 0x3FCB4000, LENGTH = 0x15000
}
STUB_STACK_SIZE = 0x2000;
INCLUDE stub_sections.ld
