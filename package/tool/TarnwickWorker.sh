#!/bin/sh
# Non-destructive install: turns a disk whose partition 1 starts at 1 MiB and has at least 32 MiB
# of free space behind it into a Tarnwick disk, without touching partition 1 or its files.
#
#   sh ./tool/TarnwickWorker.sh -i -n DISK      (DISK is a kernel name such as sdb or nvme0n1)
#
# Run as root from the package directory (the installer window does so and answers the question
# below with y on standard input). TARNWICK_SECURE_BOOT=0 in the environment installs the boot
# files without the secure-boot chain; by default the chain is kept.
#
# Every check runs before the first write; a refusal changes nothing on the disk. What identifies
# the disk (tarncli identity) is taken before the first look at it and compared again right before
# the first write, when the disk must also still be unused (tarncli unused) and partition 1's file
# system must still end inside its table entry (tarncli fsfit); the rules are the engine's, asked
# through tarncli. The script runs its helpers from the system's directories only and keeps its
# work files in a directory nobody but root can change. The writes go
# from the least to the most visible: the EFI partition's contents (without secure boot, the image
# edited before it is written) into the free space (read back and compared), then the partition
# table, then the stage-1 image into the gap in front of partition 1, then the boot code of sector 0
# (the disk's signature and partition entries stay). Exit status 0 only when every step succeeded. A run that
# was cut short (a power cut) is finished by running the script again.

set -u
umask 077
# Run as root: nothing the caller's environment names is trusted. Helpers come from the system's
# directories, work files are created anew (set -C: the shell opens them with O_EXCL, never
# through a name that was there before), and cd takes no detour through CDPATH.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset CDPATH
IFS=' 	
'
LC_ALL=C
export LC_ALL
set -C

say() { printf '%s\n' "$*"; }
refuse() { say "Refused: $*"; say "Nothing on the disk has been changed."; exit 1; }
fail() { say "FAILED: $*"; exit 1; }

usage="usage: TarnwickWorker.sh -i -n DISK"
[ $# -eq 3 ] && [ "$1" = -i ] && [ "$2" = -n ] || refuse "$usage"
disk=$3
case $disk in
  ''|.*|*[!A-Za-z0-9._-]*) refuse "'$disk' is no disk name (a kernel name such as sdb)" ;;
esac
dev=/dev/$disk

