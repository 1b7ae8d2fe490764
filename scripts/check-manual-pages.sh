#!/usr/bin/env bash
# Checks manual pages against the programs they describe: each page renders with
# `man --warnings -l` without a warning, has the sections every page has (and the
# installer's page those of its diagnosis, backups and several boards), and names every
# option of its program's --help; brennix's page has a part for each command with every
# option of that command's help.
#   check-manual-pages.sh PAGE_DIR BIN_DIR
# PAGE_DIR holds NAME.1 or NAME.1.gz for quorvinflasher, brennix and varnix-sim; BIN_DIR
# the programs. Exit status 0 when every check passed, else 1 with a line per failure.
set -euo pipefail
pages="$1"
bin="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "check-manual-pages: FAIL: $*" >&2; failures=$((failures + 1)); }

# The options a help text names: "-p", "--port", "--flash_mode"...
options_of() { grep -oE '(^|[ ,(|])--?[A-Za-z][A-Za-z0-9_-]*' | tr -d ' ,(|' | sort -u; }

for page in quorvinflasher brennix varnix-sim; do
  file="$pages/$page.1"
  [ -f "$file" ] || file="$pages/$page.1.gz"
  [ -f "$file" ] || { fail "no page for $page in $pages"; continue; }
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" >"$work/page" 2>"$work/warnings" || fail "man -l $page failed"
  [ ! -s "$work/warnings" ] || fail "$page.1 renders with warnings: $(head -n 5 "$work/warnings")"
  sections=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO")
  [ "$page" = quorvinflasher ] && sections+=(DIAGNOSIS "BACKUP AND RESTORE" "SEVERAL BOARDS")
  for section in "${sections[@]}"; do
    grep -qx "$section" "$work/page" || fail "$page.1 has no $section section"
  done
  # Every option of the program's help is in its page.
  for option in $("$bin/$page" --help 2>&1 | options_of); do
    grep -qF -- "$option" "$work/page" || fail "$page.1 lacks the option $option"
  done
  cp "$work/page" "$work/page.$page"
done
# The installer's synopsis has a line for each form of its command line.
if [ -f "$work/page.quorvinflasher" ]; then
  awk '/^SYNOPSIS$/ {on = 1; next} /^[A-Z]/ {on = 0} on' "$work/page.quorvinflasher" | tr -s ' \n' ' ' >"$work/synopsis"
  for form in "--restore FILE" "--diagnose [PORT]" "--all-ports" "--watch" "--watch-glob PATTERN" "--report FILE"; do
    grep -qF -- "$form" "$work/synopsis" || fail "quorvinflasher.1's synopsis lacks $form"
  done
fi
# Every brennix command has its own part of the page, with every option of its help.
if [ -f "$work/page.brennix" ]; then
  for command in $("$bin/brennix" --help | sed -n 's/^ \{4\}\([a-z_0-9]*\) .*/\1/p'); do
    awk -v c="$command" '$0 == "   " c {on = 1; next} /^   [a-z_0-9]+$/ {on = 0} /^[A-Z]/ {on = 0} on' \
      "$work/page.brennix" >"$work/part"
    [ -s "$work/part" ] || { fail "brennix.1 has no part for the command $command"; continue; }
    for option in $("$bin/brennix" "$command" -h 2>&1 | options_of); do
      [ "$option" = -h ] || [ "$option" = --help ] || grep -qF -- "$option" "$work/part" ||
        fail "brennix.1 lacks the option $option of $command"
    done
  done
  grep -q "ROM Bootloader Utility" "$work/page.brennix" && fail "brennix.1 holds the help's banner line"
  version="$("$bin/brennix" version | tail -n 1)"
  tail -n 1 "$work/page.brennix" | grep -qF "brennix $version" ||
    fail "brennix.1's footer does not say version $version: $(tail -n 1 "$work/page.brennix")"
fi
if ((failures)); then
  echo "check-manual-pages: $failures check(s) failed" >&2
  exit 1
fi
echo "check-manual-pages: every page renders without warnings and names every option"
