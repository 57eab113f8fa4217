#!/usr/bin/env bash
# Disks installed from the package boot ISO files in QEMU, as a user would boot them: SeaBIOS and
# OVMF (64-bit, and 32-bit once), MBR and GPT, secure boot off and enforced. Two disks are installed with tarnwick-install on
# loop devices over image files, three test ISOs are copied onto their exFAT partitions with
# exfat-fuse, and each boot picks an ISO in the Tarnwick menu on the serial port and waits for the
# test system's line. A third disk has an NTFS data partition (mkntfs, filled through ntfs-3g).
# Each boot is bounded by its own time-out.
#
# Usage: boot_proof_test.sh PACKAGE_DIR SOURCE_DIR      (exit 77: cannot run here)
# With SHOTS_DIR set, the menu of each disk's first BIOS and UEFI boot is also saved as PNG there.
set -u
pkg=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
boot=$src/tests/package/qemu_boot.py

[ "$(id -u)" = 0 ] || { echo "needs root to attach loop devices"; exit 77; }
[ -e /dev/loop-control ] || { echo "no /dev/loop-control on this machine"; exit 77; }
for tool in losetup qemu-system-x86_64 python3 mount.exfat-fuse xorriso grub-mkrescue mcopy; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
for f in /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_CODE_4M.secboot.fd \
         /usr/share/OVMF/OVMF_VARS_4M.ms.fd /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd \
         /usr/share/OVMF/OVMF32_VARS_4M.fd "$pkg/tarnwick-install"; do
  [ -e "$f" ] || { echo "$f is missing"; exit 77; }
done
[ -e /dev/fuse ] || { echo "no /dev/fuse for exfat-fuse"; exit 77; }

