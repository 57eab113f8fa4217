#!/usr/bin/env bash
# Assembles the package directory the programs run from:
#   <out>/Tarnwick2Disk, tarncli, boot-analyzer   the programs (those that are built)
#   <out>/tarnwick/version                        the package's Tarnwick version
#   <out>/boot/, <out>/tool/                      boot images and tools (added as they exist)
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
for dir in boot tool; do
  if [ -d "$src/$dir" ]; then
    cp -r "$src/$dir/." "$out/$dir/"
  fi
done
echo "package directory: $out"
