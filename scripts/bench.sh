#!/usr/bin/env bash
# Builds (Release, no sanitizers) and runs the flashing benchmark (bench/flash_bench.cpp) on
# the paced virtual board, then times the installer's start-up (`quorvinflasher --help`).
# Prints a Markdown table; docs/performance.md keeps the last one. Takes about ten minutes.
#   scripts/bench.sh [--quick]     --quick: the example package only
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BENCH_BUILD:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_GUI=ON \
  -DQV_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j2 flash_bench quorvinflasher >/dev/null
exec "$build/bench/flash_bench" "$@"
