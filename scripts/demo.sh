#!/usr/bin/env bash
# Installs what is needed, builds a release build into build/release and runs the main job:
# flashing the example release package onto a board. With no board named in VARNIX_PORT it
# uses a virtual ESP32 whose flash lands in build/release/virtual-flash.bin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
cmake --build build/release --target quorvinflasher
port="${VARNIX_PORT:-sim://esp32?flash=$PWD/build/release/virtual-flash.bin}"
echo "+ quorvinflasher -p '$port' examples/varnix-demo-1.0.0.zip"
build/release/flasher/quorvinflasher -p "$port" examples/varnix-demo-1.0.0.zip
