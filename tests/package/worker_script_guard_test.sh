#!/usr/bin/env bash
# What tool/TarnwickWorker.sh proves before its first write, tried as a harsh user would on loop
# devices over image files made here: partition 1's file system longer than its table entry (the
# entry shrunk with sfdisk), the disk swapped for another one while the question waits, partition 1
# mounted through a second loop device over the same file or through one over the disk itself, a
# TMPDIR another user owns, work files changed during the question, helper programs planted first
# in PATH and one missing from the system's directories. Every refusal leaves every disk byte for
# byte as it was.
# Usage: worker_script_guard_test.sh PACKAGE_DIR      (exit 77: cannot run here)
set -u
pkg=$(cd "$1" && pwd)
script=$pkg/tool/TarnwickWorker.sh

[ "$(id -u)" = 0 ] || { echo "needs root to attach loop devices"; exit 77; }
[ -e /dev/loop-control ] || { echo "no /dev/loop-control on this machine"; exit 77; }
for tool in losetup sfdisk sgdisk mkfs.fat fsck.fat mcopy sha256sum mkfifo mount; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/tarn-worker-guard-XXXXXX)
. "$(dirname "$0")/loop_devices.sh"
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null; done
  loop_detach_all
  rm -rf "$work"
}
trap cleanup EXIT
trap '' PIPE
. "$(dirname "$0")/worker_disk_lib.sh"

# Runs the script on a disk (kernel name) with the environment in run_env; while it waits for its
# answer (its question printed, at most 60 s), runs the given command, then answers y. Sets rc.
run_env=()
ask_then() { # name command...
  local name=$1 pid i=0
  shift
  rm -f "$work/answer"
  mkfifo "$work/answer" || return 1
  env "${run_env[@]}" sh "$script" -i -n "$name" <"$work/answer" >"$work/out.log" 2>&1 &
  pid=$!
  exec 9>"$work/answer"
  until grep -q 'Continue? (y/n)' "$work/out.log"; do
    kill -0 "$pid" 2>/dev/null || break
    i=$((i + 1))
    [ $i -le 600 ] || { echo "no question within 60 s"; break; }
    sleep 0.1
  done
  "$@"
  echo y >&9 2>/dev/null # the script may have ended with a refusal before its question
  exec 9>&-
  wait "$pid"
  rc=$?
  sed "s/^/  [$case_name] /" "$work/out.log"
}
nothing() { :; }

refused_unchanged() { # device sha256-before: checks of a refusal
  check "refused with a non-zero status" test $rc -ne 0
  check "says it changed nothing" grep -q "Nothing on the disk has been changed" "$work/out.log"
  check "disk unchanged" test "$(sha256sum <"$1")" = "$2"
}

installed_ok() { # image style
  check "exit status 0" test $rc -eq 0
  check "files of partition 1 intact" files_intact "$1" 2048 300000
  check "partition table clean" table_clean "$1" "$2"
}

# Partition 1 of COUNT sectors holding a file system of the kind, at sector 2048 of a 200 MiB
# image, its table entry then shrunk with sfdisk to ENTRY sectors (the file system stays as long).
make_fs_disk() { # image style kind count entry
  local img=$1 style=$2 kind=$3 count=$4 entry=$5 vol=$work/vol.img
  rm -f "$img" "$vol"
  truncate -s 200M "$img"
  if [ "$style" = mbr ]; then
    echo "start=2048, size=$count, type=7" | sfdisk -q "$img" || return 1
  else
    sgdisk -a 1 -n "1:2048:$((2048 + count - 1))" -t 1:0700 "$img" >/dev/null || return 1
  fi
  truncate -s $((count * 512)) "$vol"
  case $kind in
    exfat) mkfs.exfat "$vol" >/dev/null ;;
    fat32) mkfs.fat -F 32 "$vol" >/dev/null ;;
    fat16) mkfs.fat -F 16 "$vol" >/dev/null ;;
    ntfs) mkntfs -q -F -Q "$vol" >/dev/null 2>&1 ;;
    ext4) mkfs.ext4 -q -F "$vol" ;;
    # No file system anyone measures: a 1 MiB head of noise, the rest empty or noise too.
    unknown-empty) head -c 1M /dev/urandom | dd of="$vol" conv=notrunc status=none ;;
    unknown-full) head -c $((count * 512)) /dev/urandom | dd of="$vol" conv=notrunc status=none ;;
  esac || return 1
  dd if="$vol" of="$img" bs=512 seek=2048 conv=notrunc status=none || return 1
  [ "$entry" = "$count" ] ||
    echo ",$entry" | sfdisk -q -N 1 --no-reread --no-tell-kernel "$img" >/dev/null 2>&1
}

