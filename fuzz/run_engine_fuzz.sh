#!/usr/bin/env bash
# Builds the fuzz targets of the engine's and tarncli's parsers of outside input with libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer and runs each for a bounded time, starting
# from the committed corpora in fuzz/corpus/<target>/:
#   engine_request_fuzz   request texts through the dispatcher (JSON reader, methods, replies)
#   cli_tables_fuzz       disk heads as tarncli gpt -d and partresize -c read them
#   engine_probe_fuzz     a disk as the installed-layout probe reads it (tables, FAT, grub.cfg)
#   engine_settings_fuzz  the settings file as start-up reads it
# Usage: fuzz/run_engine_fuzz.sh [seconds per target, default 60] [target ...]
# Output (binaries, grown corpora, crash files) goes to $ENGINE_FUZZ_DIR (default build-enginefuzz);
# the exit status is 1 when a target found a crash, a leak or a time-out.
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
targets=${*:-engine_request_fuzz cli_tables_fuzz engine_probe_fuzz engine_settings_fuzz}
root=$(pwd)
out=$(realpath -m "${ENGINE_FUZZ_DIR:-build-enginefuzz}")
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out"

flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Ibase -Iengine -Ifs -Itools/cli $(pkg-config --cflags liblzma))
libs=($(pkg-config --libs liblzma) -lpthread)
engine_sources=(base/*.cpp engine/*.cpp fs/*.cpp)
cli_sources=($(ls tools/cli/*.cpp | grep -v '/main.cpp$') base/part_table.cpp base/uuid.cpp base/disk_io.cpp
             fs/fat_*.cpp)
for target in $targets; do
    case $target in
    cli_tables_fuzz)
        "$cxx" "${flags[@]}" fuzz/$target.cpp "${cli_sources[@]}" -Wl,--wrap=_Z19cli_sysfs_disk_sizePKc \
            -o "$out/$target" "${libs[@]}" ;;
    *)
        "$cxx" "${flags[@]}" fuzz/$target.cpp "${engine_sources[@]}" -o "$out/$target" "${libs[@]}" ;;
    esac
done

status=0
for target in $targets; do
    seeds=$root/fuzz/corpus/${target%_fuzz}
    mkdir -p "$out/corpus-$target" "$out/findings-$target"
    echo "== $target for ${secs}s from $seeds"
    (cd "$out/findings-$target" && "$out/$target" -max_total_time="$secs" -max_len=200000 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$out/corpus-$target" "$seeds") 2>&1 |
        grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|ERROR|SUMMARY|crash-|timeout-|leak-' || true
    if ls "$out/findings-$target"/crash-* "$out/findings-$target"/timeout-* "$out/findings-$target"/leak-* >/dev/null 2>&1; then
        status=1
    fi
done
exit $status
