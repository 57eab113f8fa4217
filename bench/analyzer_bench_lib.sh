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

# run_once CMD: wall seconds and peak resident MiB of one run of the shell command CMD.
run_once() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/time.out" sh -c "exec $1" > /dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v kb="$(tail -n 1 "$work/time.out")" 'BEGIN { printf "%.4f %.1f\n", ns / 1e9, kb / 1024 }'
}

# compare RUNS FILE LABEL CMD...: runs the commands in turn, RUNS rounds, with FILE in the page
# cache, and prints each command with its median wall time, MB/s of FILE and largest peak memory,
# and its time as a multiple of the first command's.
compare() {
    local runs=$1 file=$2 label=$3
    shift 3
    local bytes n i
    bytes=$(stat -c %s "$file")
    cat "$file" > /dev/null
    n=$#
    for ((r = 0; r < runs; r++)); do
        i=0
        for cmd in "$@"; do
            run_once "$cmd" >> "$work/runs.$i"
            i=$((i + 1))
        done
    done
    echo "== $label ($bytes bytes, median of $runs alternating runs)"
    local base=""
    i=0
    for cmd in "$@"; do
        local med peak
        med=$(sort -n -k1,1 "$work/runs.$i" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
        peak=$(sort -n -k2,2 "$work/runs.$i" | tail -n 1 | cut -d' ' -f2)
        [ -n "$base" ] || base=$med
        awk -v c="$cmd" -v t="$med" -v p="$peak" -v b="$bytes" -v base="$base" 'BEGIN {
            printf "  %8.3f s %9.1f MB/s %8.1f MiB peak %6.2fx  %s\n", t, b / t / 1e6, p, t / base, c }'
        rm -f "$work/runs.$i"
        i=$((i + 1))
    done
}