# 1. Partition 1's file system reaches past its shrunk table entry: refused, nothing written.
# name              style kind          fs sectors  entry sectors  expect
cases="
mbr_exfat_longer    mbr   exfat         300000      200000         refused
gpt_exfat_longer    gpt   exfat         300000      200000         refused
mbr_fat32_longer    mbr   fat32         300000      200000         refused
gpt_fat16_longer    gpt   fat16         300000      200000         refused
mbr_ntfs_longer     mbr   ntfs          300000      200000         refused
gpt_ntfs_longer     gpt   ntfs          300000      299999         refused
mbr_ext4_longer     mbr   ext4          300000      200000         refused
gpt_ext4_longer     gpt   ext4          300000      200000         refused
gpt_unknown_full    gpt   unknown-full  300000      200000         refused
mbr_unknown_empty   mbr   unknown-empty 300000      200000         ok
gpt_ntfs_fits       gpt   ntfs          300000      300000         ok
mbr_ext4_fits       mbr   ext4          300000      300000         ok
"
while read -r case_name style kind count entry expect; do
  [ -n "$case_name" ] || continue
  case $kind in exfat) tool=mkfs.exfat ;; fat*) tool=mkfs.fat ;; ntfs) tool=mkntfs ;; ext4) tool=mkfs.ext4 ;; *) tool=dd ;; esac
  command -v $tool >/dev/null || { echo "SKIP [$case_name] $tool is not installed"; continue; }
  img=$work/$case_name.img
  make_fs_disk "$img" "$style" "$kind" "$count" "$entry" ||
    { echo "FAIL [$case_name] cannot make the test disk"; failures=$((failures + 1)); continue; }
  loop_attach dev "$img" || { echo "FAIL [$case_name] no loop device"; failures=$((failures + 1)); continue; }
  before=$(sha256sum <"$dev")
  ask_then "$(basename "$dev")" nothing
  if [ "$expect" = ok ]; then
    check "exit status 0" test $rc -eq 0
    check "partition 1 byte for byte as before" test "$(dd if="$img" bs=512 skip=2048 count="$entry" status=none |
      sha256sum)" = "$(dd if="$work/vol.img" bs=512 count="$entry" status=none | sha256sum)"
  else
    refused_unchanged "$dev" "$before"
    check "names the file system's length or the data behind the entry" \
      grep -Eq "reaches [0-9]+ sectors past the end of its table entry|are not empty" "$work/out.log"
  fi
  loop_detach "$dev"
  rm -f "$img"
done <<<"$cases"

