#!/usr/bin/env bash
# Builds the FAT library's fuzz targets with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each of them for a while on seeds made by mkfs.fat and mtools.
# Usage: fuzz/run_fat_fuzz.sh [seconds per target, default 60]
# Output (binaries, seeds, corpora, crash files) goes to $FAT_FUZZ_DIR (default build-fatfuzz).
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
out=${FAT_FUZZ_DIR:-build-fatfuzz}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/seeds" "$out/work"

flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Ifs -Ifuzz)
for target in read write; do
    "$cxx" "${flags[@]}" fuzz/fat_${target}_fuzz.cpp fuzz/fat_fuzz_entry.cpp fs/fat_*.cpp -o "$out/fat_${target}_fuzz"
done

# Seeds: the leading part (boot sector, FATs, directories, first files) of populated volumes.
export MTOOLS_SKIP_CHECK=1
make_seed() { # name bytes keep mkfs-options...
    local name=$1 bytes=$2 keep=$3
    shift 3
    local img="$out/work/$name.img"
    rm -f "$img"
    truncate -s "$bytes" "$img"
    mkfs.fat "$@" "$img" >/dev/null
    head -c 3000 /dev/urandom >"$out/work/data"
    mmd -i "$img" ::/EFI ::/EFI/BOOT ::/grub ::/a ::/a/b
    for f in ::/grub/grub.cfg ::/EFI/BOOT/BOOTX64.EFI ::/EFI/BOOT/grubx64_real.efi "::/a/b/deep long name.txt" ::/SHORT.TXT; do
        mcopy -i "$img" "$out/work/data" "$f"
    done
    head -c "$keep" "$img" >"$out/seeds/$name"
}
make_seed fat16 16M 100000 -F 16
make_seed fat16_big_clusters 64M 60000 -F 16 -s 16
make_seed fat32 40M 400000 -F 32 -s 1 -f 1
# A disk image whose first partition (type 0x0C at sector 8) holds the volume.
{ head -c 446 /dev/zero; printf '\x00\x00\x00\x00\x0c\x00\x00\x00\x08\x00\x00\x00\x00\x00\x01\x00'; head -c 48 /dev/zero; printf '\x55\xaa'; head -c 3584 /dev/zero; head -c 100000 "$out/work/fat16.img"; } >"$out/seeds/fat16_partitioned"

status=0
for target in read write; do
    mkdir -p "$out/corpus-$target"
    echo "== fat_${target}_fuzz for ${secs}s"
    (cd "$out" && ./fat_${target}_fuzz -max_total_time="$secs" -max_len=400000 -timeout=10 -report_slow_units=2 -rss_limit_mb=2048 \
        -print_final_stats=1 "corpus-$target" seeds) 2>&1 | grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|ERROR|SUMMARY|Slowest|crash-|timeout-|leak-' || true
    if ls "$out"/crash-* "$out"/timeout-* "$out"/leak-* >/dev/null 2>&1; then
        status=1
    fi
done
exit $status
