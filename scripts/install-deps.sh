#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libserialport-dev libcurl4-openssl-dev libzip-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  libssl-dev zlib1g-dev libdeflate-dev libwxgtk3.2-dev libtelnet-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ser2net python3-serial
  python3 zip unzip xvfb xauth openssl fonts-dejavu-core
  clang libclang-rt-14-dev
  dpkg-dev debhelper file lintian desktop-file-utils man-db bash-completion
  minisign mold
  gcc-xtensa-lx106 binutils-xtensa-lx106 gcc-riscv64-unknown-elf binutils-riscv64-unknown-elf picolibc-riscv64-unknown-elf qemu-system-misc
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
