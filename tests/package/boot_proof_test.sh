#!/usr/bin/env bash
# Disks installed from the package boot ISO files in QEMU, as a user would boot them: SeaBIOS and
# OVMF (64-bit, and 32-bit: on a 64-bit processor and on a 32-bit machine), MBR and GPT, secure
# boot off and enforced. Two disks are installed with
# tarnwick-install on loop devices over image files, test ISOs of every boot method are copied onto
# their exFAT partitions with exfat-fuse (one of them seven folders deep; a third disk has an NTFS
# data partition, filled through ntfs-3g), and each boot picks an
# entry of the Tarnwick menu on the serial port and waits for the test system's line or the menu's
# answer. A fourth disk holds a Windows installer's files (refused with the reason) and an ISO
# whose only loader is a 32-bit EFI program, booted on a 32-bit machine. Each boot is bounded by
# its own time-out. The full matrix of ISO kinds and firmware
# modes, real ISOs from Debian's archive included, is tests/package/boot_matrix.sh.
#
# Usage: boot_proof_test.sh PACKAGE_DIR SOURCE_DIR      (exit 77: cannot run here)
# With SHOTS_DIR set, the menu of each boot is also saved as PNG there.
set -u
pkg=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
boot=$src/tests/package/qemu_boot.py

[ "$(id -u)" = 0 ] || { echo "needs root to attach loop devices"; exit 77; }
[ -e /dev/loop-control ] || { echo "no /dev/loop-control on this machine"; exit 77; }
for tool in losetup qemu-system-x86_64 python3 mount.exfat-fuse xorriso grub-mkrescue grub-mkstandalone mcopy sha256sum mksquashfs tesseract; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
for f in /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_CODE_4M.secboot.fd \
         /usr/share/OVMF/OVMF_VARS_4M.ms.fd /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd \
         /usr/share/OVMF/OVMF32_VARS_4M.fd /usr/lib/ISOLINUX/isolinux.bin "$pkg/tarnwick-install"; do
  [ -e "$f" ] || { echo "$f is missing"; exit 77; }
done
[ -e /dev/fuse ] || { echo "no /dev/fuse for exfat-fuse"; exit 77; }

work=$(mktemp -d /tmp/tarn-boot-test-XXXXXX)
. "$(dirname "$0")/boot_disk_lib.sh"
trap disk_cleanup EXIT
mkdir -p "$work/mnt"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

accel=$(bash "$src/tests/common/qemu_accel.sh")
echo "accelerator: $accel"

disk_booted_init "$work/init"
for layout in loopback live bios uefi isolinux efiimage efiloader efiia32 windows; do
  bash "$src/tests/common/make_test_iso.sh" "$work/$layout.iso" $layout "$work/init" ||
    { echo "cannot make the $layout test ISO"; exit 1; }
done
# Names and places on the data partition; the menu lists them sorted by their bytes, each checksum
# entry right below its ISO:
#  0 /Live System.ISO   1 /a/b/c/d/e/f/uefi-only.iso   2 /efi/efiimage.iso
#  3   its check against /efi/SHA256SUMS (right)   4 /efi/efiloader.iso   5   its check (wrong)
#  6 /isos/loopback.iso   7 /zz/bios-only.iso   8   its check against its .sha256 (right)
#  9 /zz/isolinux.iso
iso_places="live:/Live System.ISO
uefi:/a/b/c/d/e/f/uefi-only.iso
efiimage:/efi/efiimage.iso
efiloader:/efi/efiloader.iso
loopback:/isos/loopback.iso
bios:/zz/bios-only.iso
isolinux:/zz/isolinux.iso"