# Every helper program the script starts, before the first of them runs.
for tool in dd od xz cmp blockdev head stat mktemp sha256sum id tr cat rm dirname; do
  case $(command -v "$tool" 2>/dev/null) in
    /*) ;;
    *) refuse "the helper program $tool is not installed (looked in /usr/sbin, /usr/bin, /sbin and /bin)" ;;
  esac
done

pkg=$(cd "$(dirname "$0")/.." && pwd) || refuse "cannot find the package directory"
cd "$pkg" || refuse "cannot enter the package directory $pkg"
tarncli=$pkg/tarncli
# The installed layout keeps the programs in bin/ beside lib/tarnwick.
[ -x "$tarncli" ] || tarncli=$pkg/../../bin/tarncli
boot_img=$pkg/boot/boot.img
core_xz=$pkg/boot/core.img.xz
efi_xz=$pkg/tarnwick/tarnwick.disk.img.xz
secure_boot=${TARNWICK_SECURE_BOOT:-1}
case $secure_boot in 0|1) ;; *) refuse "TARNWICK_SECURE_BOOT must be 0 or 1" ;; esac

say "Tarnwick non-destructive install on $dev"
[ "$(id -u)" = 0 ] || refuse "root rights are needed"
[ -b "$dev" ] || refuse "$dev is no block device"
[ -d "/sys/block/$disk" ] || refuse "$disk is no whole disk"
[ -x "$tarncli" ] || refuse "the package has no tarncli"
for f in "$boot_img" "$core_xz" "$efi_xz"; do
  [ -f "$f" ] && [ -r "$f" ] || refuse "the package has no $f"
done
[ "$(stat -c %s "$boot_img")" = 512 ] || refuse "$boot_img is not 512 bytes"
# The disk stays open until the script ends, as the engine keeps its disk open through a job:
# while it is, a loop device cannot be attached to another file.
exec 9<"$dev" || refuse "$dev cannot be opened"
# What identifies the disk, taken before the first look at it: every answer below is about this
# disk, and it is compared again right before the first write.
identity=$("$tarncli" identity "$dev") || refuse "$identity"
[ "$(blockdev --getss "$dev" 2>/dev/null)" = 512 ] || refuse "$dev does not have 512-byte sectors"
# The engine's rules: the system disk, mounts of the disk or of its partitions by device number
# (through any loop device over the same file too), devices standing on it, exclusive holders.
why=$("$tarncli" unused "$dev") || refuse "$why"

# The work directory lies in a directory that root alone can change, as does every directory
# above it (or they are sticky and root's, as /tmp is): TMPDIR when it is such a one, else /run,
# else /root. A directory another user can write would let them swap the files read after the
# question.
root_only_dir() { # directory: its physical path when it qualifies
  dir=$(cd "$1" 2>/dev/null && pwd -P) || return 1
  mode=$(stat -c '%u %a' "$dir") || return 1
  case $mode in 0\ *) ;; *) return 1 ;; esac
  [ $(( 0${mode#* } & 022 )) = 0 ] || return 1
  up=$dir
  while [ "$up" != / ]; do
    up=$(dirname "$up")
    mode=$(stat -c '%u %a' "$up") || return 1
    case $mode in 0\ *) ;; *) return 1 ;; esac
    [ $(( 0${mode#* } & 022 )) = 0 ] || [ $(( 0${mode#* } & 01000 )) != 0 ] || return 1
  done
  printf '%s\n' "$dir"
}
base=
for candidate in "${TMPDIR:-}" /run /root; do
  [ -n "$candidate" ] || continue
  base=$(root_only_dir "$candidate") && break
  base=
done
[ -n "$base" ] || refuse "there is no directory for the work files that only root can change (TMPDIR, /run, /root)"
work=$(mktemp -d "$base/tarnwick-worker-XXXXXX") || refuse "cannot make a work directory in $base"
trap 'rm -rf "$work"' EXIT INT TERM

# Decode both images before the disk is touched.
xz -dc "$efi_xz" >"$work/efi.img" 2>"$work/xz-efi.log" ||
  refuse "$efi_xz cannot be decoded: $(cat "$work/xz-efi.log")"
[ "$(stat -c %s "$work/efi.img")" = 33554432 ] || refuse "$efi_xz does not hold a 32 MiB EFI partition"
xz -dc "$core_xz" >"$work/core.img" 2>"$work/xz-core.log" ||
  refuse "$core_xz cannot be decoded: $(cat "$work/xz-core.log")"
# Without secure boot the chain leaves the image before it is written: the disk never shows a
# version over an EFI partition whose files are half changed.
if [ "$secure_boot" = 0 ]; then
  "$tarncli" partresize -s "$work/efi.img" 0 >"$work/edit.log" 2>&1 ||
    refuse "the secure-boot files could not be removed from the EFI image: $(cat "$work/edit.log")"
fi

# Little-endian numbers of the disk's first sectors.
le32() { od -An -t u4 -j "$1" -N 4 "$dev" | tr -d ' '; }
le64() { od -An -t u8 -j "$1" -N 8 "$dev" | tr -d ' '; }

# Nothing of the disk's table may lie where the boot code goes (sectors 1 or 34 to 2047).
gap=$("$tarncli" partresize -g "$dev") || refuse "${gap#\#\#\#\[FAIL\] }"
say "Checking the free space behind partition 1 ..."
"$tarncli" partresize -c "$dev"
rc=$?

# GPT entries: the primary array at byte 1024; partition 1 is entry 0, the EFI partition entry 1.
entries=1024
"$tarncli" partresize -t "$dev" >/dev/null
if [ $? -eq 0 ]; then
  style=GPT
  gap_start=34
else
  style=MBR
  gap_start=1
fi

# An earlier run that was cut short may have put the EFI partition into the table already: it
# lies right behind partition 1, is 65536 sectors long, is named RODAVEZ (GPT) or has type 0xef
# (MBR), and starts with the boot sector of the package's EFI image, which was written and read
# back before the table was changed.
efi_partition_in_table() { # start
  if [ $style = GPT ]; then
    [ "$(le64 $(( entries + 160 )))" = "$1" ] && [ "$(le64 $(( entries + 168 )))" = $(( $1 + 65535 )) ] &&
      [ "$(od -An -t x1 -j $(( entries + 184 )) -N 16 "$dev" | tr -d ' \n')" = 52004f0044004100560045005a000000 ] ||
      return 1
  else
    [ "$(od -An -t x1 -j 466 -N 1 "$dev" | tr -d ' \n')" = ef ] && [ "$(le32 470)" = "$1" ] &&
      [ "$(le32 474)" = 65536 ] || return 1
  fi
  dd if="$dev" bs=512 skip="$1" count=1 iflag=direct status=none | cmp -s -n 512 "$work/efi.img" -
}
# A cut while the primary GPT was written leaves it damaged behind an intact backup that holds
# the EFI partition already: the backup's entries are read, and after the question the primary is
# rebuilt from the backup (tarncli gpt -f checks both copies before it writes).
repair_primary=0
if [ $style = GPT ] && [ $rc -eq 3 ] && "$tarncli" partresize -b "$dev" >/dev/null; then
  sectors=$(blockdev --getsz "$dev" 2>/dev/null)
  if [ -n "$sectors" ] && [ "$sectors" -gt 67 ]; then
    entries=$(( (sectors - 33) * 512 ))
    end1=$(( $(le64 $(( entries + 40 ))) + 1 ))
    if efi_partition_in_table "$end1"; then repair_primary=1; else entries=1024; fi
  fi
fi

if [ $style = GPT ]; then
  start1=$(le64 $(( entries + 32 )))
  end1=$(( $(le64 $(( entries + 40 ))) + 1 ))
else
  start1=$(le32 454)
  end1=$(( start1 + $(le32 458) ))
fi
finishing=0
case $rc in
  1) ;;
  2) efi_partition_in_table "$end1" && finishing=1 ||
       refuse "there are not 32 MiB of free space directly behind partition 1" ;;
  3) [ $repair_primary = 1 ] && finishing=1 ||
       refuse "the partition table of $dev cannot be used (tarncli partresize -c: $rc)" ;;
  *) refuse "tarncli partresize -c gave no answer (status $rc)" ;;
esac
[ -n "$start1" ] && [ "$start1" -eq 2048 ] || refuse "partition 1 does not start at 1 MiB"
core_size=$(stat -c %s "$work/core.img")
gap_bytes=$(( (2048 - gap_start) * 512 ))
[ "$core_size" -le "$gap_bytes" ] || refuse "the stage-1 image does not fit in front of partition 1"
# The EFI partition goes right behind partition 1, which keeps its start and size.
efi_start=$end1
if [ $style = MBR ] && [ $(( efi_start + 65536 )) -gt 4294967295 ]; then
  refuse "an MBR cannot describe an EFI partition behind sector $efi_start"
fi
# A table entry shrunk by another tool leaves the volume as long as it was: the file system's own
# length decides, and one that cannot be measured must leave the 32 MiB behind the entry empty
# (sectors of the package's EFI image there were written by a run that was cut short; once the
# table names the EFI partition they are not examined).
fs_fits() {
  if [ $finishing = 1 ]; then
    "$tarncli" fsfit -p "$dev" "$start1" "$end1"
  else
    "$tarncli" fsfit -i "$work/efi.img" "$dev" "$start1" "$end1"
  fi
}
fits=$(fs_fits) || refuse "$fits"
say "$style disk, partition 1 from 2048 to $(( end1 - 1 )), EFI partition from sector $efi_start"
say "$fits"

# Every image that goes onto the disk is made before the question and its digest kept; after the
# question the digests are compared again.
say "Preparing the stage-1 image and the boot code ..."
dd if=/dev/zero bs=512 count=$(( 2048 - gap_start )) status=none >"$work/stage1.img" &&
  dd if="$work/core.img" of="$work/stage1.img" conv=notrunc oflag=nofollow status=none ||
  refuse "no room for the stage-1 image"
if [ $style = GPT ]; then
  # diskboot loads the rest of the core image from the sector after its own
  printf '\043' | dd of="$work/stage1.img" bs=1 seek=500 conv=notrunc oflag=nofollow status=none ||
    refuse "the stage-1 image cannot be made"
fi
dd if="$dev" bs=512 count=1 status=none >"$work/sector0" || refuse "sector 0 cannot be read"
dd if="$boot_img" bs=1 count=440 status=none >"$work/code" || refuse "the boot code cannot be read"
# The disk's identity at 384: its signature first, as on a disk the installer made.
dd if="$work/sector0" of="$work/code" bs=1 skip=440 seek=384 count=4 conv=notrunc oflag=nofollow status=none &&
  head -c 12 /dev/urandom | dd of="$work/code" bs=1 seek=388 count=12 conv=notrunc oflag=nofollow status=none ||
  refuse "the disk identity of the boot code cannot be made"
if [ $style = GPT ]; then
  printf '\042\000\000\000\000\000\000\000' |
    dd of="$work/code" bs=1 seek=92 conv=notrunc oflag=nofollow status=none || refuse "the boot code cannot be made"
fi
images() { sha256sum "$work/efi.img" "$work/stage1.img" "$work/code"; }
digests=$(images) || refuse "the images cannot be read"

printf 'Partition 1 and its files are kept. Continue? (y/n) '
read -r answer || answer=
say ""
[ "$answer" = y ] || refuse "not confirmed"

# Right before the first write: still the disk that was asked about, still unused, partition 1
# still inside its entry, and the images as they were made.
why=$("$tarncli" identity -c "$dev" "$identity") || refuse "$why"
why=$("$tarncli" unused "$dev") || refuse "$why"
fits=$(fs_fits) || refuse "$fits"
gap=$("$tarncli" partresize -g "$dev") || refuse "${gap#\#\#\#\[FAIL\] }"
[ "$(images)" = "$digests" ] || refuse "the images in $work changed during the question"

say "Writing the EFI partition at sector $efi_start ..."
dd if="$work/efi.img" of="$dev" bs=1M seek=$(( efi_start * 512 )) oflag=seek_bytes conv=notrunc,fsync \
  status=none || fail "the EFI partition could not be written"
dd if="$dev" bs=1M skip=$(( efi_start * 512 )) count=32 iflag=skip_bytes,direct status=none >"$work/efi.check" ||
  fail "the EFI partition could not be read back"
cmp -s "$work/efi.img" "$work/efi.check" || fail "the EFI partition reads back different from the image"

if [ $repair_primary = 1 ]; then
  say "Rebuilding the damaged primary partition table from its backup ..."
  "$tarncli" gpt -f "$dev" || fail "the primary partition table could not be rebuilt"
fi
if [ $finishing = 1 ]; then
  say "The EFI partition is in the partition table already (an earlier run was cut short)"
else
  say "Adding the EFI partition to the partition table ..."
  "$tarncli" partresize -p "$dev" "$efi_start" || fail "the partition table could not be changed"
fi

say "Writing the stage-1 image at sector $gap_start ..."
dd if="$work/stage1.img" of="$dev" bs=512 seek=$gap_start conv=notrunc,fsync status=none ||
  fail "the stage-1 image could not be written"
# Read back past the page cache: a disk that dropped the write is caught here.
dd if="$dev" bs=512 skip=$gap_start count=$(( 2048 - gap_start )) iflag=direct status=none \
  >"$work/stage1.check" || fail "the stage-1 image could not be read back"
cmp -s "$work/stage1.img" "$work/stage1.check" || fail "the stage-1 image reads back different from the image"

say "Writing the boot code of sector 0 (the disk's signature and partition entries stay) ..."
dd if="$work/code" of="$dev" bs=440 count=1 conv=notrunc,fsync status=none ||
  fail "the boot code could not be written"
dd if="$dev" bs=512 count=1 iflag=direct status=none >"$work/sector0.check" ||
  fail "the boot code could not be read back"
cmp -s -n 440 "$work/code" "$work/sector0.check" || fail "the boot code reads back different from what was written"

if command -v partx >/dev/null 2>&1; then
  partx -a "$dev" >/dev/null 2>&1
  partx -u "$dev" >/dev/null 2>&1
fi
say "Tarnwick is installed on $dev; partition 1 is unchanged."
exit 0
