#!/usr/bin/env bash
# tarnwick-record's trace conversion beside `wc -l` of the same log, in one run and with the log
# already in the page cache: a log of 10,000,000 lines as QEMU's log trace backend writes them
# (serial, disk and port events with their arguments, and a few of QEMU's own messages).
# Prints each command with its wall time and lines per second, and the ratio; the target is a
# conversion at most 5 times as long as `wc -l`.
#
# Usage: bash bench/record_trace_convert_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR holds tools/record/tarnwick-record (default: build); WORK_DIR gets the generated log
#   (about 700 MB) and the trace file (default: a new directory under /tmp, removed at the end).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/tools/record/tarnwick-record
[ -x "$bin" ] || { echo "missing $bin: build the tree first (cmake --build $build)" >&2; exit 2; }
work=${2:-$(mktemp -d /tmp/tarn-record-bench-XXXXXX)}
mkdir -p "$work"
cleanup() { rm -f "$work/qemu.log" "$work/trace.bin"; rmdir "$work" 2>/dev/null || true; }
trap cleanup EXIT
lines=10000000

awk -v n=$lines 'BEGIN {
    for (i = 0; i < n; i++) {
        sec = 1797851138 + int(i / 100000); usec = (i * 7) % 1000000; k = i % 10
        if (k < 4)      printf "24127@%d.%06d:serial_write write addr 0x%02x val 0x%02x\n", sec, usec, i % 8, i % 256
        else if (k < 6) printf "24127@%d.%06d:serial_read read addr 0x05 val 0x60\n", sec, usec
        else if (k < 8) printf "24128@%d.%06d:ide_ioport_read IDE PIO rd @ 0x1f7 (Status); val 0x58; bus 0x55d1c2a3b4c0 IDEState 0x55d1c2a3b5d0\n", sec, usec
        else if (k < 9) printf "24128@%d.%06d:cd_read_sector lba=%d\n", sec, usec, i
        else if (i % 100000 == 9) printf "qemu-system-x86_64: warning: a message of QEMU itself %d\n", i
        else            printf "24129@%d.%06d:blk_co_preadv blk 0x55d1c2a3b4c0 bs 0x55d1c2a3c000 offset %d bytes 2048 flags 0x0\n", sec, usec, i * 2048
    }
}' > "$work/qemu.log"
bytes=$(stat -c %s "$work/qemu.log")
cat "$work/qemu.log" > /dev/null

time_ns() {
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    echo $((end - start))
}
echo "log: $work/qemu.log, $lines lines, $bytes bytes"
wc_ns=$(time_ns wc -l "$work/qemu.log")
conv_ns=$(time_ns "$bin" --convert-trace "$work/qemu.log" "$work/trace.bin")
events=$("$build/tools/analyzer/boot-analyzer" trace "$work/trace.bin" 2>/dev/null | awk '/^Total events:/ { print $3 }' || true)
awk -v w="$wc_ns" -v c="$conv_ns" -v n=$lines -v cmd="$bin --convert-trace qemu.log trace.bin" -v ev="${events:-?}" \
    -v tb="$(stat -c %s "$work/trace.bin")" 'BEGIN {
    printf "%-60s %8.3f s %12.0f lines/s\n", "wc -l qemu.log", w / 1e9, n / (w / 1e9)
    printf "%-60s %8.3f s %12.0f lines/s  (%s events, trace.bin %d bytes)\n", cmd, c / 1e9, n / (c / 1e9), ev, tb
    printf "conversion / wc -l: %.2f (target: at most 5)\n", c / w
}'