# install_disk IMAGE STYLE SECURE [FS]: tarnwick-install onto a loop device, then the ISOs and the
# checksum files onto the data partition through exfat-fuse (or ntfs-3g for FS ntfs).
install_disk() {
  local img=$1 style=$2 secure=$3 fs=${4:-exfat} part ok=0 layout place
  disk_install "$pkg" "$img" 300M "$style" "$secure" "$work/install.log" "$fs" || return 1
  disk_mount_data "$img" "$work/mnt" part "$fs" || return 1
  while IFS=: read -r layout place; do
    mkdir -p "$work/mnt/$(dirname "$place")" && cp "$work/$layout.iso" "$work/mnt/$place" || ok=1
  done <<<"$iso_places"
  (cd "$work/mnt/zz" && sha256sum bios-only.iso >bios-only.iso.sha256) || ok=1
  { echo "$(printf '0%.0s' {1..64})  efiloader.iso"; echo "$(sha256sum <"$work/efiimage.iso" | cut -c1-64)  efiimage.iso"; } \
    >"$work/mnt/efi/SHA256SUMS" || ok=1
  disk_umount_data "$work/mnt" "$part" || ok=1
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

# log_has NAME TEXT: the serial log of a boot holds TEXT (control sequences and runs of blanks
# (the menu's drawing) squeezed to one blank).
log_has() {
  python3 - "$work/$1.log" "$2" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
squeeze = lambda t: re.sub(r"\s+", " ", t)
sys.exit(0 if squeeze(sys.argv[2]) in squeeze(text) else 1)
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

# menu_sorted NAME: the ISOs are listed, in byte order, the deep one too
menu_sorted() {
  python3 - "$work/$1.log" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
names = ("/Live System.ISO", "/a/b/c/d/e/f/uefi-only.iso", "/efi/efiimage.iso", "/efi/efiloader.iso",
         "/isos/loopback.iso", "/zz/bios-only.iso", "/zz/isolinux.iso")
pos = [text.find(n) for n in names]
sys.exit(0 if all(p >= 0 for p in pos) and pos == sorted(pos) else 1)
EOF
}

# highlighted NAME TEXT: after the last refusal the menu came back with the entry TEXT highlighted
# ("*" in front of it on the serial port)
highlighted() {
  python3 - "$work/$1.log" "$2" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
after = text[text.rfind("Press any key to return to the menu."):]
sys.exit(0 if "*" + sys.argv[2] in after else 1)
EOF
}

# screen_has PNG TEXT: tesseract reads TEXT on the screen dump PNG (case and runs of blanks aside)
screen_has() {
  [ -s "$1" ] || return 1
  python3 - "$1" "$2" <<'EOF'
import re, subprocess, sys
text = subprocess.run(["tesseract", sys.argv[1], "-", "--psm", "6"], capture_output=True).stdout.decode("utf-8", "replace")
squeeze = lambda t: re.sub(r"\s+", " ", t).strip().lower()
sys.exit(0 if squeeze(sys.argv[2]) in squeeze(text) else 1)
EOF
}

# The menu is drawn: its last ISO entry is (the serial port shows the help lines before the
# entries, and a BIOS screen has no room for the last entries "Reboot" and "Power off")
menu="/zz/isolinux.iso  ("
iso_menu="Tarnwick test system (from an ISO file)"
back="Press any key to return to the menu."
booted=TARNWICK-TEST-BOOTED
version=$(head -n 1 "$pkg/tarnwick/version")
console="console=ttyS0,115200 console=tty0"
D='{down}'
# size_text LAYOUT: the size of that test ISO as the menu writes it (all are below 1 GiB)
size_text() {
  local bytes
  bytes=$(stat -c %s "$work/$1.iso")
  if [ "$bytes" -lt 1048576 ]; then echo "$(( (bytes + 1023) >> 10 )) KiB"; else echo "$(( bytes >> 20 )) MiB"; fi
}
down() { local i k=; for ((i = 0; i < $1; i++)); do k+=$D; done; printf '%s' "$k"; }

mbr=$work/mbr.img
gpt=$work/gpt.img
install_disk "$mbr" mbr no-secure-boot || { echo "FAIL cannot install the MBR disk"; exit 1; }
install_disk "$gpt" gpt secure-boot || { echo "FAIL cannot install the GPT disk"; exit 1; }

# MBR disk without the secure-boot chain.
boot_case bios-mbr-live "$mbr" bios --wait "$menu" --keys '\r' --expect "$booted"
booted_with bios-mbr-live "boot=casper live-media=/dev/loop0" "rdinit=/tarnwick/init" "tarnwick.iso=" "/Live System.ISO" "$console END" ||
  fail "bios-mbr-live: the casper system is not pointed at /dev/loop0 by the live add-on, or not given the serial console (screen last)"
log_has bios-mbr-live "is /dev/loop0; starting the system's /init" || fail "bios-mbr-live: the live add-on did not map the ISO"
menu_sorted bios-mbr-live || fail "bios-mbr-live: the menu does not list the ISOs sorted, the deep one included"
log_has bios-mbr-live "Tarnwick $version boot menu" || fail "bios-mbr-live: the title does not name Tarnwick $version"
log_has bios-mbr-live "choose an ISO file" || fail "bios-mbr-live: the help line does not speak of ISOs"
for entry in "/Live System.ISO ($(size_text live), live)" "/a/b/c/d/e/f/uefi-only.iso ($(size_text uefi), UEFI only)" \
             "/isos/loopback.iso ($(size_text loopback), loopback.cfg)" "/zz/bios-only.iso ($(size_text bios), memdisk)"; do
  log_has bios-mbr-live "$entry" || fail "bios-mbr-live: no entry '$entry'"
done
# A UEFI-only ISO is refused with the reason before memdisk; Enter returns to the menu with the
# same entry highlighted, and the menu then boots another ISO through memdisk.
boot_case bios-mbr-refusal-memdisk "$mbr" bios --wait "$menu" --keys "$(down 1)"'\r' \
  --wait "$back" --keys '\r' --wait "$menu" --keys "$(down 6)"'\r' --expect "$booted"
log_has bios-mbr-refusal-memdisk "Tarnwick: this ISO boots only on UEFI PCs" ||
  fail "bios-mbr-refusal-memdisk: the UEFI-only ISO is not refused with its reason"
highlighted bios-mbr-refusal-memdisk "/a/b/c/d/e/f/uefi-only.iso" ||
  fail "bios-mbr-refusal-memdisk: the refused entry is not highlighted when the menu comes back"
log_has bios-mbr-refusal-memdisk "Loading the whole of /zz/bios-only.iso" || fail "bios-mbr-refusal-memdisk: not through memdisk"
# The checksum entries: a right .sha256 beside the ISO, then (Esc this time) a wrong SHA256SUMS.
boot_case bios-mbr-sha256 "$mbr" bios --wait "$menu" --keys "$(down 8)"'\r' --wait "$back" --keys '\e' \
  --wait "$menu" --keys '{up}{up}{up}\r' --expect "SHA-256 MISMATCH"
log_has bios-mbr-sha256 "SHA-256 OK: /zz/bios-only.iso matches /zz/bios-only.iso.sha256" ||
  fail "bios-mbr-sha256: the right checksum is not confirmed"
log_has bios-mbr-sha256 "SHA-256 MISMATCH: /efi/efiloader.iso is" || fail "bios-mbr-sha256: the wrong checksum is not named"
boot_case bios-mbr-loopback "$mbr" bios --wait "$menu" --keys "$(down 6)"'\r' --wait "$iso_menu" --keys '\r' \
  --expect "$booted"
booted_with bios-mbr-loopback "iso_path=/isos/loopback.iso" || fail "bios-mbr-loopback: no iso_path"
# UEFI: the ISO's GRUB configuration, the El Torito UEFI image, the ISO's own loader in lower case.
boot_case uefi-mbr-grubcfg "$mbr" uefi --wait "$menu" --keys "$(down 1)"'\r' --expect "$booted"
booted_with uefi-mbr-grubcfg "BOOT_IMAGE=/tarnwick-test/kernel" || fail "uefi-mbr-grubcfg: not the kernel of the ISO's grub.cfg"
log_has uefi-mbr-grubcfg "/efi/efiimage.iso ($(size_text efiimage), El Torito EFI image)" || fail "uefi-mbr-grubcfg: no El Torito entry"
log_has uefi-mbr-grubcfg "/efi/efiloader.iso ($(size_text efiloader), EFI loader)" || fail "uefi-mbr-grubcfg: no EFI loader entry"
log_has uefi-mbr-grubcfg "/a/b/c/d/e/f/uefi-only.iso ($(size_text uefi), GRUB configuration)" || fail "uefi-mbr-grubcfg: no GRUB configuration entry"
log_has uefi-mbr-grubcfg "/zz/bios-only.iso ($(size_text bios), BIOS only)" ||
  fail "uefi-mbr-grubcfg: the ISO whose GRUB configuration is for BIOS only is not listed as BIOS only"
log_has uefi-mbr-grubcfg "/zz/isolinux.iso ($(size_text isolinux), BIOS only)" || fail "uefi-mbr-grubcfg: no BIOS-only entry"
# Its refusal, on the screen too.
boot_case uefi-mbr-bios-grub "$mbr" uefi --wait "$menu" --keys "$(down 7)"'\r' --expect "$back" \
  --end-screenshot "$work/uefi-mbr-bios-grub.png"
log_has uefi-mbr-bios-grub "Tarnwick: this ISO boots only on BIOS PCs: /zz/bios-only.iso has no UEFI loader" ||
  fail "uefi-mbr-bios-grub: the BIOS-only ISO is not refused with its reason"
log_has uefi-mbr-bios-grub "Tarnwick bios test system" && fail "uefi-mbr-bios-grub: its BIOS GRUB configuration was run"
screen_has "$work/uefi-mbr-bios-grub.png" "boots only on BIOS PCs" ||
  fail "uefi-mbr-bios-grub: the screen does not show the reason"
boot_case uefi-mbr-eltorito "$mbr" uefi --wait "$menu" --keys "$(down 2)"'\r' --expect "$booted"
boot_case uefi-mbr-efiloader "$mbr" uefi --wait "$menu" --keys "$(down 4)"'\r' --expect "$booted"
# 32-bit UEFI starts the 32-bit GRUB, which boots the 64-bit kernel.
boot_case uefi32-mbr-live "$mbr" uefi-ia32 --wait "$menu" --keys '\r' --expect "$booted"

# GPT disk with the secure-boot chain.
boot_case bios-gpt-live "$gpt" bios --wait "$menu" --keys '\r' --expect "$booted"
# An ISO that cannot boot in UEFI mode says why and returns to the menu, which then boots another.
boot_case uefi-gpt-refusal "$gpt" uefi --wait "$menu" --keys "$(down 9)"'\r' \
  --wait "$back" --keys '\e' --wait "$menu" --keys '{up}{up}{up}\r' --wait "$iso_menu" --keys '\r' --expect "$booted"
log_has uefi-gpt-refusal "this ISO boots only on BIOS PCs" || fail "uefi-gpt-refusal: no reason given"
highlighted uefi-gpt-refusal "/zz/isolinux.iso" || fail "uefi-gpt-refusal: the refused entry is not highlighted when the menu comes back"

# Enforced secure boot: Microsoft's keys in the firmware, the package certificate as a MOK.
MTOOLS_SKIP_CHECK=1 xz -dc "$pkg/tarnwick/tarnwick.disk.img.xz" >"$work/efi.img" &&
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/efi.img" ::/ENROLL_THIS_KEY_IN_MOKMANAGER.cer "$work/package.cer" &&
  python3 "$src/tests/package/ovmf_add_mok.py" /usr/share/OVMF/OVMF_VARS_4M.ms.fd "$work/vars.fd" "$work/package.cer" ||
  { echo "FAIL cannot prepare the secure-boot variables"; exit 1; }
boot_case uefi-secure-gpt-loopback "$gpt" uefi-secure --vars "$work/vars.fd" \
  --wait "$menu" --keys "$(down 6)"'\r' --wait "$iso_menu" --keys '\r' --expect "$booted"
log_has uefi-secure-gpt-loopback "Secure boot enabled" || fail "uefi-secure-gpt-loopback: secure boot was not on"
# An unsigned EFI loader is refused with the reason and what to do.
boot_case uefi-secure-gpt-unsigned "$gpt" uefi-secure --vars "$work/vars.fd" \
  --wait "$menu" --keys "$(down 4)"'\r' --expect "$back"
log_has uefi-secure-gpt-unsigned "secure boot refuses the UEFI loader (tarnloop)/EFI/BOOT/bootx64.efi of /efi/efiloader.iso: it is not signed" ||
  fail "uefi-secure-gpt-unsigned: the unsigned loader is not named with the reason"
log_has uefi-secure-gpt-unsigned "turn secure boot off" || fail "uefi-secure-gpt-unsigned: no word of what to do"

# An NTFS data partition: the menu finds and boots the ISOs on it under BIOS and UEFI.
if command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null; then
  ntfs=$work/ntfs.img
  if install_disk "$ntfs" mbr no-secure-boot ntfs; then
    boot_case bios-ntfs-loopback "$ntfs" bios --wait "$menu" --keys "$(down 6)"'\r' --wait "$iso_menu" --keys '\r' \
      --expect "$booted"
    menu_sorted bios-ntfs-loopback || fail "bios-ntfs-loopback: the menu does not list the ISOs sorted"
    boot_case uefi-ntfs-live "$ntfs" uefi --wait "$menu" --keys '\r' --expect "$booted"
  else
    fail "cannot install the NTFS disk"
  fi
else
  echo "skipped: the NTFS disk (mkntfs and ntfs-3g are not installed)"
fi

# A Windows installer is named as not supported, with the reason; an ISO whose only loader is a
# 32-bit EFI program boots on a 32-bit machine (qemu-system-i386) from 32-bit UEFI.
extra=$work/extra.img
if disk_install "$pkg" "$extra" 100M mbr no-secure-boot "$work/install.log" && disk_mount_data "$extra" "$work/mnt" part; then
  mkdir -p "$work/mnt/ia32" "$work/mnt/windows" && cp "$work/efiia32.iso" "$work/mnt/ia32/efi-loader.iso" &&
    cp "$work/windows.iso" "$work/mnt/windows/win11.iso" && disk_umount_data "$work/mnt" "$part" ||
    fail "cannot fill the fourth disk"
  extra_menu="/windows/win11.iso  ("
  boot_case uefi-extra-windows "$extra" uefi --wait "$extra_menu" --keys "$(down 1)"'\r' --expect "$back"
  log_has uefi-extra-windows "/windows/win11.iso ($(size_text windows), Windows installer, not supported yet)" ||
    fail "uefi-extra-windows: the Windows installer is not named as not supported"
  log_has uefi-extra-windows "Tarnwick: /windows/win11.iso is a Windows installer (bootmgr, /sources/boot.wim). Tarnwick does not start Windows installers yet" ||
    fail "uefi-extra-windows: no reason given"
  log_has uefi-extra-windows "/ia32/efi-loader.iso ($(size_text efiia32), 32-bit UEFI only)" ||
    fail "uefi-extra-windows: the ISO with only a 32-bit EFI loader is not named as such on 64-bit UEFI"
  if command -v qemu-system-i386 >/dev/null; then
    boot_case uefi32-i386-extra-loader "$extra" uefi-ia32 --i386 --wait "$extra_menu" --keys '\r' \
      --expect "TARNWICK-TEST-BOOTED efi-ia32 grub_cpu=i386 grub_platform=efi END"
    log_has uefi32-i386-extra-loader "/ia32/efi-loader.iso ($(size_text efiia32), EFI loader)" ||
      fail "uefi32-i386-extra-loader: the 32-bit loader is not offered as the ISO's EFI loader"
  else
    echo "skipped: the 32-bit machine (qemu-system-i386 is not installed)"
  fi
else
  fail "cannot install the fourth disk"
fi

echo "$failures failure(s)"
[ "$failures" = 0 ]
