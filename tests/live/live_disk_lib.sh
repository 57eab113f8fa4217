# Shared steps of the live-ISO boot tests (source from bash after setting pkg and src): Tarnwick
# disks installed on loop devices over image files, ISO files copied onto their exFAT partitions
# in one piece or in many, the pieces checked with our exFAT reader, and QEMU boots run side by
# side on copies of the disks, each bounded by its own time-out.
#   EXTENTS_TOOL  the extents_tool of the build (exFAT and NTFS; default: beside the package directory)
#   LIVE_JOBS     boots run at the same time (default: the number of processors)

live_disk_setup() {
  [ -e /dev/loop-control ] || { echo "no /dev/loop-control on this machine"; return 1; }
  [ -e /dev/fuse ] || { echo "no /dev/fuse for exfat-fuse"; return 1; }
  local tool f
  for tool in losetup qemu-system-x86_64 python3 mount.exfat-fuse xorriso grub-mkrescue mcopy; do
    command -v $tool >/dev/null || { echo "$tool is not installed"; return 1; }
  done
  for f in /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_CODE_4M.secboot.fd \
           /usr/share/OVMF/OVMF_VARS_4M.ms.fd "$pkg/tarnwick-install"; do
    [ -e "$f" ] || { echo "$f is missing"; return 1; }
  done
  EXTENTS_TOOL=${EXTENTS_TOOL:-$pkg/../tests/live/extents_tool}
  [ -x "$EXTENTS_TOOL" ] || { echo "$EXTENTS_TOOL is not built"; return 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-live-test-XXXXXX")
  . "$src/tests/package/loop_devices.sh"
  trap live_disk_cleanup EXIT
  mkdir -p "$work/mnt"
  failures=0
  live_pids=()
  live_names=()
  accel=$(bash "$src/tests/common/qemu_accel.sh")
  echo "accelerator: $accel"
}

live_disk_cleanup() {
  local p
  for p in "${live_pids[@]}"; do kill "$p" 2>/dev/null; done
  umount "$work/mnt" 2>/dev/null
  loop_detach_all
  if [ -n "${KEEP_WORK:-}" ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}

live_fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# live_disk_install IMAGE SIZE mbr|gpt secure-boot|no-secure-boot [exfat|ntfs]
live_disk_install() {
  local img=$1 size=$2 style=$3 secure=$4 fs=${5:-exfat} dev
  truncate -s "$size" "$img"
  loop_attach dev "$img" || return 1
  (cd "$pkg" && ./tarnwick-install install --device "$dev" "--$style" "--$secure" --fs "$fs" --yes) \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; loop_detach "$dev"; return 1; }
  loop_detach "$dev"
}

# live_part_attach VAR IMAGE [losetup options]: a loop device over partition 1 (from sector 2048,
# its size from the GPT's or the MBR's first entry).
live_part_attach() {
  local var=$1 img=$2 sectors
  shift 2
  if [ "$(dd if="$img" bs=1 skip=512 count=8 status=none)" = "EFI PART" ]; then
    sectors=$(( $(od -An -t u8 -j 1064 -N 8 "$img" | tr -d ' ') - 2047 ))
  else
    sectors=$(od -An -t u4 -j 458 -N 4 "$img" | tr -d ' ')
  fi
  loop_attach "$var" "$img" -o 1048576 --sizelimit $((sectors * 512)) "$@"
}

live_disk_mount() {
  live_part_attach live_part "$1" || return 1
  mount.exfat-fuse "$live_part" "$work/mnt" >/dev/null 2>&1 || { echo "exfat-fuse cannot mount"; return 1; }
}

# The same for an NTFS data partition, through ntfs-3g (a block device: its unmount waits until
# everything is written).
live_disk_mount_ntfs() {
  live_part_attach live_part "$1" || return 1
  ntfs-3g "$live_part" "$work/mnt" >/dev/null 2>&1 || { echo "ntfs-3g cannot mount"; return 1; }
}

# live_ntfs_holes DIR: fills the mounted NTFS volume's free space with files of 1 MiB in DIR and
# deletes every other one in the order of their place on the volume, so that a file copied next
# lies in pieces of 1 MiB (NTFS drivers keep a file in one piece when they can, even when it is
# written in turns with another).
live_ntfs_holes() {
  mkdir -p "$1" && python3 - "$1" <<'EOF2'
import fcntl, os, struct, sys
where = []
n = 0
while True:
    name = os.path.join(sys.argv[1], "%d" % n)
    try:
        with open(name, "wb") as f:
            f.write(b"\xa5" * (1 << 20))
    except OSError:
        os.unlink(name)
        break
    fd = os.open(name, os.O_RDONLY)
    where.append((struct.unpack("i", fcntl.ioctl(fd, 1, struct.pack("i", 0)))[0], name))
    os.close(fd)
    n += 1
where.sort()
for block, name in where[::2]:
    os.unlink(name)
EOF2
}

live_disk_unmount() {
  umount "$work/mnt" && sync
  loop_detach "$live_part"
}

live_copy_whole() { # SOURCE DEST
  mkdir -p "$(dirname "$2")" && cp "$1" "$2"
}

# live_copy_in_pieces SOURCE DEST CHUNK_MIB: writes DEST and a filler file beside it in turns, so
# that the file system gives DEST's clusters in many separate runs.
live_copy_in_pieces() {
  mkdir -p "$(dirname "$2")" && python3 - "$1" "$2" "$3" <<'EOF'
import sys
chunk = int(sys.argv[3]) << 20
with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as dst, \
     open(sys.argv[2] + "-filler.bin", "wb") as filler:
    while True:
        data = src.read(chunk)
        if not data:
            break
        dst.write(data)
        dst.flush()
        filler.write(b"\xa5" * 65536)
        filler.flush()
EOF
}

# live_report_pieces IMAGE WHOLE_PATH PIECES_PATH...: our reader finds WHOLE_PATH in one piece
# and each PIECES_PATH in several, and the bytes of the pieces are the file's.
live_report_pieces() {
  local img=$1 whole=$2 part p ok=0
  shift 2
  live_part_attach part "$img" -r || return 1
  for p in "$whole" "$@"; do
    if ! "$EXTENTS_TOOL" "$part" "$p" >"$work/extents" 2>"$work/extents.err"; then
      live_fail "extents_tool $p: $(cat "$work/extents.err")"; ok=1; continue
    fi
    local n
    n=$(wc -l <"$work/extents")
    echo "$(basename "$img"): $p lies in $n piece(s)"
    if [ "$p" = "$whole" ]; then [ "$n" = 1 ] || { live_fail "$p is not in one piece"; ok=1; }
    else [ "$n" -gt 1 ] || { live_fail "$p is not in pieces"; ok=1; }; fi
  done
  loop_detach "$part"
  return $ok
}

live_secure_vars() {
  xz -dc "$pkg/tarnwick/tarnwick.disk.img.xz" >"$work/efi.img" &&
    MTOOLS_SKIP_CHECK=1 mcopy -i "$work/efi.img" ::/ENROLL_THIS_KEY_IN_MOKMANAGER.cer "$work/package.cer" &&
    python3 "$src/tests/package/ovmf_add_mok.py" /usr/share/OVMF/OVMF_VARS_4M.ms.fd "$work/vars.fd" \
      "$work/package.cer"
}

# live_boot_start NAME IMAGE FIRMWARE TIMEOUT EXPECT [KEYS]: boots a copy of IMAGE in the
# background, picks the menu entry with KEYS (then Enter) and waits for EXPECT on the serial port.
# With KEEP_DISK set the copy stays as $work/NAME.disk. The array live_extra, when set, holds more
# qemu_boot.py arguments for this boot (steps after the first, screenshots); it is emptied.
live_extra=()
live_boot_start() {
  local name=$1 img=$2 firmware=$3 timeout=$4 expect=$5 keys=${6:-}
  local jobs=${LIVE_JOBS:-$(nproc)}
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  cp --sparse=always "$img" "$work/$name.disk"
  local extra=()
  [ "$firmware" = uefi-secure ] && extra=(--vars "$work/vars.fd")
  local more=("${live_extra[@]}")
  live_extra=()
  [ -n "${SHOTS_DIR:-}" ] && mkdir -p "$SHOTS_DIR" &&
    extra+=(--screenshot "$SHOTS_DIR/menu-$name.png" --end-screenshot "$SHOTS_DIR/end-$name.png")
  (
    start=$SECONDS
    if python3 "$src/tests/package/qemu_boot.py" --disk "$work/$name.disk" --firmware "$firmware" \
         --accel "$accel" --log "$work/$name.log" --timeout "$timeout" "${extra[@]}" \
         --wait "Power off" --keys "$keys"'\r' "${more[@]}" --expect "$expect" >"$work/$name.out" 2>&1; then
      echo "ok $((SECONDS - start))" >"$work/$name.result"
    else
      echo "failed $((SECONDS - start))" >"$work/$name.result"
    fi
    [ -n "${KEEP_DISK:-}" ] || rm -f "$work/$name.disk"
  ) &
  live_pids+=($!)
  live_names+=("$name")
}

live_boot_names() { echo "${live_names[@]}"; }

live_boot_wait_all() {
  wait
  live_pids=()
  local name result
  for name in "${live_names[@]}"; do
    read -r result secs <"$work/$name.result" 2>/dev/null || result=missing
    if [ "$result" = ok ]; then
      echo "ok   $name ($secs s)"
    else
      live_fail "$name ($secs s)"
      sed 's/^/    /' "$work/$name.out"
      live_log_tail "$name"
    fi
  done
}

live_plain_log() { # NAME: the serial log without terminal control sequences
  python3 - "$work/$1.log" <<'EOF'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
print(re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\r", "", text))
EOF
}

live_log_tail() { live_plain_log "$1" | tail -n 40 | sed 's/^/    | /'; }

# (GRUB breaks long lines between words at the terminal's width: the text is searched with line
# ends as blanks and runs of blanks as one)
live_log_has() { live_plain_log "$1" | tr '\n' ' ' | tr -s ' ' | grep -F -- "$2" >/dev/null; }
