#!/usr/bin/env bash
# Formatter of the data partition beside mkfs.exfat, on the same sizes in the same run:
#   - a 2 TiB sparse file (ours formats the volume at byte 1048576 of a file 1 MiB longer),
#   - a 64 GiB loop device over a sparse file (ours through the whole device, as the install
#     does; mkfs.exfat through a loop device over the same region of its own file).
# Prints wall time, bytes handed to write calls (wchar), bytes that reached the loop device, and
# the ratios ours/mkfs.exfat. Needs root for the loop devices; detaches and removes all it made.
#
# Usage: sudo bash bench/exfat_format_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR holds tests/exfat/exfat_format_tool (default: build); WORK_DIR gets the sparse files
#   (default: a new directory under /tmp).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/tests/exfat/exfat_format_tool
[ -x "$tool" ] || { echo "missing $tool: build the tree first (cmake --build $build)" >&2; exit 2; }
command -v mkfs.exfat >/dev/null || { echo "mkfs.exfat is not installed" >&2; exit 2; }
work=${2:-$(mktemp -d /tmp/tarn-exfat-bench-XXXXXX)}
mkdir -p "$work"
loops=()
cleanup() {
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    rm -f "$work"/ours.img "$work"/mkfs.img "$work"/format.log
    rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

MiB=1048576
GiB=$((1024 * MiB))
TiB=$((1024 * GiB))

# run_measured CMD...: prints "microseconds wchar" of the command (its writes counted in wchar after it is reaped).
run_measured() {
    bash -c 'start=$(date +%s%N); "$@" >/dev/null 2>&1 || exit 1; end=$(date +%s%N);
             w=$(awk "/^wchar/ {print \$2}" /proc/$$/io); echo "$(( (end - start) / 1000 )) $w"' _ "$@"
}

loop_written() { # bytes written to a loop device so far
    awk '{print $7 * 512}' "/sys/block/$(basename "$1")/stat"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
secs() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }

runs=3
export TARN_EXFAT_LOG="$work/format.log"

# best_of PREPARE CMD...: runs PREPARE then CMD $runs times; prints the shortest time and its wchar.
best_of() {
    local prepare=$1; shift
    local best_t= best_w=
    for _ in $(seq "$runs"); do
        $prepare
        read -r t w < <(run_measured "$@") || { echo "failed: $*" >&2; exit 1; }
        if [ -z "$best_t" ] || [ "$t" -lt "$best_t" ]; then best_t=$t; best_w=$w; fi
    done
    echo "$best_t $best_w"
}

report() { # label ours_us ours_bytes mkfs_us mkfs_bytes
    printf '%-20s ours %s s %12d B | mkfs.exfat %s s %12d B | ours/mkfs: time %s, bytes %s\n' \
        "$1" "$(secs "$2")" "$3" "$(secs "$4")" "$5" "$(ratio "$2" "$4")" "$(ratio "$3" "$5")"
}

# 2 TiB sparse files, 128 KiB clusters for both (the install's choice and mkfs.exfat's default).
V=$((2 * TiB))
fresh_ours() { rm -f "$work/ours.img"; truncate -s $((MiB + V)) "$work/ours.img"; }
fresh_mkfs() { rm -f "$work/mkfs.img"; truncate -s "$V" "$work/mkfs.img"; }
echo "+ $tool $work/ours.img $V 8        (best of $runs, fresh sparse file each run)"
read -r t_ours w_ours < <(best_of fresh_ours "$tool" "$work/ours.img" "$V" 8)
echo "+ mkfs.exfat -L Tarnwick $work/mkfs.img"
read -r t_mkfs w_mkfs < <(best_of fresh_mkfs mkfs.exfat -L Tarnwick "$work/mkfs.img")
report "2 TiB sparse file" "$t_ours" "$w_ours" "$t_mkfs" "$w_mkfs"
printf '%-20s allocated afterwards: ours %s, mkfs.exfat %s\n' "" \
    "$(du -B1 "$work/ours.img" | cut -f1) B" "$(du -B1 "$work/mkfs.img" | cut -f1) B"
rm -f "$work/ours.img" "$work/mkfs.img"

# 64 GiB loop devices.
V=$((64 * GiB))
truncate -s $((MiB + V)) "$work/ours.img"
truncate -s $((MiB + V)) "$work/mkfs.img"
ours_dev=$(losetup -f --show "$work/ours.img"); loops+=("$ours_dev")
mkfs_dev=$(losetup -f --show -o $MiB --sizelimit "$V" "$work/mkfs.img"); loops+=("$mkfs_dev")
before=$(loop_written "$ours_dev")
echo "+ $tool $ours_dev $V 8        (best of $runs)"
read -r t_ours w_ours < <(best_of true "$tool" "$ours_dev" "$V" 8)
d_ours=$(( ($(loop_written "$ours_dev") - before) / runs ))
before=$(loop_written "$mkfs_dev")
echo "+ mkfs.exfat -L Tarnwick $mkfs_dev"
read -r t_mkfs w_mkfs < <(best_of true mkfs.exfat -L Tarnwick "$mkfs_dev")
d_mkfs=$(( ($(loop_written "$mkfs_dev") - before) / runs ))
report "64 GiB loop device" "$t_ours" "$w_ours" "$t_mkfs" "$w_mkfs"
printf '%-20s reached the device per run: ours %d B, mkfs.exfat %d B, ours/mkfs %s\n' "" \
    "$d_ours" "$d_mkfs" "$(ratio "$d_ours" "$d_mkfs")"
