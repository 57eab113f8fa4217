# Shared by the boot-analyzer benchmarks (sourced): the program, a work directory that is removed
# at the end, and side-by-side timing of commands on the same file.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bin=$build/tools/analyzer/boot-analyzer
[ -x "$bin" ] || { echo "missing $bin: build the tree first (cmake --build $build)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is not installed" >&2; exit 2; }
# OLD_ANALYZER=path adds an older boot-analyzer build to every comparison.
old=${OLD_ANALYZER:-}
work=$(mktemp -d "${WORK_PARENT:-/tmp}/tarn-analyzer-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# need_space GIB: refuses to start without that much room for the generated files.
need_space() {
    local free_kb
    free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
    if [ "$free_kb" -lt $(($1 * 1024 * 1024 + 1024 * 1024)) ]; then
        echo "need $1 GiB free under $work for the generated files" >&2
        exit 2
    fi
}

# run_once CMD: wall seconds, peak resident MiB and CPU seconds (user + system) of one run of the
# shell command CMD. The CPU time is less disturbed than the wall time by other work on a loaded
# machine, so both are reported.
run_once() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f "%M %U %S" -o "$work/time.out" sh -c "exec $1" > /dev/null
    end=$(date +%s%N)
    tail -n 1 "$work/time.out" | awk -v ns=$((end - start)) '{ printf "%.4f %.1f %.3f\n", ns / 1e9, $1 / 1024, $2 + $3 }'
}

# compare RUNS FILE LABEL CMD...: runs the commands in turn, RUNS rounds (alternating, each round
# starting with the next command, so that a change of the machine's load falls on all alike), with FILE in the page cache, and
# prints each command with its median wall time, the spread (fastest and slowest run), MB/s of
# FILE and largest peak memory, and its median time as a multiple of the first command's; then
# the median and spread of the per-round ratios to the first command. The load average is printed
# before and after, since other work on the machine shows in every figure.
compare() {
    local runs=$1 file=$2 label=$3
    shift 3
    local bytes n i
    bytes=$(stat -c %s "$file")
    cat "$file" > /dev/null
    n=$#
    local load_before
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    local cmds=("$@") k
    for ((r = 0; r < runs; r++)); do
        # Each round starts with another command, so that none always runs first after a pause.
        for ((k = 0; k < n; k++)); do
            i=$(( (r + k) % n ))
            run_once "${cmds[$i]}" >> "$work/runs.$i"
        done
    done
    echo "== $label ($bytes bytes, median of $runs alternating runs; load $load_before -> $(cut -d' ' -f1-3 /proc/loadavg))"
    local base="" cpu_base=""
    i=0
    for cmd in "$@"; do
        local med peak lo hi ratio cpu
        med=$(sort -n -k1,1 "$work/runs.$i" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
        lo=$(sort -n -k1,1 "$work/runs.$i" | head -n 1 | cut -d' ' -f1)
        hi=$(sort -n -k1,1 "$work/runs.$i" | tail -n 1 | cut -d' ' -f1)
        peak=$(sort -n -k2,2 "$work/runs.$i" | tail -n 1 | cut -d' ' -f2)
        [ -n "$base" ] || base=$med
        # Per-round ratio to the first command: round r of this command over round r of the first.
        ratio=$(paste -d' ' "$work/runs.$i" "$work/runs.0" | awk '{ print $1 / $4 }' | sort -n |
                awk '{ r[NR] = $1 } END { printf "%.2f (%.2f-%.2f)", r[int((NR + 1) / 2)], r[1], r[NR] }')
        # CPU seconds: median and the median ratio to the first command.
        cpu=$(sort -n -k3,3 "$work/runs.$i" | awk '{ t[NR] = $3 } END { print t[int((NR + 1) / 2)] }')
        [ -n "$cpu_base" ] || cpu_base=$cpu
        awk -v c="$cmd" -v t="$med" -v lo="$lo" -v hi="$hi" -v p="$peak" -v b="$bytes" -v base="$base" -v q="$ratio" 'BEGIN {
            printf "  %8.3f s (%.3f-%.3f) %9.1f MB/s %8.1f MiB peak %6.2fx, per round %s  %s\n", t, lo, hi, b / t / 1e6, p, t / base, q, c }'
        awk -v cpu="$cpu" -v cb="$cpu_base" 'BEGIN { printf "           cpu %.3f s (user + system), %.2fx of the first command'"'"'s\n", cpu, (cb > 0 ? cpu / cb : 0) }'
        i=$((i + 1))
    done
    for ((i = 0; i < n; i++)); do rm -f "$work/runs.$i"; done
}

# make_tiny_log FILE: 128 MiB of lines of 0 to 8 random characters (the same ones every time).
make_tiny_log() {
python3 - "$1" <<'PY'
import random, sys
random.seed(7)
alpha = b'abcdefghijklmnopqrstuvwxyz0123456789 .:-'
lines = [bytes(random.choice(alpha) for _ in range(random.randint(0, 8))) for _ in range(200000)]
block = b'\n'.join(lines) + b'\n'
with open(sys.argv[1], 'wb') as f:
    left = 128 << 20
    while left > 0:
        f.write(block[:left]); left -= min(left, len(block))
PY
}
