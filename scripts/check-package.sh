#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh: dpkg-buildpackage on debian/) and checks them
# as a user would meet them: the files the package holds, its debug symbols package, the
# unpacked programs, the window module found through the installed layout, the desktop entry,
# the manual pages, the bash completions and lintian --pedantic on the .changes.
# Skipped, with a message, where dpkg-deb is not installed.
#   QV_PACKAGE_DEB=FILE  check FILE instead of building the package
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if ! command -v dpkg-deb >/dev/null; then
  echo "check-package: SKIPPED: dpkg-deb is not installed, no Debian package to check"
  exit 0
fi

failures=0
fail() { echo "check-package: FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "check-package: ok: $*"; }

# QV_PACKAGE_DEB names a package built before; without it the package is built now.
source scripts/phases.sh
deb="${QV_PACKAGE_DEB:-}"
if [ -z "$deb" ]; then
  phase_start "package build"
  deb="$(bash scripts/package.sh | tail -n 1)"
  phase_end "package build"
fi
echo "check-package: $deb"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ---- Contents
dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
expected=(
  /usr/bin/quorvinflasher /usr/bin/brennix /usr/bin/varnix-sim
  "/usr/lib/$multiarch/quorvinflasher/quorvinflasher-window.so"
  /usr/share/applications/quorvinflasher.desktop
  /usr/share/icons/hicolor/scalable/apps/quorvinflasher.svg
  /usr/share/man/man1/quorvinflasher.1.gz /usr/share/man/man1/brennix.1.gz /usr/share/man/man1/varnix-sim.1.gz
  /usr/share/bash-completion/completions/quorvinflasher /usr/share/bash-completion/completions/brennix
  /usr/share/doc/quorvinflasher/copyright /usr/share/doc/quorvinflasher/changelog.gz
  /usr/share/doc/quorvinflasher/examples/varnix-demo-1.0.0.zip /usr/share/doc/quorvinflasher/production.md.gz
  /usr/lib/udev/rules.d/70-quorvinflasher.rules
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/quorvinflasher.png")
done
missing=0
for path in "${expected[@]}"; do
  grep -qxF "$path" "$work/contents" || { fail "the package lacks $path"; missing=1; }
done
((missing)) || pass "dpkg-deb --contents lists all ${#expected[@]} files"

version="$(dpkg-deb -f "$deb" Version)"
project_version="$(sed -n 's/^project(quorvinflasher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ "$version" = "$project_version" ] && pass "version $version" || fail "package version '$version', project '$project_version'"
depends="$(dpkg-deb -f "$deb" Depends)"
# Found by dpkg-shlibdeps, but libcurl4, which the program loads on its first download.
for library in libc6 'libstdc\+\+6' libserialport0 libzip4 libssl3 'libwxgtk3\.2-[0-9]+' libcurl4; do
  grep -Eq "(^|, )($library)( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
pass "Depends: $depends"

# ---- Unpacked files
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
leaks=""
while IFS= read -r -d '' file; do
  if [[ $file == *.gz ]]; then content() { zcat "$1"; }; else content() { cat "$1"; }; fi
  if content "$file" | grep -qaF -e "$root" -e "$(dirname "$root")/"; then leaks+=" ${file#"$work"}"; fi
done < <(find "$work/root" "$work/control" -type f -print0)
[ -z "$leaks" ] && pass "no build paths in any file" || fail "build paths in:$leaks"

grep -q 'TAG+="uaccess"' "$work/root/usr/lib/udev/rules.d/70-quorvinflasher.rules" &&
  [ "$(grep -c 'TAG+="uaccess"' "$work/root/usr/lib/udev/rules.d/70-quorvinflasher.rules")" -ge 8 ] ||
  fail "the udev rule does not tag the adapters for uaccess"
for id in '"10c4".*"ea60"' '"1a86".*"7523"' '"1a86".*"5523"' '"1a86".*"55d4"' '"1a86".*"55d3"' '"0403".*"6001"' \
          '"0403".*"6010"' '"0403".*"6014"' '"0403".*"6015"' '"067b".*"2303"' '"303a", TAG'; do
  grep -Eq "idVendor}==$id" "$work/root/usr/lib/udev/rules.d/70-quorvinflasher.rules" || fail "the udev rule lacks $id"
done
# The maintainer script must succeed where udev does not run (as here, or in a chroot).
sh "$work/control/postinst" configure && sh "$work/control/postrm" remove && pass "maintainer scripts" ||
  fail "the maintainer scripts fail without udev"

bin="$work/root/usr/bin"
"$bin/quorvinflasher" --help >"$work/out" 2>&1 && grep -q "usage: quorvinflasher" "$work/out" &&
  pass "quorvinflasher --help" || fail "quorvinflasher --help: $(cat "$work/out")"
"$bin/brennix" version >"$work/out" 2>&1 && grep -q "^brennix v" "$work/out" &&
  pass "brennix version" || fail "brennix version: $(cat "$work/out")"
"$bin/varnix-sim" --version >"$work/out" 2>&1 && grep -q "$project_version" "$work/out" &&
  pass "varnix-sim --version" || fail "varnix-sim --version: $(cat "$work/out")"
# The example package, flashed onto the virtual board by the unpacked program; the serial log
# that follows runs until it is stopped.
"$bin/quorvinflasher" -p sim://esp32 "$work/root/usr/share/doc/quorvinflasher/examples/varnix-demo-1.0.0.zip" \
  >"$work/out" 2>&1 </dev/null & flasher=$!
for _ in $(seq 1200); do
  grep -q "Done! Flashing is complete!" "$work/out" && break
  kill -0 $flasher 2>/dev/null || break
  sleep 0.1
done
kill $flasher 2>/dev/null || true
wait $flasher 2>/dev/null || true
grep -q "Hash of data verified" "$work/out" && grep -q "Done! Flashing is complete!" "$work/out" &&
  pass "the example package flashes onto sim://esp32" || fail "flashing the example package: $(tail -n 5 "$work/out")"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$bin/quorvinflasher" >"$work/out" 2>&1 || status=$?
[ $status -eq 1 ] && grep -q "no display" "$work/out" && pass "no display: $(cat "$work/out")" ||
  fail "without a display: status $status, $(cat "$work/out")"
if command -v xvfb-run >/dev/null; then
  # The unpacked program has no module beside it: the window opens only from the installed layout.
  cat >"$work/window.sh" <<'EOS'
"$1" >"$2" 2>&1 & program=$!
for _ in $(seq 150); do
  if grep -q quorvinflasher-window.so "/proc/$program/maps" 2>/dev/null; then
    grep -o '/[^ ]*quorvinflasher-window.so' "/proc/$program/maps" | head -n 1 >"$3"
    break
  fi
  kill -0 $program 2>/dev/null || break
  sleep 0.2
done
kill $program 2>/dev/null
wait $program 2>/dev/null
exit 0
EOS
  : >"$work/module"
  VARNIX_CATALOG_URL=http://127.0.0.1:9 xvfb-run -a sh "$work/window.sh" "$bin/quorvinflasher" "$work/out" "$work/module" ||
    true
  module="$(cat "$work/module")"
  [ "$(readlink -f "$module" 2>/dev/null)" = "$(readlink -f "$work/root/usr/lib/$multiarch/quorvinflasher/quorvinflasher-window.so")" ] &&
    pass "the window module loads from the installed layout under Xvfb" ||
    fail "the window did not load its module from the installed layout: ${module:-none}; $(head -n 5 "$work/out")"
else
  echo "check-package: xvfb-run is not installed: the window is not started"
fi

# ---- Desktop entry, manual pages, completions
desktop-file-validate "$work/root/usr/share/applications/quorvinflasher.desktop" >"$work/out" 2>&1 &&
  [ ! -s "$work/out" ] && pass "desktop-file-validate" || fail "desktop-file-validate: $(cat "$work/out")"
exec_line="$(sed -n 's/^Exec=//p' "$work/root/usr/share/applications/quorvinflasher.desktop")"
[ "$exec_line" = quorvinflasher ] || fail "the desktop entry starts '$exec_line', not the window"

bash scripts/check-manual-pages.sh "$work/root/usr/share/man/man1" "$bin" && pass "manual pages render without warnings and list every option" ||
  fail "manual pages (above)"

if [ -f /usr/share/bash-completion/bash_completion ]; then
  # Completes a command line as bash would at its end (words split at blanks and around
  # colons) and prints the candidates.
  complete_line() {
    bash --norc -c '
      source /usr/share/bash-completion/bash_completion
      source "$1/usr/share/bash-completion/completions/${2%% *}"
      COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; COMP_WORDS=()
      for word in $COMP_LINE; do
        while [[ $word == *:* ]]; do
          [[ -n ${word%%:*} ]] && COMP_WORDS+=("${word%%:*}")
          COMP_WORDS+=(":"); word=${word#*:}
        done
        [[ -n $word ]] && COMP_WORDS+=("$word")
      done
      [[ $COMP_LINE == *[\ :] ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      func=$(complete -p "${COMP_WORDS[0]}" | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
      "$func" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}"' _ "$work/root" "$1"
  }
  check_completion() {  # the command line, then a candidate it must offer
    complete_line "$1" | grep -qxF -- "$2" || fail "completing '$1' does not offer $2"
  }
  check_completion "quorvinflasher --upl" --upload-baud-rate
  check_completion "quorvinflasher --upload-baud-rate 9" 921600
  check_completion "quorvinflasher -p sim://e" //esp32
  check_completion "quorvinflasher -p sim://esp32s3" //esp32s3beta2
  check_completion "quorvinflasher --diagnose sim://e" //esp32
  [ "$(complete_line "quorvinflasher -" | grep -cx -- -p)" = 1 ] || fail "completing 'quorvinflasher -' offers -p more than once"
  complete_line "quorvinflasher -p /" | grep -q '\*' && fail "completing a port offers a pattern that matched nothing"
  grep -qF '/dev/ttyACM*' "$work/root/usr/share/bash-completion/completions/quorvinflasher" ||
    fail "the completion does not offer /dev/ttyACM* ports"
  check_completion "brennix read_f" read_flash
  check_completion "brennix --ch" --chip
  check_completion "brennix --chip esp32c" esp32c3
  check_completion "brennix -p sim://esp32 read_mac --h" --help
  pass "bash completions"
else
  fail "bash-completion is not installed (bash scripts/install-deps.sh)"
fi

# ---- Debug symbols, licence, lintian
dbgsym="${deb/quorvinflasher_/quorvinflasher-dbgsym_}"
if [ -f "$dbgsym" ]; then
  # grep reads the whole listing: stopping at the first match would end dpkg-deb with SIGPIPE.
  dpkg-deb --contents "$dbgsym" | grep '/usr/lib/debug/.build-id/.*\.debug$' >/dev/null &&
    pass "debug symbols in $(basename "$dbgsym")" || fail "$(basename "$dbgsym") holds no debug symbols"
else
  fail "no debug symbols package beside $deb"
fi
grep -q '^License: Expat' "$work/root/usr/share/doc/quorvinflasher/copyright" &&
  pass "copyright: MIT (Expat)" || fail "the copyright file does not name the MIT licence"
changes="${deb%.deb}.changes"
if command -v lintian >/dev/null; then
  if [ -f "$changes" ]; then target="$changes"; else target="$deb"; fi
  lintian --pedantic --fail-on error,warning,info,pedantic --allow-root "$target" >"$work/lintian" 2>&1 &&
    status=0 || status=$?
  cat "$work/lintian"
  [ $status -eq 0 ] && [ ! -s "$work/lintian" ] && pass "lintian --pedantic on $(basename "$target") reports nothing" ||
    fail "lintian --pedantic: status $status"
else
  echo "check-package: lintian is not installed: the package is not checked by it"
fi

if ((failures)); then
  echo "check-package: $failures check(s) failed" >&2
  exit 1
fi
echo "check-package: all checks passed"
