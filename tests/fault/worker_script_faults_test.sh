#!/usr/bin/env bash
# The non-destructive install (tool/TarnwickWorker.sh) under faults of the disk: the Nth write or
# flush of every program the script runs on the device fails, or the program is killed there.
# Whatever happens, partition 1 keeps every byte and the table stays valid; a run that exits 0
# has made a complete Tarnwick disk.
# Usage: worker_script_faults_test.sh PACKAGE_DIR FAULT_LIBRARY   (exit 77: cannot run here)
set -u
pkg=$(cd "$1" && pwd)
faultlib=$2
script=$pkg/tool/TarnwickWorker.sh
here=$(cd "$(dirname "$0")" && pwd)

[ "$(id -u)" = 0 ] || { echo "needs root to attach loop devices"; exit 77; }
[ -e /dev/loop-control ] || { echo "no /dev/loop-control on this machine"; exit 77; }
[ -f "$script" ] || { echo "the package has no worker script"; exit 77; }
[ -f "$faultlib" ] || { echo "no fault library (sanitizer build)"; exit 77; }
for tool in losetup sfdisk sgdisk mkfs.fat fsck.fat mcopy sha256sum; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/tarn-worker-faults-XXXXXX)
. "$here/../package/loop_devices.sh"
cleanup() {
  loop_detach_all
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/../package/worker_disk_lib.sh"

p1_sum() { # image start count
  dd if="$1" bs=512 skip="$2" count="$3" status=none | sha256sum
}

start=2048 count=300000
# style  mode         the Nth call of each program on the device
cases="
mbr fail         1 2 3 5 8 13 21 34
mbr kill-before  1 2 4 8 16 32
gpt fail         1 3 9 27
gpt kill-after   2 6 18
"
while read -r style mode nths; do
  [ -n "$style" ] || continue
  STYLE=$(echo "$style" | tr a-z A-Z)
  base=$work/base-$style.img
  make_disk "$base" "$style" "$start" "$count" || { echo "FAIL cannot make a $style disk"; exit 1; }
  sum=$(p1_sum "$base" "$start" "$count")
  for nth in $nths; do
    case_name="$style $mode at call $nth"
    img=$work/disk.img
    cp --sparse=always "$base" "$img"
    loop_attach dev "$img" || { echo "FAIL [$case_name] no loop device"; failures=$((failures + 1)); continue; }
    echo y | LD_PRELOAD=$faultlib TARN_FAULT_PATH=$dev TARN_FAULT_NTH=$nth TARN_FAULT_MODE=$mode \
      TARNWICK_SECURE_BOOT=0 sh "$script" -i -n "$(basename "$dev")" >"$work/out.log" 2>&1
    rc=$?
    check "partition 1 byte for byte as before" test "$(p1_sum "$img" "$start" "$count")" = "$sum"
    check "partition 1 file system clean" files_intact "$img" "$start" "$count"
    check "partition table valid" table_valid "$img" "$STYLE"
    echo "  [$case_name] exit $rc"
    # The first write of the first program on the device always comes.
    if [ "$nth" = 1 ] && [ "$mode" = fail ]; then
      check "a failed first write is reported" test $rc -ne 0
    fi
    if [ $rc -eq 0 ]; then
      # The fault may have come after the script's last call on the device, or been a flush the
      # script repeats; success must then be complete.
      check "exit 0 only for a complete disk: probe" installed_per_probe "$dev" "$STYLE"
      check "exit 0 only for a complete disk: EFI partition" efi_partition_clean "$img" $((start + count)) 0
    fi
    [ $failures -eq 0 ] || sed "s/^/  [$case_name] /" "$work/out.log"
    loop_detach "$dev"
    rm -f "$img"
  done
done <<<"$cases"

# Writes the disk drops silently (reported as done, never made): the stage-1 image (its first
# sector) and the boot code of sector 0. The script reads both back past the page cache and fails.
for style in mbr gpt; do
  STYLE=$(echo "$style" | tr a-z A-Z)
  base=$work/base-$style.img
  stage1=$([ $style = mbr ] && echo 512 || echo 17408)
  for what in "stage-1 image:TARN_FAULT_OFFSET=$stage1" "boot code:TARN_FAULT_OFFSET=0 TARN_FAULT_LEN=440"; do
    case_name="$style, the write of the ${what%%:*} dropped"
    img=$work/disk.img
    cp --sparse=always "$base" "$img"
    loop_attach dev "$img" || { echo "FAIL [$case_name] no loop device"; failures=$((failures + 1)); continue; }
    echo y | env LD_PRELOAD=$faultlib TARN_FAULT_PATH=$dev TARN_FAULT_NTH=1 TARN_FAULT_PERSIST=1 \
      TARN_FAULT_MODE=drop ${what#*:} TARNWICK_SECURE_BOOT=1 sh "$script" -i -n "$(basename "$dev")" \
      >"$work/out.log" 2>&1
    rc=$?
    echo "  [$case_name] exit $rc"
    check "a dropped write is reported" test $rc -ne 0
    check "partition 1 byte for byte as before" test "$(p1_sum "$img" "$start" "$count")" = "$(p1_sum "$base" "$start" "$count")"
    [ $failures -eq 0 ] || sed "s/^/  [$case_name] /" "$work/out.log"
    loop_detach "$dev"
    rm -f "$img"
  done
done

echo "$failures failure(s)"
[ "$failures" = 0 ]
