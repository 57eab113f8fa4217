#!/usr/bin/env bash
# A whole install on a 16 GiB and a 256 GiB loop device over sparse files, beside what the same
# work costs with standard tools in the same run: xz -dc of both boot images, then dd writing
# (oflag=direct) and reading back (iflag=direct) as many bytes as the install wrote and read.
# Prints wall times, bytes written and read at the device, the ratio install / (xz + dd), and the
# install's peak memory. Targets: ratio at most 1.2, peak at most 80 MiB.
#
# Usage: sudo bash bench/install_bench.sh [BUILD_DIR] [PACKAGE_DIR]
#   BUILD_DIR holds tests/engine/install_tool (default: build); PACKAGE_DIR defaults to
#   BUILD_DIR/package when it holds boot images, else to the engine tests' package fixture.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/tests/engine/install_tool
[ -x "$tool" ] || { echo "missing $tool: build the tree first (cmake --build $build)" >&2; exit 2; }
pkg=${2:-}
if [ -z "$pkg" ]; then
  if [ -f "$build/package/tarnwick/tarnwick.disk.img.xz" ]; then pkg=$build/package
  else pkg=$build/tests/engine/package_fixture; fi
fi
pkg=$(cd "$pkg" && pwd)
work=$(mktemp -d /tmp/tarn-install-bench-XXXXXX)
loop=
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

stat_sectors() { # field 3 read sectors, field 7 written sectors of a block device
  awk -v f="$2" '{print $f}' "/sys/block/$(basename "$1")/stat"
}
now_us() { echo $(( $(date +%s%N) / 1000 )); }

echo "package: $pkg"
# GPT on a blank disk (found as MBR) includes the one-second pause of a changed partition style.
for run in "16G 0" "16G 1" "256G 0" "256G 1"; do
  set -- $run; size=$1; style=$2
  img=$work/disk-$size.img
  truncate -s "$size" "$img"
  loop=$(losetup -f --show "$img")
  r0=$(stat_sectors "$loop" 3); w0=$(stat_sectors "$loop" 7)
  t0=$(now_us)
  /usr/bin/time -f "%M" -o "$work/peak" "$tool" "$pkg" "$(basename "$loop")" "$style" 0 >"$work/out" || { cat "$work/out"; exit 1; }
  t1=$(now_us)
  sync
  rd=$(( ($(stat_sectors "$loop" 3) - r0) * 512 )); wr=$(( ($(stat_sectors "$loop" 7) - w0) * 512 ))
  install_us=$((t1 - t0))
  peak_kib=$(cat "$work/peak")

  # The same work with standard tools: decode both images, write and read back as many bytes.
  t0=$(now_us)
  xz -dc "$pkg/boot/core.img.xz" >/dev/null
  xz -dc "$pkg/tarnwick/tarnwick.disk.img.xz" >/dev/null
  t1=$(now_us)
  dd if=/dev/zero of="$loop" bs=1M count=$(( (wr + 1048575) / 1048576 )) oflag=direct status=none
  t2=$(now_us)
  dd if="$loop" of=/dev/null bs=1M count=$(( (rd + 1048575) / 1048576 )) iflag=direct status=none
  t3=$(now_us)
  peer_us=$((t3 - t0))
  # On a loop device O_DIRECT stops at the backing file's page cache; the install flushes its writes
  # to the medium, so the same peer with one flush at the end is the like-for-like figure here.
  dd if=/dev/zero of="$loop" bs=1M count=$(( (wr + 1048575) / 1048576 )) oflag=direct conv=fsync status=none
  t4=$(now_us)
  flushed_us=$(( (t1 - t0) + (t4 - t3) + (t3 - t2) ))

  echo "== $size $([ "$style" = 1 ] && echo GPT || echo MBR)"
  echo "  $tool $pkg $(basename "$loop") $style 0"
  echo "    wall $((install_us / 1000)) ms, written $((wr / 1048576)) MiB, read $((rd / 1048576)) MiB, peak $((peak_kib / 1024)) MiB"
  echo "  xz -dc core.img.xz; xz -dc tarnwick.disk.img.xz; dd oflag=direct; dd iflag=direct"
  echo "    wall $((peer_us / 1000)) ms (xz $(( (t1 - t0) / 1000 )) ms, dd write $(( (t2 - t1) / 1000 )) ms, dd read $(( (t3 - t2) / 1000 )) ms)"
  awk -v a="$install_us" -v b="$peer_us" 'BEGIN { printf "  ratio install / (xz + dd): %.2f (target at most 1.2)\n", a / b }'
  echo "  the same with dd conv=fsync: wall $((flushed_us / 1000)) ms"
  awk -v a="$install_us" -v b="$flushed_us" 'BEGIN { printf "  ratio install / (xz + dd conv=fsync): %.2f\n", a / b }'
  echo "  peak memory $((peak_kib / 1024)) MiB (target at most 80 MiB)"
  losetup -d "$loop"; loop=
  rm -f "$img"
done
