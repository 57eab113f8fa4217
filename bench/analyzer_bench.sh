#!/usr/bin/env bash
# boot-analyzer throughput and peak memory beside `cat FILE > /dev/null` of the same file, in the
# same run and with the file already in the page cache:
#   - trace on generated simple-trace files of 1,000,005 and of 20,000,000 events,
#   - serial and analyze on a generated 1 GiB serial log (the recorded real boot, repeated),
#   - serial and analyze on a serial log of one 100 MiB line.
# Prints each command with its wall time, MB/s (10^6 bytes per second) and peak resident memory.
#
# Usage: bash bench/analyzer_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR holds tools/analyzer/boot-analyzer (default: build); WORK_DIR gets the generated
#   files, about 2.9 GB (default: a new directory under /tmp, removed at the end).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/tools/analyzer/boot-analyzer
[ -x "$bin" ] || { echo "missing $bin: build the tree first (cmake --build $build)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is not installed" >&2; exit 2; }
work=${2:-$(mktemp -d /tmp/tarn-analyzer-bench-XXXXXX)}
mkdir -p "$work"
cleanup() {
    rm -f "$work"/trace_1m.bin "$work"/trace_20m.bin "$work"/serial_1g.log "$work"/oneline.log
    rm -rf "$work"/logdir_1g "$work"/logdir_line "$work"/time.out
    rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

# A trace of N events in the simple-trace layout: a mapping record, then a mix of disk reads with
# 16 argument bytes, serial writes with 8, port reads with 4 and unnamed events without any.
gen_trace() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
kinds = [(5, b'\x00' * 16), (1, b'A' * 8), (7, b'\x01' * 4), (40, b'')]
with open(path, 'wb', buffering=1 << 24) as f:
    f.write(struct.pack('<QQQ', 0xFFFFFFFFFFFFFFFF, 0xF2B177CB0AA429B4, 4))
    name = b'guest_unnamed_event'
    f.write(struct.pack('<QQI', 0, 40, len(name)) + name)
    pack = struct.Struct('<QQQII').pack
    chunk = []
    for i in range(n):
        eid, args = kinds[i & 3]
        chunk.append(pack(1, eid, 1000 + i * 250, 24 + len(args), 4242) + args)
        if len(chunk) == 65536:
            f.write(b''.join(chunk))
            chunk = []
    f.write(b''.join(chunk))
PY
}

# measure LABEL FILE CMD...: cat of FILE, then CMD, each with wall time, MB/s and peak memory.
measure() {
    local label=$1 file=$2
    shift 2
    local bytes
    bytes=$(stat -c %s "$file")
    cat "$file" > /dev/null    # into the page cache for both runs
    for run in cat tool; do
        local start end cmd
        if [ $run = cat ]; then cmd=(cat "$file"); else cmd=("$@"); fi
        start=$(date +%s%N)
        /usr/bin/time -f %M -o "$work/time.out" "${cmd[@]}" > /dev/null
        end=$(date +%s%N)
        local ns=$((end - start)) kb
        kb=$(tail -n 1 "$work/time.out")
        awk -v l="$label" -v c="${cmd[*]}" -v b="$bytes" -v ns="$ns" -v kb="$kb" 'BEGIN {
            printf "%-22s %-64s %8.3f s %9.1f MB/s %9.1f MiB peak\n", l, c, ns / 1e9, b / (ns / 1e9) / 1e6, kb / 1024 }'
    done
}

echo "boot-analyzer: $bin; files in $work"
gen_trace "$work/trace_1m.bin" 1000005
measure "trace 1,000,005 ev" "$work/trace_1m.bin" "$bin" trace "$work/trace_1m.bin"
measure "trace 1,000,005 json" "$work/trace_1m.bin" "$bin" trace "$work/trace_1m.bin" --format json
rm -f "$work/trace_1m.bin"

gen_trace "$work/trace_20m.bin" 20000000
measure "trace 20,000,000 ev" "$work/trace_20m.bin" "$bin" trace "$work/trace_20m.bin"
rm -f "$work/trace_20m.bin"

python3 - "$work/serial_1g.log" tests/analyzer/fixtures/serial_boot.log <<'PY'
import sys
boot = open(sys.argv[2], 'rb').read()
block = boot * ((1 << 20) // len(boot) + 1)
with open(sys.argv[1], 'wb') as f:
    written = 0
    while written < (1 << 30):
        part = block[:(1 << 30) - written]
        f.write(part)
        written += len(part)
PY
measure "serial 1 GiB" "$work/serial_1g.log" "$bin" serial "$work/serial_1g.log"
mkdir -p "$work/logdir_1g"
mv "$work/serial_1g.log" "$work/logdir_1g/serial.log"
measure "analyze 1 GiB" "$work/logdir_1g/serial.log" "$bin" analyze "$work/logdir_1g"
rm -rf "$work/logdir_1g"

python3 -c "import sys; open(sys.argv[1], 'wb').write(b'[' + b'7' * (100 << 20) + b' x 1024x768 Kernel panic\n')" \
    "$work/oneline.log"
measure "serial 100 MiB line" "$work/oneline.log" "$bin" serial "$work/oneline.log"
mkdir -p "$work/logdir_line"
mv "$work/oneline.log" "$work/logdir_line/serial.log"
measure "analyze 100 MiB line" "$work/logdir_line/serial.log" "$bin" analyze "$work/logdir_line"
