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
failures=0
check() { # description, command...
  local what=$1; shift
  if ! "$@" >"$work/check.log" 2>&1; then
    echo "FAIL [$case_name] $what"; sed 's/^/    /' "$work/check.log"
    failures=$((failures + 1))
  fi
}

# Makes a 200 MiB disk image with partition 1 (FAT32, with files) at START of COUNT sectors.
make_disk() { # image style start count
  local img=$1 style=$2 start=$3 count=$4 fat=$work/p1.img
  rm -f "$img" "$fat"
  truncate -s 200M "$img"
  if [ "$style" = mbr ]; then
    echo "start=$start, size=$count, type=c" | sfdisk -q "$img" || return 1
  else
    sgdisk -a 1 -n "1:$start:$((start + count - 1))" -t 1:0700 "$img" >/dev/null || return 1
  fi
  mkdir -p "$work/files/dir/sub"
  head -c 3M /dev/urandom >"$work/files/big.bin"
  echo "kept" >"$work/files/dir/sub/note.txt"
  (cd "$work/files" && sha256sum big.bin dir/sub/note.txt) >"$work/files.sha256"
  mkfs.fat -C -F 32 -n DATA "$fat" $((count / 2)) >/dev/null &&
    MTOOLS_SKIP_CHECK=1 mcopy -s -i "$fat" "$work/files/big.bin" "$work/files/dir" :: &&
    dd if="$fat" of="$img" bs=512 seek="$start" conv=notrunc status=none
}

files_intact() { # image start count
  local fat=$work/p1.img
  rm -rf "$fat" "$work/back"
  mkdir -p "$work/back"
  dd if="$1" of="$fat" bs=512 skip="$2" count="$3" status=none &&
    fsck.fat -n "$fat" >/dev/null &&
    MTOOLS_SKIP_CHECK=1 mcopy -s -i "$fat" ::big.bin ::dir "$work/back/" &&
    (cd "$work/back" && sha256sum -c --quiet "$work/files.sha256")
}

efi_partition_clean() { # image efi_start secure_boot
  dd if="$1" of="$work/efi.img" bs=512 skip="$2" count=65536 status=none &&
    fsck.fat -n "$work/efi.img" >/dev/null || return 1
  "$pkg/tarncli" fat -s "$work/efi.img" >/dev/null
  local sb=$(( $? == 0 ? 1 : 0 ))
  [ "$sb" = "$3" ] || { echo "secure-boot chain present: $sb, wanted: $3"; return 1; }
}

installed_per_probe() { # device style
  local out
  out=$(cd "$pkg" && ./tarnwick-install list --device "$1" 2>&1)
  echo "$out"
  echo "$out" | grep -E "^$(basename "$1")[[:space:]].*$(cat "$pkg/tarnwick/version")[[:space:]]+$2" >/dev/null
}

table_clean() { # image style
  if [ "$2" = GPT ]; then
    sgdisk -v "$1" | grep -q "No problems found"
  else
    sfdisk --verify "$1" >/dev/null && [ "$(sfdisk -d "$1" | grep -c '^/')" = 2 ]
  fi
}

# name            style start count  answer secure  expect
cases="
mbr_install       mbr   2048  300000 y      1       ok
gpt_install_plain gpt   2048  300000 y      0       ok
no_room_behind_1  mbr   2048  400000 y      1       refused
p1_not_at_1mib    mbr   4096  300000 y      1       refused
not_confirmed     gpt   2048  300000 n      1       refused
"
while read -r case_name style start count answer secure expect; do
  [ -n "$case_name" ] || continue
  img=$work/$case_name.img
  if ! make_disk "$img" "$style" "$start" "$count"; then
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
    check "disk unchanged" test "$(sha256sum <"$dev")" = "$before"
  fi
  loop_detach "$dev"
  rm -f "$img"
done <<<"$cases"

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
