#!/usr/bin/env bash
# Time until the boot menu of an installed disk shows under QEMU, with N empty .iso files in one
# folder of the data partition (and, for the depth, one ISO in a folder DEPTH levels deep).
# The time of a disk with one ISO is measured too; the listing time is the difference.
#
# Usage: sudo bench/menu_listing_bench.sh PACKAGE_DIR [N...]     (default N: 100 300 1000)
# Environment: FIRMWARE=bios|uefi (bios), ACCEL=tcg|kvm (tcg), GRUB_CFG=FILE puts FILE in place of
# the package's /grub/grub.cfg (to compare with an older menu), TIMEOUT=seconds per boot (900),
# MARK=the text to wait for (the first entry, "/many/iso-0.iso").
set -u
pkg=$(cd "$1" && pwd)
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 300 1000)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
firmware=${FIRMWARE:-bios}
accel=${ACCEL:-tcg}
timeout=${TIMEOUT:-900}
mark=${MARK:-/many/iso-0.iso}

[ "$(id -u)" = 0 ] || { echo "needs root for loop devices"; exit 1; }
work=$(mktemp -d /tmp/tarn-menu-bench-XXXXXX)
. "$src/tests/package/boot_disk_lib.sh"
trap disk_cleanup EXIT

# boot_time IMAGE: seconds until the menu's first entry ($MARK) is on the serial port.
boot_time() {
  local start end
  start=$(date +%s.%N)
  python3 "$src/tests/package/qemu_boot.py" --disk "$1" --firmware "$firmware" --accel "$accel" \
    --log "$work/serial.log" --expect "$mark" --timeout "$timeout" >"$work/qemu.out" 2>&1 ||
    { echo "no menu within $timeout s"; sed 's/^/  /' "$work/qemu.out" | tail -5; return 1; }
  end=$(date +%s.%N)
  python3 -c "print('%.1f' % ($end - $start))"
}

make_disk() { # IMAGE COUNT
  local img=$1 n=$2 part i
  disk_install "$pkg" "$img" 256M mbr no-secure-boot "$work/install.log" || return 1
  if [ -n "${GRUB_CFG:-}" ]; then
    MTOOLS_SKIP_CHECK=1 mcopy -o -i "$img@@$(disk_efi_offset "$img")" "$GRUB_CFG" ::/grub/grub.cfg || return 1
  fi
  [ "$n" = 0 ] && return 0
  disk_mount_data "$img" "$work/mnt" part || return 1
  mkdir -p "$work/mnt/many"
  for ((i = 0; i < n; i++)); do
    # created in an order unlike the sorted one
    : >"$work/mnt/many/iso-$(( (i * 7919) % n )).iso"
  done
  disk_umount_data "$work/mnt" "$part"
}

echo "firmware $firmware, accelerator $accel, menu ${GRUB_CFG:-of the package}"
make_disk "$work/disk.img" 1 || exit 1
base=$(boot_time "$work/disk.img") || exit 1
echo "1 ISO: menu after $base s"
for n in "${counts[@]}"; do
  make_disk "$work/disk.img" "$n" || exit 1
  t=$(boot_time "$work/disk.img") || { echo "$n ISOs: $t"; continue; }
  listed=$(python3 - "$work/serial.log" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
print(len(set(re.findall(r"/many/iso-[0-9]+\.iso", text))))
EOF
)
  echo "$n ISOs: menu after $t s, listing $(python3 -c "print('%.1f' % ($t - $base))") s ($listed names seen on the first page)"
done
