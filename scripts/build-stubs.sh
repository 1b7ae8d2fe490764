#!/usr/bin/env bash
# Rebuilds the five flasher stub programs from source with the cross compilers and writes
# their stored form into brennix/stubs/ (stub_images_data.cpp and stub_images.txt).
#
#   scripts/build-stubs.sh [OUTPUT_DIR]
#
# OUTPUT_DIR defaults to brennix/stubs. The ELF files stay in a temporary directory unless
# STUB_KEEP_ELF=DIR is set. The output is the same byte for byte on every run: fixed flags,
# no debug information or time stamps, inputs in a fixed order.
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/brennix/stubs}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

stubs="$root/brennix/stubs"
core_sources=(stub_commands.c stub_core.c stub_flash.c stub_inflate.c stub_md5.c stub_readback.c)
common_flags=(-O2 -std=c99 -ffreestanding -nostdlib -fno-builtin -fno-common
  -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns
  -fno-asynchronous-unwind-tables -fno-ident -Wall -Wextra -Werror)

for tool in xtensa-lx106-elf-gcc riscv64-unknown-elf-gcc python3; do
  command -v "$tool" >/dev/null || { echo "build-stubs: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done

build_family() {
  local family="$1" dir="$work/$1" prefix flags sources
  mkdir -p "$dir"
  case "$family" in
    esp32c3)
      prefix=riscv64-unknown-elf-
      flags=(-march=rv32imc_zicsr -mabi=ilp32 -mno-relax)
      sources=(chip/riscv_start.S chip/watchdogs.c) ;;
    esp8266)
      prefix=xtensa-lx106-elf-
      flags=(-mtext-section-literals -mlongcalls)
      sources=(chip/xtensa_start.S "$family/family.c") ;;
    *)
      prefix=xtensa-lx106-elf-
      flags=(-mtext-section-literals -mlongcalls)
      sources=(chip/xtensa_start.S chip/watchdogs.c) ;;
  esac
  sources+=(chip/chip_main.c chip/chip_uart.c chip/rom_flash.c chip/spi_flash.c chip/support.c)
  for src in "${core_sources[@]}"; do sources+=("core/$src"); done
  local objects=()
  for src in "${sources[@]}"; do
    local obj="$dir/$(echo "$src" | tr / _).o"
    (cd "$stubs" && "${prefix}gcc" "${common_flags[@]}" "${flags[@]}" -I "$family" -I chip -I core \
        -c "$src" -o "$obj")
    objects+=("$obj")
  done
  "${prefix}gcc" "${common_flags[@]}" "${flags[@]}" -Wl,--gc-sections -Wl,--build-id=none \
      -L "$stubs/chip" -T "$stubs/$family/stub.ld" "${objects[@]}" -lgcc -o "$dir/stub.elf"
  "${prefix}objcopy" -O binary -j .text "$dir/stub.elf" "$dir/text.bin"
  "${prefix}objcopy" -O binary -j .data "$dir/stub.elf" "$dir/data.bin"
  "${prefix}nm" "$dir/stub.elf" | awk '$3 ~ /^(stub_entry|_stub_text_start|_stub_ram_start|_stub_ram_end)$/ {print $3, $1}' \
      | sort > "$dir/symbols.txt"
}

families=(esp8266 esp32 esp32s2 esp32s3 esp32c3)
for family in "${families[@]}"; do build_family "$family"; done
if [ -n "${STUB_KEEP_ELF:-}" ]; then
  mkdir -p "$STUB_KEEP_ELF"
  for family in "${families[@]}"; do cp "$work/$family/stub.elf" "$STUB_KEEP_ELF/$family.elf"; done
fi
python3 "$root/scripts/stub_store.py" "$work" "$out" "${families[@]}"
echo "build-stubs: wrote $out/stub_images_data.cpp and $out/stub_images.txt"
