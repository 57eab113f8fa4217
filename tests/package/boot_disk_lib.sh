# Installed Tarnwick disks in image files for the boot tests and the menu benchmark: install with
# the package's tarnwick-install on a loop device, then fill the exFAT data partition through
# exfat-fuse. Loop devices come from loop_devices.sh (sourced here), so the caller's EXIT trap
# detaches them with loop_detach_all. Source it from bash.
. "$(dirname "${BASH_SOURCE[0]}")/loop_devices.sh"

# disk_install PACKAGE_DIR IMAGE SIZE mbr|gpt secure-boot|no-secure-boot LOG [exfat|ntfs]
disk_install() {
  local pkg=$1 img=$2 size=$3 style=$4 secure=$5 log=$6 fs=${7:-exfat} dev
  rm -f "$img"
  truncate -s "$size" "$img"
  loop_attach dev "$img" || return 1
  (cd "$pkg" && ./tarnwick-install install --device "$dev" "--$style" "--$secure" --fs "$fs" --yes) \
    >"$log" 2>&1 || { cat "$log"; loop_detach "$dev"; return 1; }
  loop_detach "$dev"
}

# disk_booted_init FILE: writes the test system's /init. It prints one line with its kernel
# command line on the first serial port (also when the menu started the kernel without a console=
# parameter) and powers off; the first characters after the port is opened may be lost, hence the
# empty lines first.
disk_booted_init() {
  cat >"$1" <<'EOF'
mount -t proc proc /proc
mount -t devtmpfs dev /dev
printf '\n\n\nTARNWICK-TEST-BOOTED %s END\n' "$(cat /proc/cmdline)" >/dev/ttyS0
sleep 1
poweroff -f
EOF
}

# disk_data_sectors IMAGE: the size of partition 1 (which starts at sector 2048) in sectors, from
# entry 1 of the GPT or of the MBR.
disk_data_sectors() {
  local img=$1
  if [ "$(od -An -t x1 -j 450 -N 1 "$img" | tr -d ' ')" = ee ]; then
    echo $(( $(od -An -t u8 -j 1064 -N 8 "$img" | tr -d ' ') - 2047 ))
  else
    od -An -t u4 -j 458 -N 4 "$img" | tr -d ' '
  fi
}

# disk_mount_data IMAGE MOUNT_DIR VAR [exfat|ntfs]: mounts the data partition (exfat-fuse or
# ntfs-3g); VAR receives its loop device.
disk_mount_data() {
  # own names unlike any caller's variable, which printf -v must reach
  local disk_img=$1 disk_mnt=$2 disk_var=$3 disk_fs=${4:-exfat} disk_sectors disk_part
  disk_sectors=$(disk_data_sectors "$disk_img")
  loop_attach disk_part "$disk_img" -o 1048576 --sizelimit $((disk_sectors * 512)) || return 1
  mkdir -p "$disk_mnt"
  if [ "$disk_fs" = ntfs ]; then
    ntfs-3g "$disk_part" "$disk_mnt" >/dev/null 2>&1 ||
      { echo "ntfs-3g cannot mount"; loop_detach "$disk_part"; return 1; }
  else
    mount.exfat-fuse "$disk_part" "$disk_mnt" >/dev/null 2>&1 ||
      { echo "exfat-fuse cannot mount"; loop_detach "$disk_part"; return 1; }
  fi
  printf -v "$disk_var" '%s' "$disk_part"
}

# disk_umount_data MOUNT_DIR LOOP_DEVICE
disk_umount_data() {
  umount "$1" || return 1
  sync
  loop_detach "$2"
}

# disk_efi_offset IMAGE: byte offset of the EFI partition (right behind partition 1).
disk_efi_offset() {
  echo $(( (2048 + $(disk_data_sectors "$1")) * 512 ))
}

# disk_cleanup: the EXIT trap of a script with its files in $work (trap disk_cleanup EXIT):
# unmounts $work/mnt, detaches the loop devices it attached and removes $work (kept, and named,
# when KEEP_WORK is set).
disk_cleanup() {
  umount "$work/mnt" 2>/dev/null
  loop_detach_all
  if [ -n "${KEEP_WORK:-}" ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
