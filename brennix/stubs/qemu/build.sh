#!/usr/bin/env bash
# Builds the stub core with the QEMU test board for rv32 (virt) and lx106 (lx60-nommu):
#   build.sh OUTPUT_DIR   -> OUTPUT_DIR/stub-riscv.elf, OUTPUT_DIR/stub-xtensa.elf
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
stubs="$(dirname "$here")"
out="$1"
mkdir -p "$out"
core=(core/stub_commands.c core/stub_core.c core/stub_flash.c core/stub_inflate.c core/stub_md5.c core/stub_readback.c)
common=(-Os -std=c99 -ffreestanding -nostdlib -fno-builtin -ffunction-sections -fdata-sections
  -fno-tree-loop-distribute-patterns -Wall -Wextra -I core -I chip -Wl,--gc-sections -L chip)
cd "$stubs"
riscv64-unknown-elf-gcc "${common[@]}" -march=rv32imc_zicsr -mabi=ilp32 -mno-relax \
  -DQEMU_UART_BASE=0x10000000u -DQEMU_UART_STRIDE=1u -I esp32c3 \
  -T qemu/qemu_riscv.ld chip/riscv_start.S qemu/qemu_main.c chip/support.c "${core[@]}" -lgcc \
  -o "$out/stub-riscv.elf"
xtensa-lx106-elf-gcc "${common[@]}" -mtext-section-literals -mlongcalls \
  -DQEMU_UART_BASE=0x9D050020u -DQEMU_UART_STRIDE=4u -I esp8266 \
  -T qemu/qemu_xtensa.ld chip/xtensa_start.S qemu/qemu_main.c chip/support.c "${core[@]}" -lgcc \
  -o "$out/stub-xtensa.elf"
