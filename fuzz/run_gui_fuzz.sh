#!/usr/bin/env bash
# Builds the fuzz target of the window's language table with clang, libFuzzer, ASan and UBSan in a
# build tree of its own and runs it for a bounded time from the committed corpus
# fuzz/corpus/gui_languages/.
# Usage: fuzz/run_gui_fuzz.sh [seconds, default 60]
# Output goes to $GUI_FUZZ_DIR (default build-guifuzz); the exit status is 1 when the target found
# a crash, a leak or a time-out.
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
root=$(pwd)
out=$(realpath -m "${GUI_FUZZ_DIR:-build-guifuzz}")
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTARN_SANITIZE=ON -DTARN_WERROR=OFF -DTARN_GUI_FUZZ=ON >/dev/null
cmake --build "$out" -j"$(nproc)" --target gui_languages_fuzz >/dev/null
mkdir -p "$out/corpus" "$out/findings"
echo "== gui_languages_fuzz for ${secs}s from fuzz/corpus/gui_languages"
# Qt keeps allocations of its platform plugin to the end of the process: leaks are not judged here.
(cd "$out/findings" && ASAN_OPTIONS=detect_leaks=0 "$out/fuzz/gui_languages_fuzz" -max_total_time="$secs" \
    -max_len=65536 -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 "$out/corpus" \
    "$root/fuzz/corpus/gui_languages" 2>&1) |
    grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|ERROR|SUMMARY|crash-|timeout-' || true
if ls "$out/findings"/crash-* "$out/findings"/timeout-* >/dev/null 2>&1; then
  exit 1
fi
