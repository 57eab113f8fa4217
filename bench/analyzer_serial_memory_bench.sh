#!/usr/bin/env bash
# boot-analyzer serial and analyze on a generated 10 GiB serial log that holds lines of up to
# 100 MiB between repeats of the recorded real boot, with a kernel panic on its last line: peak
# memory must stay at 64 MiB or below, and the panic must be in the verdict.
# Usage: bash bench/analyzer_serial_memory_bench.sh     (BUILD_DIR=build, OLD_ANALYZER=)
source "$(dirname "$0")/analyzer_bench_lib.sh"
need_space 11
mkdir "$work/dir"
log=$work/dir/serial.log
python3 - "$log" tests/analyzer/fixtures/serial_boot.log <<'PY'
import sys
boot = open(sys.argv[2], 'rb').read()
total = 10 << 30
with open(sys.argv[1], 'wb') as f:
    written = 0
    n = 0
    while written < total - (1 << 20):
        # lengths of 1 to 100 MiB; each long line ends in a resolution and a driver name
        size = (1 + n * 37 % 100) << 20
        line = b'[  %d.000000] ' % (n + 10) + b'7' * size + b' 1024x768 virtio_gpu\n'
        f.write(line[:total - written])
        written += min(len(line), total - written)
        part = boot[:max(0, total - written - 100)]
        f.write(part)
        written += len(part)
        n += 1
    f.write(b'\n[ 9999.000000] Kernel panic - not syncing: end of the recording\n')
PY
echo "== serial log of $(stat -c %s "$log") bytes with lines of up to 100 MiB"
for cmd in "$bin serial $log" "$bin analyze $work/dir" ${old:+"$old serial $log"}; do
    read -r secs mib < <(run_once "$cmd")
    printf '  %8.2f s %8.1f MiB peak  %s\n' "$secs" "$mib" "$cmd"
done
"$bin" serial "$log" | sed -n '2,4p' | sed 's/^/  serial: /'
grep -E '^(BOOT_RESULT|KERNEL_PANIC_COUNT|GRAPHICS_DRIVERS|GRAPHICS_RESOLUTION)=' "$work/dir/analysis.meta" | sed 's/^/  analysis.meta: /'
