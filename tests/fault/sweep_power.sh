#!/usr/bin/env bash
# Proves the power of the crash-state sweep: each patch under tests/fault/mutations/ makes one
# crash-safety fault in the product. Each is applied to a clean copy of the committed tree (a git
# worktree of HEAD, put back with git checkout before the next patch), the targets the sweep needs
# are built (one build directory for the copy, so each patch rebuilds only what it touches), and
# the sweep runs on the operation the patch's first line names ("# operation: NAME") with the
# default sample. A patch is caught when the sweep fails; one that does not apply, names no
# operation or does not build is a failure of this script, never a skip.
# Prints one line per patch: caught or MISSED, the states judged, the states that failed, the
# seed and the seconds; exits 0 only when every patch was caught.
# Usage: tests/fault/sweep_power.sh [PATCH...]     (default: every patch under tests/fault/mutations/)
#   TARN_CRASH_SEED (default 21) and TARN_POWER_STATES (states per operation; default per
#   operation below) change the sample; TARN_POWER_JOBS (default 2) processes share each sweep.
#   TARN_POWER_CI=1 runs CI's sweep instead: every operation with CI's sample (the seed from the
#   commit unless TARN_CRASH_SEED is given), as a CI run of the patched tree would.
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(git -C "$here" rev-parse --show-toplevel) || { echo "not inside a git tree"; exit 2; }
if [ $# -gt 0 ]; then
  patches=()
  for p in "$@"; do patches+=("$(cd "$(dirname "$p")" && pwd)/$(basename "$p")"); done
else
  patches=("$here"/mutations/*.patch)
fi
[ -e "${patches[0]}" ] || { echo "no patches"; exit 2; }
[ -z "$(git -C "$src" status --porcelain -- engine fs base package tools tests)" ] ||
  echo "note: the working tree has changes that are not committed; the sweep runs on HEAD"
ci=${TARN_POWER_CI:-0}
if [ "$ci" = 1 ]; then
  seed=${TARN_CRASH_SEED:-$(( 16#$(git -C "$src" rev-parse HEAD | cut -c1-7) ))}
else
  seed=${TARN_CRASH_SEED:-21}
fi
# TARN_POWER_SEEDS="1 2 3" sweeps each patch with each of these seeds (one build per patch).
seeds=${TARN_POWER_SEEDS:-$seed}
jobs=${TARN_POWER_JOBS:-2}

# The default sample of an operation: every state of the short operations, a stratified sample
# (every epoch at least once where the count allows) of the others.
default_states() {
  case $1 in
    clean|gpt_fix|partresize_p_*) echo 0 ;;
    partresize_s_*) echo 300 ;;
    worker_script_*) echo 60 ;;
    *) echo 80 ;;
  esac
}

work=$(mktemp -d /tmp/tarn-sweep-power-XXXXXX)
tree=$work/tree
build=$work/build
cleanup() {
  git -C "$src" worktree remove --force "$tree" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
git -C "$src" worktree add --detach "$tree" HEAD >"$work/worktree.log" 2>&1 ||
  { cat "$work/worktree.log"; exit 2; }
cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake.log" 2>&1 ||
  { tail -20 "$work/cmake.log"; exit 2; }

targets="fault_test_crash_states fault_driver tarncli tarn_fault_inject engine_package_fixture fault_old_package_fixture"

# One sweep of the built tree with one seed: sets result, judged, failed, secs.
run_sweep() { # op seed
  local op=$1 seed=$2 states filter_op=$1 rc=0 start pids=() i
  states=${TARN_POWER_STATES:-$(default_states "$op")}
  [ "$ci" = 1 ] && filter_op='*' && states=''
  start=$(date +%s)
  rm -f "$work"/report.* "$work"/log.*
  for ((i = 0; i < jobs; i++)); do
    TARN_CRASH_STATES=$states TARN_CRASH_SEED=$seed TARN_CRASH_SHARD=$i/$jobs TARN_CRASH_REPORT=$work/report.$i \
      "$build/tests/fault/fault_test_crash_states" --gtest_filter="Operations/CrashStates.*/$filter_op" \
      >"$work/log.$i" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  secs=$(( $(date +%s) - start ))
  judged=$(cat "$work"/report.* 2>/dev/null | sed -n 's/.* judged=\([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}')
  failed=$(cat "$work"/report.* 2>/dev/null | sed -n 's/.* failed=\([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}')
  if ! grep -q "op=" "$work"/report.* 2>/dev/null; then
    # The run itself failed before any state was judged (e.g. the patched product fails a clean
    # run): caught, though not by a crash state.
    result="caught (the recorded run failed)"
    grep -q "calls the record cannot follow" "$work"/log.* && result="caught (a write the record cannot follow)"
    grep -h -m3 -E "Failure|refused" -A2 "$work"/log.* | cut -c1-200 | sed 's/^/    /'
  elif [ $rc -ne 0 ] && [ "$failed" -gt 0 ]; then
    result=caught
    grep -m1 -h "a crash state breaks a promise" "$work"/log.* | cut -c1-220 | sed 's/^/    /'
    grep -h -A40 "a crash state breaks a promise" "$work"/log.* | grep -m1 -oE "[a-z0-9_]+: (epoch|end).*" |
      cut -c1-200 | sed 's/^/    state: /'
  elif [ $rc -ne 0 ]; then
    result="caught (the sweep failed)"
    grep -m3 -h -E "Failure" -A3 "$work"/log.* | cut -c1-200 | sed 's/^/    /'
  else
    result=MISSED
  fi
}

all_caught=1
printf '%-40s %-34s %-8s %7s %7s %9s %8s\n' patch operation result judged failed seed seconds
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  op=$(sed -n '1s/^# operation: *//p' "$patch")
  git -C "$tree" checkout -q -- . && git -C "$tree" clean -fdq
  shown=${op:--}
  [ "$ci" = 1 ] && shown="$shown (CI: all operations)"
  judged=- failed=- secs=-
  if [ -z "$op" ]; then
    result="no '# operation:' line"
  elif ! git -C "$tree" apply "$patch" >"$work/apply.log" 2>&1; then
    result="does not apply: $(head -1 "$work/apply.log")"
  elif ! cmake --build "$build" -j4 --target $targets >"$work/build-$name.log" 2>&1; then
    result="does not build (see the build log)"
    tail -20 "$work/build-$name.log"
  else
    for s in $seeds; do
      run_sweep "$op" "$s"
      case $result in caught*) ;; *) all_caught=0 ;; esac
      printf '%-40s %-34s %-8s %7s %7s %9s %8s\n' "$name" "$shown" "$result" "$judged" "$failed" "$s" "$secs"
    done
    continue
  fi
  all_caught=0
  printf '%-40s %-34s %-8s %7s %7s %9s %8s\n' "$name" "$shown" "$result" "$judged" "$failed" - "$secs"
done
git -C "$tree" checkout -q -- .
[ $all_caught = 1 ]
