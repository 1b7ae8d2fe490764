# Wall times of a script's phases, printed as a table when the script ends (also when a phase
# fails), with the CPU time the whole machine spent meanwhile (from /proc/stat: on 2 cores a
# phase that keeps both busy shows twice its wall time). Sourced by scripts/test.sh, check-package.sh and fuzz.sh; a script started by another
# adds its rows to the first one's table instead of printing its own.
#   phase NAME COMMAND...      runs COMMAND as phase NAME; a failure ends the script with its status
#                              (the phases of a script it starts are shown indented under it)
#   phase_start NAME / phase_end NAME [STATUS]   the same around work that is not one command
# The machine's busy time so far, in clock ticks (all CPUs: user, nice, system, irq, softirq,
# steal); 0 where /proc/stat cannot be read.
_phases_busy_ticks() {
  local label user nice system idle iowait irq softirq steal rest
  read -r label user nice system idle iowait irq softirq steal rest </proc/stat 2>/dev/null || { echo 0; return; }
  echo $((user + nice + system + irq + softirq + steal))
}
_phases_hz=$(getconf CLK_TCK 2>/dev/null || echo 100)
if [ -z "${QV_PHASES:-}" ]; then
  QV_PHASES="$(mktemp)"
  QV_PHASES_OWNER=$BASHPID
  export QV_PHASES
  _phases_table() {
    local status=$?
    [ "${QV_PHASES_OWNER:-}" = "$BASHPID" ] || return "$status"
    # Work started on the side ends with the script.
    local pids
    pids="$(jobs -p)"
    [ -z "$pids" ] || kill $pids 2>/dev/null || true
    local total=$(( ${EPOCHREALTIME/./} - _phases_begin ))
    local total_cpu=$(( ($(_phases_busy_ticks) - _phases_busy_begin) / _phases_hz ))
    local install=0
    echo
    printf '%-22s %9s %8s %7s  %s\n' phase seconds minutes "CPU s" result
    local start depth name micros result
    local note cpu
    while IFS=$'\t' read -r start depth name micros cpu result note; do
      [ -z "$note" ] || result="$result, $note"
      [ "$name" = install ] && install=$micros
      name="$(printf '%*s%s' $((2 * depth)) '' "$name")"
      printf '%-22s %9.1f %8s %7s  %s\n' "$name" "$(_phases_seconds "$micros")" "$(_phases_minutes "$micros")" "$cpu" \
        "$result"
    done < <(sort -n -s -k1,1 "$QV_PHASES")
    printf '%-22s %9.1f %8s %7s  %s\n' "total" "$(_phases_seconds "$total")" "$(_phases_minutes "$total")" "$total_cpu" \
      "$([ "$status" -eq 0 ] && echo ok || echo "FAILED ($status)")"
    if ((install)); then
      local rest=$((total - install))
      printf '%-22s %9.1f %8s\n' "total without install" "$(_phases_seconds "$rest")" "$(_phases_minutes "$rest")"
    fi
    if grep -q $'\talongside' "$QV_PHASES"; then
      echo "(a phase marked 'alongside' ran at the same time as the one after it)"
    fi
    rm -f "$QV_PHASES"
    return "$status"
  }
  _phases_seconds() { printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)); }
  _phases_minutes() { local s=$(($1 / 1000000)); printf '%d:%02d' $((s / 60)) $((s % 60)); }
  _phases_begin=${EPOCHREALTIME/./}
  _phases_busy_begin=$(_phases_busy_ticks)
  trap _phases_table EXIT
fi

declare -A _phase_t0=() _phase_busy0=()
phase_start() { _phase_t0[$1]=${EPOCHREALTIME/./}; _phase_busy0[$1]=$(_phases_busy_ticks); }
# phase_end NAME [STATUS [NOTE]]: records the phase; a non-zero STATUS ends the script.
phase_end() {
  local name=$1 status=${2:-0} note=${3:-}
  local start=${_phase_t0[$name]}
  local micros=$(( ${EPOCHREALTIME/./} - start ))
  local cpu=$(( ($(_phases_busy_ticks) - ${_phase_busy0[$name]:-0}) / _phases_hz ))
  local result=ok
  ((status == 0)) || result="FAILED ($status)"
  [ -z "$note" ] || result="$result"$'\t'"$note"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$start" "${QV_PHASES_DEPTH:-0}" "$name" "$micros" "$cpu" "$result" >>"$QV_PHASES"
  ((status == 0)) || exit "$status"
}
phase() {
  local name=$1 status=0
  shift
  phase_start "$name"
  QV_PHASES_DEPTH=$((${QV_PHASES_DEPTH:-0} + 1)) "$@" || status=$?
  phase_end "$name" "$status"
}
