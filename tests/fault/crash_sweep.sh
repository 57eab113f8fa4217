#!/usr/bin/env bash
# The crash-state sweep on demand: any number of crash states of every operation, or all of them
# (CI judges a small seeded sample of each). A number of states is drawn evenly over the epochs of
# the operation and, inside each epoch, over the kinds of states (crash_record.h), so that every
# epoch is judged once the number is at least the number of epochs. Prints one line per operation
# (epochs, writes, states built, the seed, the epochs judged, states judged and failed, the
# verdicts) and exits non-zero when any state broke a promise. TARN_CRASH_SEED picks the sample
# (default: from the commit).
# Usage: tests/fault/crash_sweep.sh [BUILD_DIR] [GTEST_FILTER] [STATES_PER_OPERATION] [JOBS]
#   BUILD_DIR defaults to build; GTEST_FILTER e.g. '*gpt_fix*:*partresize_p*'; STATES 0 = all;
#   JOBS (default 1) processes share each operation's states (every JOBS-th state each; each
#   process records the operation once itself). The install and update operations have some 8700
#   states each (most of them torn writes of the 32 MiB EFI partition), 1-3 s apiece: a full run
#   of all operations takes a day; give a number to judge that many seeded states per operation.
#   A state whose written bytes equal those of one judged before in the same process takes that
#   verdict ("distinct" counts the states judged; TARN_CRASH_DEDUP=0 judges every one).
set -u
build=${1:-build}
filter=${2:-*}
states=${3:-0}
jobs=${4:-1}
bin=$build/tests/fault/fault_test_crash_states
[ -x "$bin" ] || { echo "no $bin: build the release tree first"; exit 2; }
work=$(mktemp -d /tmp/tarn-crash-sweep-XXXXXX)
trap 'rm -rf "$work"' EXIT
pids=()
for ((i = 0; i < jobs; i++)); do
  TARN_CRASH_STATES=$states TARN_CRASH_SHARD=$i/$jobs TARN_CRASH_REPORT=$work/report.$i \
    "$bin" --gtest_filter="Operations/CrashStates.*/$filter" >"$work/log.$i" 2>&1 &
  pids+=($!)
done
rc=0
for pid in "${pids[@]}"; do
  wait "$pid" || rc=1
done
cat "$work"/log.* | grep -E -A1 'trace:|^state:' | grep -v -- '^--' | head -80
echo "== crash states per operation =="
# One line per operation: the shards' judged states and verdicts added up, the longest time.
cat "$work"/report.* 2>/dev/null | awk '
  {
    op = $2; sub(/^op=/, "", op)
    if (!(op in head)) { order[++n] = op; head[op] = $3 " " $4 " " $5 " " $6 " " $7 }
    for (i = 8; i <= NF; i++) {
      if ($i ~ /^judged=/) { v = $i; sub(/^judged=/, "", v); judged[op] += v }
      if ($i ~ /^distinct=/) { v = $i; sub(/^distinct=/, "", v); distinct[op] += v }
      if ($i ~ /^failed=/) { v = $i; sub(/^failed=/, "", v); failed[op] += v }
      if ($i ~ /^seed=/) { seed[op] = $i }
      if ($i ~ /^epochs_judged=/) { v = $i; sub(/^epochs_judged=/, "", v); if (v + 0 > ej[op]) ej[op] = v + 0 }
    }
    line = $0
    while (match(line, /\[[^]]*\]=[0-9]+/)) {
      item = substr(line, RSTART, RLENGTH); line = substr(line, RSTART + RLENGTH)
      name = item; sub(/=[0-9]+$/, "", name); count = item; sub(/^.*=/, "", count)
      key = op SUBSEP name
      if (!(key in verdict)) names[op] = names[op] SUBSEP name
      verdict[key] += count
    }
    if (match($0, /seconds=[0-9]+/)) { s = substr($0, RSTART + 8, RLENGTH - 8) + 0; if (s > secs[op]) secs[op] = s }
  }
  END {
    for (k = 1; k <= n; k++) {
      op = order[k]
      out = "crash-states op=" op " " head[op] " " seed[op] " epochs_judged=" ej[op] " judged=" judged[op] \
            " distinct=" distinct[op] " failed=" failed[op] + 0
      m = split(substr(names[op], 2), list, SUBSEP)
      for (j = 1; j <= m; j++) out = out " " list[j] "=" verdict[op SUBSEP list[j]]
      print out " seconds=" secs[op]
    }
  }'
exit $rc
