# Disks for tests of tool/TarnwickWorker.sh: a disk image whose partition 1 holds files, and the
# checks of what the script left. Source it from bash after setting work (a scratch directory)
# and pkg (the package directory); checks count their failures in $failures.
failures=0
check() { # description, command...
  local what=$1; shift
  if ! "$@" >"$work/check.log" 2>&1; then
    echo "FAIL [$case_name] $what"; sed 's/^/    /' "$work/check.log"
    failures=$((failures + 1))
  fi
}

# Makes a 200 MiB disk image with partition 1 (FAT32, with files) at START of COUNT sectors; with
# "ext4" as fifth argument the user's own 32 MiB ext4 partition 2 lies right behind partition 1.
make_disk() { # image style start count [ext4|gap]
  # ext4: the user's own 32 MiB ext4 partition right behind partition 1; gap: a user partition in
  # the first MiB as partition 3, where the boot code would go (sectors 63 to 2047, or 34 to 2047
  # behind a GPT)
  local img=$1 style=$2 start=$3 count=$4 behind=${5:-} fat=$work/p1.img
  local start2=$((start + count))
  rm -f "$img" "$fat"
  truncate -s 200M "$img"
  if [ "$style" = mbr ]; then
    { echo "start=$start, size=$count, type=c"
      [ "$behind" = ext4 ] && echo "start=$start2, size=65536, type=83"; } | sfdisk -q "$img" || return 1
    if [ "$behind" = gap ]; then
      echo "start=63, size=1985, type=83" | sfdisk -q -N 3 "$img" 2>/dev/null || return 1
    fi
  else
    sgdisk -a 1 -n "1:$start:$((start + count - 1))" -t 1:0700 "$img" >/dev/null || return 1
    if [ "$behind" = ext4 ]; then
      sgdisk -a 1 -n "2:$start2:$((start2 + 65535))" -t 2:8300 "$img" >/dev/null || return 1
    fi
    if [ "$behind" = gap ]; then
      sgdisk -a 1 -n "3:34:2047" -t 3:8300 "$img" >/dev/null || return 1
    fi
  fi
  if [ "$behind" = ext4 ]; then
    mkfs.ext4 -q -F -E offset=$((start2 * 512)) "$img" 32M || return 1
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


# The table is valid and partition 1 is where it was (a partition 2 may have been added).
table_valid() { # image style
  if [ "$2" = GPT ]; then
    sgdisk -v "$1" | grep -q "No problems found" &&
      sgdisk -i 1 "$1" | grep -q "First sector: $start "
  else
    sfdisk --verify "$1" >/dev/null && sfdisk -d "$1" | grep -q "start= *$start, size= *$count"
  fi
}
