#!/usr/bin/env bash
# Renders the installer window under Xvfb to PNG files, in every language of a package directory:
# main window at its minimum size, partition configuration dialog, About box, install confirmation
# and a window in the middle of an install (a real one on a loop device of its own when run as root
# with a package that holds the boot images). Texts that need more room than their widget has are
# named on the output.
# Usage: scripts/window-shots.sh [PACKAGE_DIR] [OUT_DIR]   (defaults: build/package, build/window-shots)
set -eu
cd "$(dirname "$0")/.."
pkg=${1:-build/package}
out=${2:-build/window-shots}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target window_shots >/dev/null
if [ ! -f "$pkg/tool/languages.json" ]; then
  echo "no $pkg/tool/languages.json: build the package first (scripts/build.sh)" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Whatever happens to the program, the loop device of its install shot does not stay attached.
release_shot_disk() {
  if [ "$(id -u)" -eq 0 ] && [ -e "$out/shot-disk.img" ]; then
    losetup -j "$out/shot-disk.img" | cut -d: -f1 | while read -r dev; do losetup -d "$dev"; done
    rm -f "$out/shot-disk.img"
  fi
}
trap release_shot_disk EXIT
xvfb-run -a -s "-screen 0 1280x900x24" build/tests/gui/window_shots "$pkg" "$out"
