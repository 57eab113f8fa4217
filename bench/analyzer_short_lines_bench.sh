#!/usr/bin/env bash
# boot-analyzer analyze (the serial reader, the boot timeline and every report) beside
# `grep -F -c -f` of the classifier's keywords, on serial logs of short lines without time stamps,
# in alternating runs of one process each:
#   - 128 MiB of very short lines (0 to 8 random characters),
#   - 256 MiB of a kernel line followed by twenty lines "ok".
# Target: analyze at most 1.2 times grep. serial (the reader alone) is shown beside them.
# Usage: bash bench/analyzer_short_lines_bench.sh     (BUILD_DIR=build, OLD_ANALYZER=, RUNS=7)
source "$(dirname "$0")/analyzer_bench_lib.sh"
runs=${RUNS:-7}
need_space 1

# The keywords of the classifier's rules, as the serial benchmark lists them.
sed -n '/^cat > "\$work\/keywords" <<.KEYS.$/,/^KEYS$/p' bench/analyzer_serial_bench.sh | sed '1d;$d' > "$work/keywords"
[ -s "$work/keywords" ] || { echo "no keyword list in bench/analyzer_serial_bench.sh" >&2; exit 2; }

make_tiny_log "$work/tiny.log"
mkdir "$work/dir"
ln "$work/tiny.log" "$work/dir/serial.log"
peers=("grep -F -c -f $work/keywords $work/tiny.log > $work/grep.out"
       "$bin analyze $work/dir"
       "$bin serial $work/tiny.log")
[ -z "$old" ] || peers+=("$old analyze $work/dir")
compare "$runs" "$work/tiny.log" "serial log of 128 MiB in lines of 0 to 8 characters" "${peers[@]}"
rm -rf "$work/tiny.log" "$work/dir"

python3 -c "
import sys
line = b'[    1.000000] usb 1-1: x\n' + b'ok\n' * 20
with open(sys.argv[1], 'wb') as f:
    block = line * ((1 << 20) // len(line))
    left = 256 << 20
    while left > 0:
        f.write(block[:left]); left -= min(left, len(block))
" "$work/short.log"
mkdir "$work/dir"
ln "$work/short.log" "$work/dir/serial.log"
peers=("grep -F -c -f $work/keywords $work/short.log > $work/grep.out"
       "$bin analyze $work/dir"
       "$bin serial $work/short.log")
[ -z "$old" ] || peers+=("$old analyze $work/dir")
compare "$runs" "$work/short.log" "serial log of 256 MiB: a kernel line, then twenty of \"ok\"" "${peers[@]}"
