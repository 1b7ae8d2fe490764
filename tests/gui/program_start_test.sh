#!/bin/sh
# The installer's start without a window: the command line never loads the toolkit, and
# without a reachable display the program says so in one line and ends with status 1.
# Usage: program_start_test.sh PROGRAM
program=$1
expected="no display: run with a package argument for the command line, or set DISPLAY"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# No display named, and a display that cannot be reached (the window module is loaded then).
for display in "" ":59999"; do
  output=$(env -u WAYLAND_DISPLAY DISPLAY="$display" "$program" 2>&1)
  status=$?
  [ "$status" = 1 ] || fail "DISPLAY='$display': exit status $status, expected 1"
  [ "$output" = "$expected" ] || fail "DISPLAY='$display': printed '$output'"
done

# The command line does not load the window's libraries.
loaded=$(LD_DEBUG=files "$program" --help 2>&1 >/dev/null | grep -c -e 'libwx_' -e 'libgtk' -e 'quorvinflasher-window')
[ "$loaded" = 0 ] || fail "--help loaded the window's libraries"

if [ "$failures" -eq 0 ]; then echo "3 passed, 0 failed"; exit 0; fi
echo "$((3 - failures)) passed, $failures failed"
exit 1
