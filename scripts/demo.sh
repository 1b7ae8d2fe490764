#!/usr/bin/env bash
# Installs what is needed, builds a release build into build/release and runs the installer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
cmake --build build/release --target quorvinflasher
echo "+ quorvinflasher --help"
build/release/flasher/quorvinflasher --help
