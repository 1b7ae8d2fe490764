#!/usr/bin/env bash
# Rebuilds the flasher stubs into a temporary directory and fails when the result differs
# from the committed brennix/stubs/stub_images_data.cpp and stub_images.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
bash "$root/scripts/build-stubs.sh" "$tmp" >/dev/null
status=0
for f in stub_images_data.cpp stub_images.txt; do
  if ! cmp -s "$tmp/$f" "$root/brennix/stubs/$f"; then
    echo "check-stubs: brennix/stubs/$f differs from a fresh build; run scripts/build-stubs.sh and commit" >&2
    diff "$root/brennix/stubs/$f" "$tmp/$f" | head -20 >&2 || true
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-stubs: the committed stub images match their sources"
exit "$status"
