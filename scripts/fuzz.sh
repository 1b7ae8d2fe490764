#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz, replays the committed seeds and past
# findings, then runs every target for SECONDS (default 60) each; a target whose single
# runs cost much more than the others' gets a multiple of that time (SHARE below), and
# TARGET=SECONDS on the command line sets one target's time outright. The targets run side by
# side, one a core (QV_FUZZ_JOBS sets how many). A table at the end gives each target's time,
# executions and new inputs.
# New inputs collect in build/fuzz/corpus/TARGET, findings in build/fuzz/findings/TARGET.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET[=SECONDS]...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
# Shares of the slow targets (1 when absent), set so that each runs at least 10,000 inputs
# in the short run (scripts/test.sh: 12 s); docs/fuzzing.md has the measured rates.
declare -A SHARE=([sim_stub_cpu]=6 [stub_flash_images]=3 [stub_flash]=2)
# The longest input each target is given (-max_len): what its parser meets, so that a long
# run keeps its rate instead of gathering ever longer inputs (4096 when absent).
declare -A MAX_LEN=([catalog]=16384 [package]=65536 [package_url]=16384 [url]=16384 [image]=16384 [elf]=16384
  [link_responses]=16384 [stub_codecs]=16384)
if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: clang is not installed; skipping the fuzz targets"
  exit 0
fi
source scripts/phases.sh
# One libFuzzer process a core: the targets run side by side, each for its own time.
jobs=${QV_FUZZ_JOBS:-$(nproc)}
fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_BUILD_GUI=OFF -DQV_BUILD_TESTS=OFF -DQV_FAST_LINKER=ON >/dev/null &&
    cmake --build build/fuzz --target fuzz_targets
}
phase "fuzz build" fuzz_build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The seeds and every input that once found something, under clang's sanitizers.
# QV_FUZZ_REPLAY=0 leaves this out where a clang sanitizer build has just replayed the same
# inputs as its tests (scripts/test.sh); each run below starts with its seeds in any case.
if [ "${QV_FUZZ_REPLAY:-1}" != 0 ]; then
  phase "fuzz replay" ctest --test-dir build/fuzz --output-on-failure -j"$jobs"
fi

targets=("$@")
((${#targets[@]})) || mapfile -t targets < build/fuzz/fuzz_targets.txt
names=()
times=()
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  if [[ $t == *=* ]]; then
    names+=("${t%%=*}")
    times+=("${t#*=}")
  else
    names+=("$t")
    times+=($((seconds * ${SHARE[$t]:-1})))
  fi
done

# run_target NAME SECONDS: one libFuzzer run; its log is build/fuzz/NAME.log.
run_target() {
  local t=$1 time_t=$2
  local work=build/fuzz/corpus/$t findings=build/fuzz/findings/$t
  mkdir -p "$work" "$findings"
  local dirs=("$work" "tests/fuzz/corpus/$t")
  [ -d "tests/fuzz/regressions/$t" ] && dirs+=("tests/fuzz/regressions/$t")
  build/fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$time_t" -max_len="${MAX_LEN[$t]:-4096}" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 "${dirs[@]}" > "build/fuzz/$t.log" 2>&1
}

# The longest runs start first, so that the last ones to finish are short.
order=()
while read -r _ i; do order+=("$i"); done < <(
  for i in "${!names[@]}"; do echo "${times[$i]} $i"; done | sort -k1,1nr -k2,2n)

phase_start "fuzz runs"
declare -A pid_of=() status_of=()
running=0
for i in "${order[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: ${names[$i]} for ${times[$i]}s"
  run_target "${names[$i]}" "${times[$i]}" &
  pid_of[$i]=$!
  running=$((running + 1))
done
for i in "${order[@]}"; do
  status_of[$i]=0
  wait "${pid_of[$i]}" || status_of[$i]=$?
done

status=0
summary=()
for i in "${!names[@]}"; do
  t=${names[$i]}
  time_t=${times[$i]}
  findings=build/fuzz/findings/$t
  if ((status_of[$i] != 0)); then
    echo "fuzz: $t FOUND SOMETHING: see build/fuzz/$t.log and $findings/"
    tail -40 "build/fuzz/$t.log"
    status=1
    result=FOUND
  else
    result=ok
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build/fuzz/$t.log" | tail -1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "build/fuzz/$t.log" | tail -1)
  echo "fuzz: $t: ${execs:-?} executions, ${added:-?} new inputs"
  summary+=("$(printf '%-20s %8s %12s %10s %10s  %s' "$t" "$time_t" "${execs:-?}" \
    "$( [ -n "$execs" ] && echo $((execs / time_t)) || echo ?)" "${added:-?}" "$result")")
done
echo
echo "fuzz: summary ($jobs at a time)"
printf '%-20s %8s %12s %10s %10s  %s\n' target seconds executions "per sec" "new" result
for line in "${summary[@]}"; do echo "$line"; done
phase_end "fuzz runs" "$status"
