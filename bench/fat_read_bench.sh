#!/usr/bin/env bash
# Reading a 30 MiB file out of a FAT16 volume image: the FAT library with the image held in
# memory and with the image read through its file (page cache warm), beside mcopy of the same
# file to /dev/null. Prints MiB/s of each, best of five runs.
#
# Usage: bash bench/fat_read_bench.sh [BUILD_DIR]   (BUILD_DIR holds tests/fat/fat_read_tool; default build)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/tests/fat/fat_read_tool
[ -x "$tool" ] || { echo "missing $tool: build the tree first (cmake --build $build)" >&2; exit 2; }
work=$(mktemp -d /tmp/tarn-fat-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

img=$work/fat16.img
truncate -s 64M "$img"
mkfs.fat -F 16 "$img" >/dev/null
head -c $((30 * 1048576)) /dev/urandom >"$work/file30"
mcopy -i "$img" "$work/file30" ::/FILE30.BIN
cat "$img" >/dev/null

echo "\$ $tool mem $img /FILE30.BIN"
"$tool" mem "$img" /FILE30.BIN
echo "\$ $tool file $img /FILE30.BIN"
"$tool" file "$img" /FILE30.BIN

best=0
for run in 1 2 3 4 5; do
    start=$(date +%s%N)
    mcopy -i "$img" ::/FILE30.BIN - >/dev/null
    end=$(date +%s%N)
    rate=$(( 30 * 1000000000 / (end - start) ))
    [ "$rate" -gt "$best" ] && best=$rate
done
echo "\$ mcopy -i $img ::/FILE30.BIN - >/dev/null"
echo "mcopy best of 5 (process start included): $best MiB/s"
