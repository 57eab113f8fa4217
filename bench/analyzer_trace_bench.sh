#!/usr/bin/env bash
# boot-analyzer trace beside `cat FILE > /dev/null` of the same file, in one run: generated
# simple-trace files of 1,000,005 and of 20,000,000 events. Targets: trace at most 2.5 times cat
# on both, peak at most 48 MiB (the first 1,000,000 events are stored with their argument bytes).
# Usage: bash bench/analyzer_trace_bench.sh     (BUILD_DIR=build, OLD_ANALYZER=, RUNS=11)
source "$(dirname "$0")/analyzer_bench_lib.sh"
runs=${RUNS:-11}
need_space 2

# A trace of N events in the simple-trace layout: a mapping record, then a mix of disk reads with
# 16 argument bytes, serial writes with 8, port reads with 4 and unnamed events without any.
gen_trace() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
kinds = [(5, b'\x00' * 16), (1, b'A' * 8), (7, b'\x01' * 4), (40, b'')]
pack = struct.Struct('<QQQII').pack
recs = [pack(1, eid, 0, 24 + len(args), 4242) + args for eid, args in kinds]
with open(path, 'wb', buffering=1 << 24) as f:
    f.write(struct.pack('<QQQ', 0xFFFFFFFFFFFFFFFF, 0xF2B177CB0AA429B4, 4))
    name = b'guest_unnamed_event'
    f.write(struct.pack('<QQI', 0, 40, len(name)) + name)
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

for n in 1000005 20000000; do
    gen_trace "$work/trace.bin" $n
    peers=("cat $work/trace.bin > /dev/null" "$bin trace $work/trace.bin" "$bin trace $work/trace.bin --format json")
    [ -z "$old" ] || peers+=("$old trace $work/trace.bin")
    compare "$runs" "$work/trace.bin" "trace of $n events" "${peers[@]}"
    rm -f "$work/trace.bin"
done
