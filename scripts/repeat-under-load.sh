#!/usr/bin/env bash
# Runs tests again and again on two cores that are kept busy, to find the ones that fail only under
# load: ctest --repeat until-fail for the tests whose names match the pattern, pinned to cores 0
# and 1, beside CPU hogs and writers that flush to the disk, all started and stopped here.
# Usage: scripts/repeat-under-load.sh BUILD_DIR PATTERN [RUNS] [CPU_HOGS] [IO_HOGS]
# Prints ctest's summary; exits with ctest's status. The hogs' files go to a temporary directory
# that is removed at the end.
set -u
build=${1:?usage: repeat-under-load.sh BUILD_DIR PATTERN [RUNS] [CPU_HOGS] [IO_HOGS]}
pattern=${2:?usage: repeat-under-load.sh BUILD_DIR PATTERN [RUNS] [CPU_HOGS] [IO_HOGS]}
runs=${3:-50}
cpu=${4:-6}
io=${5:-2}
work=$(mktemp -d /tmp/tarn-load-XXXXXX)
hogs=()
stop() {
    for pid in "${hogs[@]}"; do
        kill -- "-$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap stop EXIT
# Each hog leads a process group of its own, so that stopping it also stops the dd it runs.
for _ in $(seq 1 "$cpu"); do
    setsid taskset -c 0,1 sh -c 'while :; do :; done' &
    hogs+=($!)
done
for i in $(seq 1 "$io"); do
    setsid taskset -c 0,1 sh -c "while :; do dd if=/dev/zero of='$work/io.$i' bs=1M count=256 conv=fsync status=none; done" &
    hogs+=($!)
done
cd "$build" && taskset -c 0,1 ctest -R "$pattern" --repeat until-fail:"$runs" --output-on-failure
