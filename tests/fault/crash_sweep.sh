#!/usr/bin/env bash
# The whole crash-state sweep on demand: every crash state of every operation (CI judges a seeded
# sample of each). Prints one line per operation (epochs, writes, states built and judged, the
# verdicts) and exits non-zero when any state broke a promise.
# Usage: tests/fault/crash_sweep.sh [BUILD_DIR] [GTEST_FILTER] [STATES_PER_OPERATION]
#   BUILD_DIR defaults to build; GTEST_FILTER e.g. '*gpt_fix*:*partresize_p*'; STATES 0 = all.
#   The install and update operations have some 8700 states each (most of them torn writes of the
#   32 MiB EFI partition), about 1-2 s apiece: a full run of all operations takes a day; give a
#   number to judge that many seeded states per operation instead.
set -u
build=${1:-build}
filter=${2:-*}
states=${3:-0}
bin=$build/tests/fault/fault_test_crash_states
[ -x "$bin" ] || { echo "no $bin: build the release tree first"; exit 2; }
report=$(mktemp /tmp/tarn-crash-sweep-XXXXXX)
trap 'rm -f "$report"' EXIT
TARN_CRASH_STATES=$states TARN_CRASH_REPORT=$report "$bin" --gtest_filter="Operations/CrashStates.*/$filter" \
  >"$report.log" 2>&1
rc=$?
grep -E -A1 'trace:|^state:' "$report.log" | grep -v -- '^--' | head -80
rm -f "$report.log"
echo "== crash states per operation =="
cat "$report"
exit $rc
