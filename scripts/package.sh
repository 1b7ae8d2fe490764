#!/usr/bin/env bash
# Builds the Debian packages from the source package in debian/: dpkg-buildpackage -us -uc -b
# on a copy of the sources, with Debian's own compiler and linker flags (debhelper, cmake).
# The results go to build/package: quorvinflasher_VERSION_ARCH.deb, its debug symbols
# quorvinflasher-dbgsym_VERSION_ARCH.deb, the .buildinfo and the .changes. The last line
# printed is the package. Install it with `apt install ./build/package/quorvinflasher_*.deb`.
#   QV_PACKAGE_BUILD=DIR  where the sources are copied and built (default build/debian)
#   QV_PACKAGE_JOBS=N     parallel jobs of the build (default 2)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${QV_PACKAGE_BUILD:-$root/build/debian}"
out="$root/build/package"
cd "$root"

for tool in dpkg-buildpackage dh dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done

# dpkg-buildpackage writes its results beside the source tree, and debian/rules clean
# removes what the build made: both happen on a copy of the sources (the files git knows,
# as they are in the work tree), never in this tree.
source_name="$(dpkg-parsechangelog -S Source)"
version="$(dpkg-parsechangelog -S Version)"
copy="$work/$source_name-$version"
rm -rf "$copy"
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$copy"

jobs="${QV_PACKAGE_JOBS:-2}"
rm -f "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo
(cd "$copy" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
   dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { tail -n 40 "$work/build.log" >&2; echo "package.sh: dpkg-buildpackage failed; the log is $work/build.log" >&2; exit 1; }

mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
mv "$work"/*_"$version"_*.deb "$work/${source_name}_${version}_${arch}.changes" \
   "$work/${source_name}_${version}_${arch}.buildinfo" "$out"/
deb="$out/${source_name}_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "package.sh: dpkg-buildpackage wrote no $deb" >&2; exit 1; }
echo "$deb"