# 2. The disk changed while the question waits: another program wrote into its first MiB, or the
# loop device is re-pointed at another image of the same size and layout. The
# first is refused before the first write; the second the kernel refuses while the script holds
# the disk open (and, had it been done, the script would refuse). The other disk is never written.
# name             style change
swap_cases="
mbr_head_changed   mbr   head
gpt_head_changed   gpt   head
mbr_repointed      mbr   repoint
gpt_repointed      gpt   repoint
"
while read -r case_name style change; do
  [ -n "$case_name" ] || continue
  # b first: the files of partition 1 checked afterwards are those of the last disk made
  make_disk "$work/b.img" "$style" 2048 300000 && make_disk "$work/a.img" "$style" 2048 300000 ||
    { echo "FAIL [$case_name] cannot make the test disks"; failures=$((failures + 1)); continue; }
  loop_attach dev "$work/a.img" || { echo "FAIL [$case_name] no loop device"; failures=$((failures + 1)); continue; }
  b_before=$(sha256sum <"$work/b.img")
  repointed=no
  # another program's bytes in the gap in front of partition 1
  change_head() { printf 'another program' | dd of="$dev" bs=512 seek=1500 conv=notrunc,fsync status=none; }
  repoint() {
    # losetup -d of a device that is held open only marks it to go when it is closed
    losetup -d "$dev" && losetup "$dev" "$work/b.img" 2>/dev/null && repointed=yes
  }
  if [ "$change" = head ]; then
    cp --sparse=always "$work/a.img" "$work/a-changed.img"
    printf 'another program' | dd of="$work/a-changed.img" bs=512 seek=1500 conv=notrunc status=none
    a_before=$(sha256sum <"$work/a-changed.img")
    rm -f "$work/a-changed.img"
    ask_then "$(basename "$dev")" change_head
    check "refused with a non-zero status" test $rc -ne 0
    check "says the disk is not the one asked about" grep -q "is not the disk it was: its first MiB differs" "$work/out.log"
    check "the disk has only the other program's change" test "$(sha256sum <"$work/a.img")" = "$a_before"
    loop_detach "$dev"
  else
    ask_then "$(basename "$dev")" repoint
    check "the other disk unchanged" test "$(sha256sum <"$work/b.img")" = "$b_before"
    check "the loop device the script holds open could not be re-pointed" test $repointed = no
    if [ $repointed = yes ]; then
      check "refused with a non-zero status" test $rc -ne 0
      check "says the disk is not the one asked about" grep -q "is not the disk it was" "$work/out.log"
      loop_detach "$dev"
    else
      check "the install went on on the disk it asked about" files_intact "$work/a.img" 2048 300000
      # The device went when the script closed it; it is not detached again (another program may
      # have it by now).
      i=0
      while [ -e "/sys/block/$(basename "$dev")/loop/backing_file" ] && [ $i -lt 100 ]; do
        i=$((i + 1)); sleep 0.1
      done
      keep=()
      for l in "${loop_devices[@]}"; do [ "$l" = "$dev" ] || keep+=("$l"); done
      loop_devices=("${keep[@]}")
    fi
  fi
  rm -f "$work/a.img" "$work/b.img"
done <<<"$swap_cases"

# 3. Partition 1 mounted through a second loop device over the same file (at partition 1's
# offset): the disk is in use, refused, nothing written.
for style in mbr gpt; do
  command -v mkfs.ext4 >/dev/null || { echo "SKIP mounted partition 1: mkfs.ext4 is not installed"; break; }
  case_name="$style partition 1 mounted through another loop device"
  img=$work/disk.img
  make_disk "$img" "$style" 2048 300000 || { echo "FAIL [$case_name] no test disk"; failures=$((failures + 1)); continue; }
  loop_attach dev "$img" && loop_attach part "$img" -o 1048576 --sizelimit $((300000 * 512)) ||
    { echo "FAIL [$case_name] no loop device"; failures=$((failures + 1)); continue; }
  mkdir -p "$work/mnt"
  # ext4 is the file system every kernel here mounts; read-only, so the mount writes nothing itself
  mkfs.ext4 -q -F "$part" && mount -t ext4 -o ro,noload "$part" "$work/mnt" && mounted+=("$work/mnt") ||
    { echo "FAIL [$case_name] cannot mount partition 1"; failures=$((failures + 1)); }
  before=$(sha256sum <"$dev")
  ask_then "$(basename "$dev")" nothing
  refused_unchanged "$dev" "$before"
  check "names the other loop device" grep -q "shares its backing file with $part" "$work/out.log"
  umount "$work/mnt"
  mounted=()
  loop_detach "$part"
  loop_detach "$dev"
  rm -f "$img"
done

# A loop device over the disk's own node, at partition 1's offset and mounted: in use as well.
case_name="partition 1 mounted through a loop device over the disk"
img=$work/disk.img
if command -v mkfs.ext4 >/dev/null && make_disk "$img" mbr 2048 300000 && loop_attach dev "$img"; then
  if loop_attach part "$dev" -o 1048576 --sizelimit $((300000 * 512)) && mkfs.ext4 -q -F "$part" &&
    mount -t ext4 -o ro,noload "$part" "$work/mnt"; then
    mounted+=("$work/mnt")
    before=$(sha256sum <"$dev")
    ask_then "$(basename "$dev")" nothing
    refused_unchanged "$dev" "$before"
    check "names the loop device" grep -q "the loop device $part reads and writes it" "$work/out.log"
    umount "$work/mnt"
    mounted=()
  else
    echo "FAIL [$case_name] cannot mount partition 1"; failures=$((failures + 1))
  fi
  # the loop over the disk's node first: it holds the disk's loop device open
  [ -z "${part:-}" ] || loop_detach "$part"
  loop_detach "$dev"
  rm -f "$img"
