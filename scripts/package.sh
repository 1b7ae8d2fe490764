#!/usr/bin/env bash
# Builds the Debian package: a Release build of the programs, the window module, their manual
# pages and completions in build/release, and build/package/quorvinflasher_VERSION_ARCH.deb.
# Install it with `apt install ./build/package/quorvinflasher_*.deb`.
#   QV_PACKAGE_BUILD=DIR  another build directory (default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_PACKAGE_BUILD:-$root/build/release}"
out="$root/build/package"
cd "$root"

for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done

# Debian's compiler and linker flags with every hardening feature; no debug information, the
# binaries are stripped. The prefix map keeps this directory's name out of the binaries.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
strip_g() { local flags=" $1 "; flags="${flags// -g / }"; flags="${flags# }"; echo "${flags% }"; }
CFLAGS="$CPPFLAGS $(strip_g "$CFLAGS")"
CXXFLAGS="$CPPFLAGS $(strip_g "$CXXFLAGS")"
# Dates in the package (manual pages, changelog) are the last commit's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)"
  export SOURCE_DATE_EPOCH
fi

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DQV_BUILD_TESTS=OFF -DQV_BUILD_GUI=ON -DQV_BUILD_BENCHMARKS=OFF -DQV_PACKAGE=ON \
  -DQV_PACKAGE_OUTPUT_DIR="$out" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
# Only what the package holds.
cmake --build "$build" --target quorvinflasher quorvinflasher_window brennix varnix-sim qv_package_files
mkdir -p "$out"
rm -f "$out"/quorvinflasher_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
deb=("$out"/quorvinflasher_*.deb)
[ -f "${deb[0]}" ] || { echo "package.sh: cpack wrote no package into $out" >&2; exit 1; }
echo "${deb[0]}"
