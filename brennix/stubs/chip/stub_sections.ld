/* Section placement shared by every stub. A family's script defines the `iram` and `dram`
   regions and STUB_STACK_SIZE, then includes this file. Only .text and .data are uploaded;
   .bss is cleared at start, .noinit (the core's state) and the stack are left as found. */
ENTRY(stub_entry)

SECTIONS
{
  .text : ALIGN(4)
  {
    _stub_text_start = .;
    KEEP(*(.entry.text))
    *(.literal .text .literal.* .text.*)
    . = ALIGN(4);
    _stub_text_end = .;
  } > iram

  /* Constants live in data RAM: instruction RAM takes only 32-bit accesses on some chips. */
  .data : ALIGN(4)
  {
    _stub_ram_start = .;
    *(.rodata .rodata.* .srodata .srodata.*)
    *(.data .data.* .sdata .sdata.*)
    . = ALIGN(4);
  } > dram

  .bss (NOLOAD) : ALIGN(4)
  {
    _bss_start = .;
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } > dram

  .noinit (NOLOAD) : ALIGN(16)
  {
    *(.noinit .noinit.*)
  } > dram

  .stack (NOLOAD) : ALIGN(16)
  {
    . += STUB_STACK_SIZE;
    _stack_top = .;
    _stub_ram_end = .;
  } > dram

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) *(.xtensa.info) *(.xt.*) *(.riscv.attributes) }
}
