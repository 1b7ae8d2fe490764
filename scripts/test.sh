#!/usr/bin/env bash
# Installs what is needed, builds the test build (AddressSanitizer + UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The committed stub images must be what their sources build to.
bash scripts/check-stubs.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON
cmake --build build/test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/test --output-on-failure -j2 --timeout 600
# The Debian package: a Release build in build/release, checked as it installs (skipped
# without dpkg-deb).
bash scripts/check-package.sh
# Every fuzz target for a short while (skipped when clang is not installed).
bash scripts/fuzz.sh 12
