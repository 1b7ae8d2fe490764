#!/usr/bin/env bash
# Builds (Release, no sanitizers) and runs the several-boards benchmark (bench/boards_bench.cpp):
# the example package onto 8 paced virtual boards at once against one board alone.
# Prints a Markdown table; docs/performance.md keeps the last one. Takes about two minutes.
#   scripts/bench-boards.sh [BOARDS] [--stub-cpu] [--unpaced] [--ser2net]
# (--ser2net: each board behind a ser2net of its own, flashed through rfc2217:// ports)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BENCH_BUILD:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_GUI=ON \
  -DQV_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j2 boards_bench quorvinflasher varnix-sim >/dev/null
exec "$build/bench/boards_bench" "$@"
