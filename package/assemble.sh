#!/usr/bin/env bash
# Assembles the package directory the programs run from:
#   <out>/Tarnwick2Disk, tarncli, boot-analyzer   the programs (those that are built)
#   <out>/tarnwick/version                        the package's Tarnwick version
#   <out>/boot/boot.img, boot/core.img.xz         first-sector template and BIOS core image
#   <out>/tarnwick/tarnwick.disk.img.xz           the EFI partition image (with the live add-on
#                                                 built from BUILD_DIR/tools/live-init)
#   <out>/tool/languages.json, TarnwickWorker.sh  language table and non-destructive install
# The boot loaders are signed with the key named by TARNWICK_SIGNING_KEY / TARNWICK_SIGNING_CERT,
# or with a key made once in BUILD_DIR/package-key.
# Usage: assemble.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2
src=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out/tarnwick" "$out/boot" "$out/tool"
cp "$src/tarnwick/version" "$out/tarnwick/version"
for prog in gui/Tarnwick2Disk tools/cli/tarncli tools/analyzer/boot-analyzer \
            tools/install/tarnwick-install tools/record/tarnwick-record; do
  if [ -x "$build/$prog" ]; then
    cp "$build/$prog" "$out/"
  fi
done
bash "$src/boot/build.sh" "$out"
mkdir -p "$build/package-key" "$build/package-live"
bash "$src/live/build.sh" "$build/tools/live-init/tarnwick-live-init" "$build/package-live/live-init.img"
bash "$src/efi/build.sh" "$out" "$(cd "$build/package-key" && pwd)" "$build/package-live/live-init.img"
if [ -d "$src/tool" ]; then
  cp -r "$src/tool/." "$out/tool/"
fi
echo "package directory: $out"
