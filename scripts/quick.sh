#!/usr/bin/env bash
# The inner loop: rebuilds the test build incrementally and runs the tests of the subsystems
# that a change touches, the slow ones left out. The change is every file that differs from
# HEAD (staged or not) and every new file; each maps to the tests of its subsystem.
#   scripts/quick.sh                 the tests of the changed subsystems
#   scripts/quick.sh LABEL...        the tests of these subsystems (link, flasher, sim, ...)
#   scripts/quick.sh --all           every test but the slow ones
#   scripts/quick.sh --list          the labels and what a change to each directory runs
# CTEST_ARGS adds arguments to ctest (for example CTEST_ARGS='-R Slip'). The first run makes the
# whole build (as scripts/test.sh does); later runs rebuild only what the change touched.
set -euo pipefail
cd "$(dirname "$0")/.."

# Source directory -> the test labels that exercise it first.
labels_for() {
  case "$1" in
    tests/*) local rest=${1#tests/}; echo "${rest%%/*}" ;;
    brennix/link/*) echo link ;;
    brennix/families/*) echo families ;;
    brennix/flash/*) echo flash ;;
    brennix/images/*) echo images ;;
    brennix/tool/*) echo tool ;;
    brennix/stubs/*) echo stubs ;;
    sim/*) echo sim ;;
    flasher/*) echo flasher ;;
    catalog/*) echo catalog ;;
    gui/*) echo gui ;;
    platform/*) echo platform ;;
  esac
}

if [ "${1:-}" = --list ]; then
  echo "labels: link families flash images tool stubs sim flasher fault_matrix catalog gui platform fuzz slow"
  echo "brennix/<dir> -> <dir> (link, families, flash, images, tool, stubs); sim -> sim; flasher -> flasher;"
  echo "catalog -> catalog; gui -> gui; platform -> platform; tests/<dir> -> <dir>"
  exit 0
fi

labels=()
if [ "${1:-}" = --all ]; then
  labels=(.)
elif (($#)); then
  labels=("$@")
else
  while read -r file; do
    label="$(labels_for "$file")"
    [ -n "$label" ] && labels+=("$label")
  done < <({ git diff --name-only HEAD; git ls-files --others --exclude-standard; } | sort -u)
  if ((${#labels[@]} == 0)); then
    echo "quick: no change under a subsystem's directory; name labels or use --all (--list shows them)"
    exit 0
  fi
fi
mapfile -t labels < <(printf '%s\n' "${labels[@]}" | sort -u)

compiler=()
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
if [ ! -f build/test/build.ninja ]; then
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON \
    -DQV_FAST_LINKER=ON "${compiler[@]}" >/dev/null
fi
cmake --build build/test

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
select=()
[ "${labels[*]}" = . ] || select=(-L "^($(IFS='|'; echo "${labels[*]}"))\$")
echo "quick: ctest ${select[*]} -LE ^slow\$ ${CTEST_ARGS:-}"
# shellcheck disable=SC2086
ctest --test-dir build/test --output-on-failure -j"$(nproc)" --timeout 600 "${select[@]}" -LE '^slow$' ${CTEST_ARGS:-}
