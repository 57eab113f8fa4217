#!/usr/bin/env bash
# tool/TarnwickWorker.sh on loop devices over image files made here: MBR and GPT disks whose
# partition 1 holds files become Tarnwick disks with those files intact; every refusal leaves the
# disk byte for byte as it was.
# Usage: worker_script_test.sh PACKAGE_DIR      (exit 77: cannot run here)
set -u
pkg=$(cd "$1" && pwd)
script=$pkg/tool/TarnwickWorker.sh

[ "$(id -u)" = 0 ] || { echo "needs root to attach loop devices"; exit 77; }
[ -e /dev/loop-control ] || { echo "no /dev/loop-control on this machine"; exit 77; }
for tool in losetup sfdisk sgdisk mkfs.fat fsck.fat mcopy sha256sum; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/tarn-worker-test-XXXXXX)
. "$(dirname "$0")/loop_devices.sh"
cleanup() {
  loop_detach_all
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/worker_disk_lib.sh"

# behind: "ext4" puts the user's own 32 MiB ext4 partition right behind partition 1, "gap" a user
# partition into the first MiB, where the boot code would go
# name            style start count  answer secure  expect  behind
cases="
mbr_install       mbr   2048  300000 y      1       ok      -
gpt_install_plain gpt   2048  300000 y      0       ok      -
no_room_behind_1  mbr   2048  400000 y      1       refused -
p1_not_at_1mib    mbr   4096  300000 y      1       refused -
not_confirmed     gpt   2048  300000 n      1       refused -
mbr_user_ext4     mbr   2048  300000 y      0       refused ext4
gpt_user_ext4     gpt   2048  300000 y      0       refused ext4
mbr_user_in_gap   mbr   2048  300000 y      0       refused gap
gpt_user_in_gap   gpt   2048  300000 y      0       refused gap
"
while read -r case_name style start count answer secure expect behind; do
  [ -n "$case_name" ] || continue
  img=$work/$case_name.img
  [ "$behind" = - ] && behind=
  if [ -n "$behind" ] && ! command -v mkfs.ext4 >/dev/null; then
    echo "SKIP [$case_name] mkfs.ext4 is not installed"; continue
  fi
  if ! make_disk "$img" "$style" "$start" "$count" $behind; then
    echo "FAIL [$case_name] cannot make the test disk"; failures=$((failures + 1)); continue
  fi
  loop_attach dev "$img" || { echo "FAIL [$case_name] no loop device"; failures=$((failures + 1)); continue; }
  before=$(sha256sum <"$dev")
  echo "$answer" | TARNWICK_SECURE_BOOT=$secure sh "$script" -i -n "$(basename "$dev")" >"$work/out.log" 2>&1
  rc=$?
  sed "s/^/  [$case_name] /" "$work/out.log"
  if [ "$expect" = ok ]; then
    check "exit status 0" test $rc -eq 0
    STYLE=$(echo "$style" | tr a-z A-Z)
    check "files of partition 1 intact" files_intact "$img" "$start" "$count"
    check "the probe sees an installed $STYLE disk" installed_per_probe "$dev" "$STYLE"
    check "partition table clean" table_clean "$img" "$STYLE"
    check "EFI partition clean, secure-boot chain $secure" efi_partition_clean "$img" $((start + count)) "$secure"
  else
    check "refused with a non-zero status" test $rc -ne 0
    check "says it changed nothing" grep -q "Nothing on the disk has been changed" "$work/out.log"
    [ "$behind" = gap ] && check "names the partition in the first MiB" grep -q "partition [0-9] (sectors [0-9]* to 2047) lies in the first MiB" "$work/out.log"
    check "disk unchanged" test "$(sha256sum <"$dev")" = "$before"
  fi
  loop_detach "$dev"
  rm -f "$img"
done <<<"$cases"

# A run cut short after the partition table was changed is finished by a second run: the boot
# code and the stage-1 image not yet written (MBR), or in addition the primary GPT torn while it
# was written (its header CRC broken, the backup intact). A 32 MiB EFI partition behind partition 1
# that the package did not write (another boot sector) is still refused and left alone.
# name               style damage
rerun_cases="
mbr_table_written    mbr   code
gpt_primary_torn     gpt   code,primary
foreign_efi_behind_1 mbr   foreign
"
while read -r case_name style damage; do
  [ -n "$case_name" ] || continue
  STYLE=$(echo "$style" | tr a-z A-Z)
  start=2048 count=300000
  img=$work/$case_name.img
  make_disk "$img" "$style" "$start" "$count" || { echo "FAIL [$case_name] no test disk"; failures=$((failures + 1)); continue; }
  loop_attach dev "$img" || { echo "FAIL [$case_name] no loop device"; failures=$((failures + 1)); continue; }
  echo y | sh "$script" -i -n "$(basename "$dev")" >"$work/out.log" 2>&1
  check "first run" test $? -eq 0
  case $damage in *code*)
    dd if=/dev/zero of="$dev" bs=440 count=1 conv=notrunc,fsync status=none
    dd if=/dev/zero of="$dev" bs=512 seek=$([ $style = gpt ] && echo 34 || echo 1) count=64 conv=notrunc,fsync status=none ;;
  esac
  case $damage in *primary*)
    printf 'XXXX' | dd of="$dev" bs=1 seek=528 conv=notrunc,fsync status=none ;;
  esac
  case $damage in foreign)
    dd if=/dev/urandom of="$dev" bs=512 seek=$((start + count)) count=1 conv=notrunc,fsync status=none ;;
  esac
  before=$(sha256sum <"$dev")
  echo y | sh "$script" -i -n "$(basename "$dev")" >"$work/out.log" 2>&1
  rc=$?
  sed "s/^/  [$case_name] /" "$work/out.log"
  if [ "$damage" = foreign ]; then
    check "refused with a non-zero status" test $rc -ne 0
    check "disk unchanged" test "$(sha256sum <"$dev")" = "$before"
  else
    check "second run exit status 0" test $rc -eq 0
    check "second run says it finishes" grep -q "in the partition table already" "$work/out.log"
    check "files of partition 1 intact" files_intact "$img" "$start" "$count"
    check "the probe sees an installed $STYLE disk" installed_per_probe "$dev" "$STYLE"
    check "partition table clean" table_clean "$img" "$STYLE"
    check "EFI partition clean" efi_partition_clean "$img" $((start + count)) 1
  fi
  loop_detach "$dev"
  rm -f "$img"
done <<<"$rerun_cases"

# Names that are no kernel disk name never reach a device.
for name in ../loop0 "" "loop0 x" /dev/loop0 "-x"; do
  case_name="name '$name'"
  echo y | sh "$script" -i -n "$name" >"$work/out.log" 2>&1
  check "refused" test $? -ne 0
done
case_name=usage
sh "$script" -n -i loop0 </dev/null >"$work/out.log" 2>&1
check "wrong option order refused" test $? -ne 0

echo "$failures failure(s)"
[ "$failures" = 0 ]
