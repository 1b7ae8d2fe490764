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

# The package and the fuzz targets build on the side, at a lower priority, while the tests
# run: the tests leave part of both cores idle (they wait on pseudo-terminals, serial servers
# and the virtual display), and the builds take what the tests leave.
package_log="$(mktemp)"
package_out="$(mktemp)"
(
  phase_start "package build"
  status=0
  nice -n 10 bash scripts/package.sh >"$package_out" || status=$?
  phase_end "package build" "$status" alongside
) >"$package_log" 2>&1 &
package_pid=$!
fuzz_log="$(mktemp)"
nice -n 15 bash scripts/fuzz.sh --build >"$fuzz_log" 2>&1 &
fuzz_pid=$!

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase ctest ctest --test-dir build/test --output-on-failure -j2 --timeout 600

# The Debian package, checked as it installs (skipped without dpkg-deb).
if command -v dpkg-deb >/dev/null; then
  package_status=0
  wait "$package_pid" || package_status=$?
  cat "$package_log"
  ((package_status == 0)) || exit "$package_status"
  phase "package check" env QV_PACKAGE_DEB="$(tail -n 1 "$package_out")" bash scripts/check-package.sh
else
  phase "package check" bash scripts/check-package.sh
fi
rm -f "$package_log" "$package_out"
# Every fuzz target for a short while (skipped when clang is not installed); its build was
# made on the side above.
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
cat "$fuzz_log"
rm -f "$fuzz_log"
((fuzz_status == 0)) || exit "$fuzz_status"
phase fuzz bash scripts/fuzz.sh 12