fi

# 4. A TMPDIR another user can write: the work files are not made there, and a symbolic link
# planted there during the question leads nowhere.
case_name="hostile TMPDIR"
img=$work/disk.img
make_disk "$img" gpt 2048 300000 && loop_attach dev "$img" ||
  { echo "FAIL [$case_name] no test disk"; failures=$((failures + 1)); }
mkdir -p "$work/hostile"
chmod 1777 "$work/hostile"
chown nobody "$work/hostile" 2>/dev/null
head -c 1M /dev/urandom >"$work/victim"
victim_before=$(sha256sum <"$work/victim")
plant_links() {
  ls -A "$work/hostile" >"$work/hostile.list"
  local d
  for d in "$work/hostile"/*; do
    [ -d "$d" ] || continue
    rm -f "$d/stage1.img"
    ln -s "$work/victim" "$d/stage1.img"
  done
}
run_env=("TMPDIR=$work/hostile")
ask_then "$(basename "$dev")" plant_links
run_env=()
installed_ok "$img" GPT
check "no work files in the hostile TMPDIR" test ! -s "$work/hostile.list"
check "nothing written through a planted link" test "$(sha256sum <"$work/victim")" = "$victim_before"
loop_detach "$dev"
rm -f "$img"

# 5. A work file changed during the question (by root itself, in a TMPDIR only root can write):
# the digests taken before the question catch it; nothing written.
case_name="work file changed during the question"
make_disk "$img" mbr 2048 300000 && loop_attach dev "$img" ||
  { echo "FAIL [$case_name] no test disk"; failures=$((failures + 1)); }
mkdir -m 700 "$work/private"
tamper() {
  local d
  for d in "$work/private"/*; do
    [ -f "$d/stage1.img" ] && printf 'X' | dd of="$d/stage1.img" bs=1 seek=600 conv=notrunc status=none
  done
}
before=$(sha256sum <"$dev")
run_env=("TMPDIR=$work/private")
ask_then "$(basename "$dev")" tamper
run_env=()
refused_unchanged "$dev" "$before"
loop_detach "$dev"
rm -f "$img"

# 6. Helper programs planted first in PATH are not run; the install uses the system's.
case_name="helpers planted in PATH"
make_disk "$img" mbr 2048 300000 && loop_attach dev "$img" ||
  { echo "FAIL [$case_name] no test disk"; failures=$((failures + 1)); }
mkdir -p "$work/planted"
for tool in xz mkntfs dd sha256sum tarncli; do
  printf '#!/bin/sh\necho "%s" >>"%s"\nexit 1\n' "$tool" "$work/planted.ran" >"$work/planted/$tool"
  chmod 755 "$work/planted/$tool"
done
chmod 1777 "$work/planted"
run_env=("PATH=$work/planted:$PATH")
ask_then "$(basename "$dev")" nothing
run_env=()
installed_ok "$img" MBR
check "no planted helper ran" test ! -e "$work/planted.ran"
loop_detach "$dev"
rm -f "$img"

# A helper missing from the system's directories (xz covered by an empty file in a private mount
# namespace) is named; nothing is written.
case_name="xz missing"
if command -v unshare >/dev/null && make_disk "$img" mbr 2048 300000 && loop_attach dev "$img"; then
  : >"$work/blank"
  before=$(sha256sum <"$dev")
  echo y | unshare -m sh -c 'mount --make-rprivate / || exit 77
    for d in /usr/sbin /usr/bin /sbin /bin; do
      [ -e "$d/xz" ] && { mount --bind "$1" "$(readlink -f "$d/xz")" || exit 77; }
    done
    exec sh "$2" -i -n "$3"' _ "$work/blank" "$script" "$(basename "$dev")" >"$work/out.log" 2>&1
  rc=$?
  sed "s/^/  [$case_name] /" "$work/out.log"
  if [ $rc = 77 ]; then
    echo "SKIP [$case_name] no private mount namespace"
  else
    refused_unchanged "$dev" "$before"
    check "names the missing helper" grep -q "the helper program xz is not installed (looked in /usr/sbin, /usr/bin, /sbin and /bin)" "$work/out.log"
  fi
  loop_detach "$dev"
  rm -f "$img"
fi

echo "$failures failure(s)"
[ "$failures" = 0 ]
