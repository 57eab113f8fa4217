#!/usr/bin/env bash
# Boots disks installed from a package directory in QEMU and saves the Tarnwick boot menu of each
# boot as a PNG file (the boots of tests/package/boot_proof_test.sh, run as root).
# Usage: scripts/menu-shots.sh [PACKAGE_DIR] [OUT_DIR]   (defaults: build/package, build/menu-shots)
set -eu
cd "$(dirname "$0")/.."
pkg=${1:-build/package}
out=${2:-build/menu-shots}
if [ ! -f "$pkg/tarnwick/tarnwick.disk.img.xz" ] || [ ! -x "$pkg/tarnwick-install" ]; then
  echo "$pkg holds no assembled package: run scripts/build.sh first" >&2
  exit 1
fi
mkdir -p "$out"
SHOTS_DIR=$(cd "$out" && pwd) bash tests/package/boot_proof_test.sh "$pkg" .
ls "$out"/*.png
