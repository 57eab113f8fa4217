#!/usr/bin/env bash
# Runs a test several times on a few processors that busy loops keep full, to show that a boot test
# driving QEMU does not depend on the machine being idle (a busy CI runner). The busy loops are
# started here and stopped here, by their process ids; the command and its children inherit the
# processor set. Prints one line per run and the count of passes.
#
# Usage: under_load.sh RUNS CPUS LOOPS COMMAND [ARGS...]
#   e.g. sudo tests/package/under_load.sh 5 2-5 12 tests/package/mok_enroll_test.sh build/package .
set -u
[ $# -ge 4 ] || { echo "usage: under_load.sh RUNS CPUS LOOPS COMMAND [ARGS...]" >&2; exit 2; }
runs=$1 cpus=$2 loops=$3
shift 3
command -v taskset >/dev/null || { echo "taskset is not installed" >&2; exit 2; }
out=$(mktemp -d "${TMPDIR:-/tmp}/tarn-under-load-XXXXXX")
busy=()
stop_busy() {
  local p
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null; done
  busy=()
}
trap stop_busy EXIT
for ((i = 0; i < loops; i++)); do
  taskset -c "$cpus" bash -c 'while :; do :; done' &
  busy+=($!)
done
echo "$loops busy loops on processors $cpus; output of each run in $out"
passed=0
for ((run = 1; run <= runs; run++)); do
  start=$SECONDS
  if taskset -c "$cpus" "$@" >"$out/run-$run.txt" 2>&1; then
    passed=$((passed + 1))
    echo "run $run: ok ($((SECONDS - start)) s)"
  else
    echo "run $run: FAIL ($((SECONDS - start)) s), see $out/run-$run.txt"
  fi
done
stop_busy
echo "$passed of $runs runs passed"
[ "$passed" = "$runs" ]
