#!/usr/bin/env bash
# Sets up the machine, builds the programs, assembles the package directory build/package and starts
# the installer window from there as root (through sudo or pkexec when run by a user).
# Build only, without starting the window: scripts/build.sh --no-start, or TARN_NO_START=1
# (also the case under CI=true and when there is no display).
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j"$(nproc)"
if [ -f package/assemble.sh ]; then
  bash package/assemble.sh build build/package
fi

if [ "${1:-}" = --no-start ] || [ "${TARN_NO_START:-0}" = 1 ] || [ "${CI:-}" = true ]; then
  exit 0
fi
program=$PWD/build/package/Tarnwick2Disk
if [ ! -x "$program" ]; then
  echo "build/package has no Tarnwick2Disk; nothing to start" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "no display to show the installer on; start it later with: sudo $program"
  exit 0
fi
cd build/package
if [ "$(id -u)" -eq 0 ]; then
  exec "$program"
elif command -v sudo >/dev/null; then
  exec sudo "$program"
else
  exec pkexec env DISPLAY="${DISPLAY:-}" LANG="${LANG:-}" XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}" "$program"
fi