work=$(mktemp -d /tmp/tarn-boot-test-XXXXXX)
. "$(dirname "$0")/loop_devices.sh"
cleanup() {
  umount "$work/mnt" 2>/dev/null
  loop_detach_all
  if [ -n "${KEEP_WORK:-}" ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work/mnt"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

accel=$(bash "$src/tests/common/qemu_accel.sh")
echo "accelerator: $accel"

# The test system prints one line with its kernel command line on the first serial port (also
# when the menu started the kernel without a console= parameter) and powers off.
cat >"$work/init" <<'EOF'
mount -t proc proc /proc
mount -t devtmpfs dev /dev
# (the first characters after the port is opened may be lost, hence the empty lines first)
printf '\n\n\nTARNWICK-TEST-BOOTED %s END\n' "$(cat /proc/cmdline)" >/dev/ttyS0
sleep 1
poweroff -f
EOF
for layout in loopback live bios; do
  bash "$src/tests/common/make_test_iso.sh" "$work/$layout.iso" $layout "$work/init" ||
    { echo "cannot make the $layout test ISO"; exit 1; }
done
# Names and places on the data partition; the menu lists them sorted by their bytes:
# 0 "/Live System.ISO", 1 "/isos/loopback.iso", 2 "/zz/bios-only.iso".
iso_places="live:/Live System.ISO
loopback:/isos/loopback.iso
bios:/zz/bios-only.iso"

# install_disk IMAGE STYLE SECURE [FS]: tarnwick-install onto a loop device, then the ISOs onto the
# data partition through exfat-fuse (or ntfs-3g for FS ntfs).
install_disk() {
  local img=$1 style=$2 secure=$3 fs=${4:-exfat} dev part p1_sectors
  truncate -s 200M "$img"
  loop_attach dev "$img" || return 1
  (cd "$pkg" && ./tarnwick-install install --device "$dev" "--$style" "--$secure" --fs "$fs" --yes) \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; return 1; }
  # partition 1 starts at sector 2048; its size from entry 1 of the GPT or the MBR
  if [ "$style" = gpt ]; then
    p1_sectors=$(( $(od -An -t u8 -j 1064 -N 8 "$dev" | tr -d ' ') - 2047 ))
  else
    p1_sectors=$(od -An -t u4 -j 458 -N 4 "$dev" | tr -d ' ')
  fi
  loop_attach part "$img" -o 1048576 --sizelimit $((p1_sectors * 512)) || return 1
  if [ "$fs" = ntfs ]; then
    ntfs-3g "$part" "$work/mnt" >/dev/null 2>&1 || { echo "ntfs-3g cannot mount"; return 1; }
  else
    mount.exfat-fuse "$part" "$work/mnt" >/dev/null 2>&1 || { echo "exfat-fuse cannot mount"; return 1; }
  fi
  local ok=0 layout place
  while IFS=: read -r layout place; do
    mkdir -p "$work/mnt/$(dirname "$place")" && cp "$work/$layout.iso" "$work/mnt/$place" || ok=1
  done <<<"$iso_places"
  umount "$work/mnt" || ok=1
  sync
  loop_detach "$part"
  loop_detach "$dev"
  return $ok
}

# boot_case NAME IMAGE FIRMWARE [qemu_boot.py arguments...]
boot_case() {
  local name=$1 img=$2 firmware=$3
  shift 3
  local shot=()
  if [ -n "${SHOTS_DIR:-}" ]; then
    mkdir -p "$SHOTS_DIR"
    shot=(--screenshot "$SHOTS_DIR/menu-$name.png")
  fi
  local start=$SECONDS
  if python3 "$boot" --disk "$img" --firmware "$firmware" --accel "$accel" --log "$work/$name.log" \
       --timeout 150 "${shot[@]}" "$@" >"$work/$name.out" 2>&1; then
    echo "ok   $name ($((SECONDS - start)) s)"
  else
    fail "$name ($((SECONDS - start)) s)"
    sed 's/^/    /' "$work/$name.out"
    python3 - "$work/$name.log" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
print("    serial port, last part:\n" + "\n".join("    " + l for l in text[-2500:].splitlines()))
EOF
  fi
}

# log_has NAME TEXT: the serial log of a boot holds TEXT (control sequences removed).
log_has() {
  python3 - "$work/$1.log" "$2" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
sys.exit(0 if sys.argv[2] in text else 1)
EOF
}

# booted_with NAME TEXT...: the test system's line holds every TEXT (its kernel command line).
booted_with() {
  python3 - "$work/$1.log" "${@:2}" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
lines = [l for l in text.splitlines() if "TARNWICK-TEST-BOOTED" in l]
sys.exit(0 if lines and all(t in lines[-1] for t in sys.argv[2:]) else 1)
EOF
}

menu_sorted() { # NAME: the three ISOs are listed, in byte order
  python3 - "$work/$1.log" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
pos = [text.find(n) for n in ("/Live System.ISO", "/isos/loopback.iso", "/zz/bios-only.iso")]
sys.exit(0 if all(p >= 0 for p in pos) and pos == sorted(pos) else 1)
EOF
}

menu="Power off"
iso_menu="Tarnwick test system (from an ISO file)"
booted=TARNWICK-TEST-BOOTED
D='{down}'

mbr=$work/mbr.img
gpt=$work/gpt.img
install_disk "$mbr" mbr no-secure-boot || { echo "FAIL cannot install the MBR disk"; exit 1; }
install_disk "$gpt" gpt secure-boot || { echo "FAIL cannot install the GPT disk"; exit 1; }

# MBR disk without the secure-boot chain.
boot_case bios-mbr-live "$mbr" bios --wait "$menu" --keys '\r' --expect "$booted"
booted_with bios-mbr-live "boot=casper" "iso-scan/filename=" "/Live System.ISO" ||
  fail "bios-mbr-live: the live system is not told where its ISO lies"
menu_sorted bios-mbr-live || fail "bios-mbr-live: the menu does not list the three ISOs sorted"
boot_case bios-mbr-loopback "$mbr" bios --wait "$menu" --keys "$D"'\r' --wait "$iso_menu" --keys '\r' \
  --expect "$booted"
booted_with bios-mbr-loopback "iso_path=/isos/loopback.iso" || fail "bios-mbr-loopback: no iso_path"
boot_case bios-mbr-memdisk "$mbr" bios --wait "$menu" --keys "$D$D"'\r' --expect "$booted"
log_has bios-mbr-memdisk "Loading the whole of /zz/bios-only.iso" || fail "bios-mbr-memdisk: not through memdisk"
boot_case uefi-mbr-loopback "$mbr" uefi --wait "$menu" --keys "$D"'\r' --wait "$iso_menu" --keys '\r' \
  --expect "$booted"
menu_sorted uefi-mbr-loopback || fail "uefi-mbr-loopback: the menu does not list the three ISOs sorted"
# 32-bit UEFI starts the 32-bit GRUB, which boots the 64-bit kernel.
boot_case uefi32-mbr-live "$mbr" uefi-ia32 --wait "$menu" --keys '\r' --expect "$booted"

# GPT disk with the secure-boot chain.
boot_case bios-gpt-live "$gpt" bios --wait "$menu" --keys '\r' --expect "$booted"
# An ISO that cannot boot in UEFI mode says why and returns to the menu, which then boots another.
boot_case uefi-gpt-refusal "$gpt" uefi --wait "$menu" --keys "$D$D"'\r' \
  --wait "cannot be booted in UEFI mode" --keys '\e' --wait "$menu" --keys '\r' --expect "$booted"

# Enforced secure boot: Microsoft's keys in the firmware, the package certificate as a MOK.
MTOOLS_SKIP_CHECK=1 xz -dc "$pkg/tarnwick/tarnwick.disk.img.xz" >"$work/efi.img" &&
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/efi.img" ::/ENROLL_THIS_KEY_IN_MOKMANAGER.cer "$work/package.cer" &&
  python3 "$src/tests/package/ovmf_add_mok.py" /usr/share/OVMF/OVMF_VARS_4M.ms.fd "$work/vars.fd" "$work/package.cer" ||
  { echo "FAIL cannot prepare the secure-boot variables"; exit 1; }
boot_case uefi-secure-gpt-loopback "$gpt" uefi-secure --vars "$work/vars.fd" \
  --wait "$menu" --keys "$D"'\r' --wait "$iso_menu" --keys '\r' --expect "$booted"
log_has uefi-secure-gpt-loopback "Secure boot enabled" || fail "uefi-secure-gpt-loopback: secure boot was not on"

# An NTFS data partition: the menu finds and boots the ISOs on it under BIOS and UEFI.
if command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null; then
  ntfs=$work/ntfs.img
  if install_disk "$ntfs" mbr no-secure-boot ntfs; then
    boot_case bios-ntfs-loopback "$ntfs" bios --wait "$menu" --keys "$D"'\r' --wait "$iso_menu" --keys '\r' \
      --expect "$booted"
    menu_sorted bios-ntfs-loopback || fail "bios-ntfs-loopback: the menu does not list the three ISOs sorted"
    boot_case uefi-ntfs-live "$ntfs" uefi --wait "$menu" --keys '\r' --expect "$booted"
  else
    fail "cannot install the NTFS disk"
  fi
else
  echo "skipped: the NTFS disk (mkntfs and ntfs-3g are not installed)"
fi

echo "$failures failure(s)"
[ "$failures" = 0 ]
