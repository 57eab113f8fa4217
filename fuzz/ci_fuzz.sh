#!/usr/bin/env bash
# The fuzz pass of CI (scripts/test.sh): builds every libFuzzer target in a clang build tree of its
# own, runs each over its committed corpus in fuzz/corpus/ (every input once: a crash, a leak, a
# sanitizer report or a time-out fails), then fuzzes each for a short bounded time from there. The
# committed corpus is only read; what the bounded run finds new stays in the build tree.
# Usage: fuzz/ci_fuzz.sh [seconds of fuzzing per target, default 10]
# Build tree: $FUZZ_BUILD_DIR (default build-fuzz). Exit status 1 when any target failed.
set -eu
cd "$(dirname "$0")/.."
secs=${1:-10}
root=$(pwd)
out=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTARN_SANITIZE=ON -DTARN_FUZZ=ON >/dev/null
cmake --build "$out" -j"$(nproc)" --target fuzz_targets >/dev/null

corpus_of() { # target: its directory below fuzz/corpus
  case $1 in
    fat_read_fuzz | fat_write_fuzz) echo fat ;;
    *) echo "${1%_fuzz}" ;;
  esac
}

status=0
targets=0
for bin in "$out"/fuzz/*_fuzz; do
  target=$(basename "$bin")
  targets=$((targets + 1))
  corpus=$root/fuzz/corpus/$(corpus_of "$target")
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    echo "FAILED: $target has no corpus in fuzz/corpus/$(corpus_of "$target")"
    status=1
    continue
  fi
  work=$out/run-$target
  rm -rf "$work"
  mkdir -p "$work/grown"
  # The window's Qt keeps process-wide allocations that LeakSanitizer would count in every run.
  asan=detect_leaks=1
  [ "$target" = gui_languages_fuzz ] && asan=detect_leaks=0
  inputs=("$corpus"/*)
  if ! (cd "$work" && ASAN_OPTIONS=$asan "$bin" -timeout=20 -rss_limit_mb=4096 "${inputs[@]}") >"$work/replay.log" 2>&1; then
    echo "FAILED: $target on its corpus (fuzz/corpus/$(corpus_of "$target")):"
    grep -E 'ERROR|SUMMARY|Running:|crash-|timeout-|leak-' "$work/replay.log" | tail -n 20
    status=1
    continue
  fi
  if ! (cd "$work" && ASAN_OPTIONS=$asan "$bin" -max_total_time="$secs" -timeout=20 -rss_limit_mb=4096 \
          -print_final_stats=1 "$work/grown" "$corpus") >"$work/fuzz.log" 2>&1; then
    echo "FAILED: $target in ${secs}s of fuzzing (the input is in $work):"
    grep -E 'ERROR|SUMMARY|crash-|timeout-|leak-' "$work/fuzz.log" | tail -n 20
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log")
  echo "fuzz: $target: ${#inputs[@]} corpus inputs replayed, ${runs:-?} runs in ${secs}s"
done
[ "$targets" -gt 0 ] || { echo "FAILED: no fuzz targets were built"; exit 1; }
exit $status
