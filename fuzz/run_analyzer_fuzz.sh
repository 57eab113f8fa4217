#!/usr/bin/env bash
# Builds the boot-analyzer fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for a
# while. Usage: fuzz/run_analyzer_fuzz.sh [seconds per target, default 120]
# Builds into build-fuzz-analyzer/ and keeps each target's corpus there.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-120}
out=build-fuzz-analyzer
mkdir -p "$out"
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -Wall -Wextra -Werror -Itools/analyzer -Itools/analyzer/api -Itests/analyzer)
lib=(tools/analyzer/trace_parser.cpp tools/analyzer/serial_parser.cpp tools/analyzer/serial_rules.cpp
     tools/analyzer/keyword_scan.cpp tools/analyzer/report.cpp tools/analyzer/log_dir_files.cpp
     tools/analyzer/analyzer_api.cpp
     tools/analyzer/boot_timeline.cpp tools/analyzer/report_explain.cpp tools/analyzer/report_markup.cpp
     tools/analyzer/report_svg.cpp tools/analyzer/report_html.cpp)

# Seeds: a small real trace layout, the recorded real boot, an env.txt.
seeds=$out/seeds
mkdir -p "$seeds/trace" "$seeds/serial" "$seeds/env"
python3 - "$seeds/trace/basic.bin" <<'PY'
import struct, sys
b = struct.pack('<QQQ', 0xFFFFFFFFFFFFFFFF, 0xF2B177CB0AA429B4, 4)
name = b'virtio_blk_handle_write'
b += struct.pack('<QQI', 0, 2, len(name)) + name
for i in range(4):
    b += struct.pack('<QQQII', 1, i % 3, 1000 * i, 24 + 4, 7) + b'argv'
open(sys.argv[1], 'wb').write(b)
PY
cp tests/analyzer/fixtures/serial_boot.log "$seeds/serial/"
printf 'HOST_CPU:   Intel\nKVM : yes\nno colon\n' > "$seeds/env/env.txt"

status=0
for target in trace serial env; do
  bin=$out/analyzer_${target}_fuzz
  clang++ "${flags[@]}" -o "$bin" fuzz/analyzer_${target}_fuzz.cpp "${lib[@]}"
  corpus=$out/corpus_$target
  mkdir -p "$corpus"
  echo "== analyzer_${target}_fuzz for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$out/crash_${target}_" "$corpus" "$seeds/$target" 2>"$out/$target.log"; then
    status=1
    echo "   FAILED, see $out/$target.log"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$out/$target.log" | sed 's/^/   /'
  grep -E 'cov: ' "$out/$target.log" | tail -n 1 | sed 's/^/   /'
done
exit $status
