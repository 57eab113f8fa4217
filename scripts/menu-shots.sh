#!/usr/bin/env bash
# The README's pictures of the boot menu: installs a Tarnwick disk from a package directory on a
# loop device over an image file, copies a few ISOs onto it (Debian's memtest86+ and iPXE ISOs, a
# real Debian live ISO when tests/live/debian_live_iso.sh has cached one, and two small test ISOs
# that boot only in one firmware), boots it in QEMU under SeaBIOS and under OVMF, and saves the
# menu and the refusal of the ISO that cannot boot in that firmware as PNG:
#   menu-bios.png  refusal-bios.png  menu-uefi.png  refusal-uefi.png
# Needs root (loop devices) and what tests/package/boot_proof_test.sh needs.
# Usage: sudo scripts/menu-shots.sh [PACKAGE_DIR] [OUT_DIR]   (defaults: build/package, build/menu-shots)
set -u
cd "$(dirname "$0")/.."
src=$(pwd)
pkg=${1:-build/package}
out=${2:-build/menu-shots}
if [ ! -f "$pkg/tarnwick/tarnwick.disk.img.xz" ] || [ ! -x "$pkg/tarnwick-install" ]; then
  echo "$pkg holds no assembled package: run scripts/build.sh first" >&2
  exit 1
fi
[ "$(id -u)" = 0 ] || { echo "needs root to attach loop devices" >&2; exit 1; }
pkg=$(cd "$pkg" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
live_iso=${LIVE_ISO:-/var/cache/tarnwick-tests/debian12-live-boot.iso}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-menu-shots-XXXXXX")
. "$src/tests/package/boot_disk_lib.sh"
trap disk_cleanup EXIT
accel=$(bash "$src/tests/common/qemu_accel.sh")

cat >"$work/init" <<'EOF'
printf '\nTARNWICK-TEST-BOOTED\n' >/dev/ttyS0
poweroff -f
EOF
for layout in isolinux uefi; do
  bash "$src/tests/common/make_test_iso.sh" "$work/$layout.iso" $layout "$work/init" ||
    { echo "cannot make the $layout test ISO" >&2; exit 1; }
done
size=400M
[ -s "$live_iso" ] && size=900M
disk_install "$pkg" "$work/disk.img" $size gpt no-secure-boot "$work/install.log" || exit 1
disk_mount_data "$work/disk.img" "$work/mnt" part || exit 1
mkdir -p "$work/mnt/tools" "$work/mnt/old"
cp /usr/lib/memtest86+/memtest86+x64.iso /usr/lib/ipxe/ipxe.iso "$work/mnt/tools/" || exit 1
(cd "$work/mnt/tools" && sha256sum memtest86+x64.iso >memtest86+x64.iso.sha256) || exit 1
cp "$work/isolinux.iso" "$work/mnt/old/bios-only-test.iso" || exit 1
cp "$work/uefi.iso" "$work/mnt/uefi-only-test.iso" || exit 1
[ -s "$live_iso" ] && { cp "$live_iso" "$work/mnt/debian-12-live.iso" || exit 1; }
disk_umount_data "$work/mnt" "$part" || exit 1

# The menu lists, sorted by bytes: [/debian-12-live.iso] /old/bios-only-test.iso
# /tools/ipxe.iso /tools/memtest86+x64.iso (its checksum entry) /uefi-only-test.iso
first=0
[ -s "$live_iso" ] && first=1
down() { local i k=; for ((i = 0; i < $1; i++)); do k+='{down}'; done; printf '%s' "$k"; }
last="/uefi-only-test.iso  ("
failures=0
shoot() { # NAME FIRMWARE qemu_boot.py arguments...
  local name=$1 firmware=$2
  shift 2
  if python3 "$src/tests/package/qemu_boot.py" --disk "$work/disk.img" --snapshot --firmware "$firmware" \
       --accel "$accel" --log "$work/$name.log" --timeout 300 "$@" >"$work/$name.out" 2>&1; then
    echo "$out/$name.png"
  else
    echo "FAIL $name" >&2
    sed 's/^/    /' "$work/$name.out" >&2
    failures=$((failures + 1))
  fi
}
back="Press any key to return to the menu."
# (the screenshot is taken before the key; the key's redraw of the second entry ends the boot)
second="/old/bios-only-test.iso"
shoot menu-bios bios --wait "Power off" --keys '{down}' --screenshot "$out/menu-bios.png" --expect "$second"
shoot refusal-bios bios --wait "$last" --keys "$(down $((first + 4)))"'\r' --expect "$back" \
  --end-screenshot "$out/refusal-bios.png"
shoot menu-uefi uefi --wait "Power off" --keys '{down}' --screenshot "$out/menu-uefi.png" --expect "$second"
shoot refusal-uefi uefi --wait "$last" --keys "$(down $first)"'\r' --expect "$back" \
  --end-screenshot "$out/refusal-uefi.png"
[ "$failures" = 0 ]
