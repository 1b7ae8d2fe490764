#!/usr/bin/env bash
# Installs what is needed and runs every check: the committed stub images against their
# sources, the test build (AddressSanitizer + UBSan, clang where installed) with every test,
# the Debian package, and every fuzz target for a short while. Ends with a table of each
# phase's wall time. docs/testing.md has the measured times and the faster inner loop
# (scripts/quick.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh

phase install bash scripts/install-deps.sh

# The stub images are cross-built on the side while the test build compiles: they take one
# process at a time and a few seconds of it.
stub_log="$(mktemp)"
(
  phase_start "stub check"
  status=0
  bash scripts/check-stubs.sh || status=$?
  phase_end "stub check" "$status" alongside
) >"$stub_log" 2>&1 &
stub_pid=$!

# clang compiles the sanitizer build in about half of g++'s time; g++ builds the package.
compiler=()
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
build_tests() {
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON \
    -DQV_FAST_LINKER=ON "${compiler[@]}" >/dev/null &&
    cmake --build build/test
}
phase "test build" build_tests

stub_status=0
wait "$stub_pid" || stub_status=$?
cat "$stub_log"
rm -f "$stub_log"
((stub_status == 0)) || exit "$stub_status"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase ctest ctest --test-dir build/test --output-on-failure -j2 --timeout 600

# The Debian package, built and checked as it installs (skipped without dpkg-deb).
phase "package check" bash scripts/check-package.sh
# Every fuzz target for a short while (skipped when clang is not installed); the script
# reports its build, the replay of the seeds and the runs as phases of this table.
# ctest has replayed the fuzz seeds and past findings under clang's sanitizers already where the
# test build is clang's: the fuzz step then only runs the targets.
replay=1
((${#compiler[@]})) && replay=0
phase fuzz env QV_FUZZ_REPLAY=$replay bash scripts/fuzz.sh 12
