#!/usr/bin/env bash
# Builds the tarnwick-record fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a
# while. Usage: fuzz/run_record_fuzz.sh [seconds, default 120]
# Builds into build-fuzz-record/ and keeps the corpus there.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-120}
out=build-fuzz-record
mkdir -p "$out/seeds"
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -Wall -Wextra -Werror -Itools/record -Itools/analyzer -Itools/analyzer/api)
lib=(tools/record/trace_convert.cpp tools/record/serial_watch.cpp tools/record/menu_choice.cpp
     tools/analyzer/serial_parser.cpp tools/analyzer/serial_rules.cpp tools/analyzer/keyword_scan.cpp
     tools/analyzer/analyzer_api.cpp tools/analyzer/report.cpp tools/analyzer/trace_parser.cpp
     tools/analyzer/log_dir_files.cpp
     tools/analyzer/boot_timeline.cpp tools/analyzer/report_explain.cpp tools/analyzer/report_markup.cpp
     tools/analyzer/report_svg.cpp tools/analyzer/report_html.cpp)

# Seeds: trace lines as QEMU writes them, and a real GRUB menu on the serial console.
printf '\x07101@100.000001:serial_write write addr 0x00 val 0x4c\nqemu-system-x86_64: warning: x\n7@12.5:ide_sector_read sector=64\n' \
    > "$out/seeds/trace.txt"
{ printf '\x05'; cat tests/record/fixtures/grub_menu_serial.bin; printf 'debian login: [    2.45] tsc: x\r\n'; } > "$out/seeds/grub.bin"

bin=$out/record_console_fuzz
clang++ "${flags[@]}" -o "$bin" fuzz/record_console_fuzz.cpp "${lib[@]}"
mkdir -p "$out/corpus"
echo "== record_console_fuzz for ${seconds}s"
status=0
if ! "$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 -print_final_stats=1 \
     -artifact_prefix="$out/crash_" "$out/corpus" "$out/seeds" 2>"$out/fuzz.log"; then
  status=1
  echo "   FAILED, see $out/fuzz.log"
fi
grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$out/fuzz.log" | sed 's/^/   /'
grep -E 'cov: ' "$out/fuzz.log" | tail -n 1 | sed 's/^/   /'
exit $status
