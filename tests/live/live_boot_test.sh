#!/usr/bin/env bash
# Live Linux ISOs whose initramfs reads no exFAT boot from Tarnwick disks in QEMU: a tiny
# live-boot-style system (make_live_iso.sh: Debian's kernel, busybox, its medium expected as a
# block device) copied onto the data partition in one piece and in many pieces, on an MBR disk
# without and a GPT disk with the secure-boot chain, under SeaBIOS, OVMF and OVMF with secure boot
# enforced. The system prints the SHA-256 of the device it was given as its medium, which must be
# the ISO file's. A system in pieces whose initramfs has no device-mapper gets the add-on's
# message instead of its own failure shell (that one names its kernel and initrd with the kernel's
# version, as Debian's live images do). A live-boot ISO whose kernel is not where live-boot keeps
# it is refused in the menu with the reason. One case of each other family: an Arch-style ISO
# (arch_live_iso.sh: mkinitcpio's init and archiso's hook, no exFAT driver) in pieces under OVMF
# with secure boot, which must reach its live root with /dev/loop0 as its medium and keep its
# own parameters; a casper-style ISO (no casper initramfs exists here: the test system checks
# what casper would be given); and the name "/Live ISOs/Débian Ünïcode live.ISO", which the
# screen must show as written (read by tesseract) and which boots. From an NTFS data partition
# the live-boot-style system boots, and by the menu's "live, with persistence" entry it writes
# into its persistence file (made by tarnwick-install persist), and the line is found in the file
# afterwards.
#
# Usage: live_boot_test.sh PACKAGE_DIR SOURCE_DIR      (exit 77: cannot run here)
set -u
pkg=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root to attach loop devices"; exit 77; }
. "$src/tests/live/live_disk_lib.sh"
live_disk_setup || exit 77

bash "$src/tests/live/make_live_iso.sh" "$work/live.iso" yes marker-with-dm &&
  bash "$src/tests/live/make_live_iso.sh" "$work/nodm.iso" no marker-without-dm versioned &&
  bash "$src/tests/live/make_live_iso.sh" "$work/unknown.iso" yes marker-unknown unknown &&
  bash "$src/tests/live/make_live_iso.sh" "$work/casper.iso" yes marker-casper casper ||
  { echo "FAIL cannot make the live test ISOs"; exit 1; }
sha=$(sha256sum <"$work/live.iso" | cut -d' ' -f1)
casper_sha=$(sha256sum <"$work/casper.iso" | cut -d' ' -f1)
# (77 from the builder: its parts are not here, and the reason is printed)
arch_iso=$(bash "$src/tests/live/arch_live_iso.sh" none 2>"$work/arch.err"); arch_rc=$?
if [ $arch_rc = 0 ]; then
  cp "$arch_iso" "$work/arch.iso"
else
  [ $arch_rc = 77 ] || { cat "$work/arch.err"; echo "FAIL cannot make the Arch-style ISO"; exit 1; }
  echo "skipped: the Arch-style case ($(cat "$work/arch.err"))"
  cp "$work/unknown.iso" "$work/arch.iso"
fi
arch_sha=$(sha256sum <"$work/arch.iso" | cut -d' ' -f1)
unicode="/Live ISOs/Débian Ünïcode live.ISO"

# Sorted as the menu lists them: 0 "/Live Test.iso" (one piece), 1 "/arch/arch-style.iso" (in
# pieces), 2 "/casper/casper-style.iso", 3 "/frag/nodm.iso", 4 "/frag/pieces.iso" (both in
# pieces), 5 "/odd/unknown.iso" (kernel where live-boot keeps none).
for style in mbr gpt; do
  secure=no-secure-boot
  [ "$style" = gpt ] && secure=secure-boot
  live_disk_install "$work/$style.img" 400M $style $secure || { echo "FAIL install $style"; exit 1; }
  live_disk_mount "$work/$style.img" || exit 1
  live_copy_whole "$work/live.iso" "$work/mnt/Live Test.iso" &&
    live_copy_in_pieces "$work/arch.iso" "$work/mnt/arch/arch-style.iso" 1 &&
    live_copy_whole "$work/casper.iso" "$work/mnt/casper/casper-style.iso" &&
    live_copy_in_pieces "$work/live.iso" "$work/mnt/frag/pieces.iso" 1 &&
    live_copy_in_pieces "$work/nodm.iso" "$work/mnt/frag/nodm.iso" 1 &&
    live_copy_whole "$work/unknown.iso" "$work/mnt/odd/unknown.iso" ||
    { echo "FAIL copying onto the $style disk"; exit 1; }
  live_disk_unmount
  live_report_pieces "$work/$style.img" "/Live Test.iso" /frag/pieces.iso /frag/nodm.iso /arch/arch-style.iso || exit 1
done
# A disk of its own for the name in Unicode: only a menu with such a name is drawn on GRUB's
# graphical terminal.
live_disk_install "$work/uni.img" 100M mbr no-secure-boot || { echo "FAIL install the Unicode disk"; exit 1; }
live_disk_mount "$work/uni.img" || exit 1
live_copy_whole "$work/live.iso" "$work/mnt$unicode" || { echo "FAIL copying onto the Unicode disk"; exit 1; }
live_disk_unmount
# An NTFS data partition (found by the add-on's NTFS reader), with a persistence file made by
# tarnwick-install persist beside the ISO: 0 "/Live Test.iso", 1 the same with persistence.
live_disk_install "$work/ntfs.img" 200M mbr no-secure-boot ntfs || { echo "FAIL install ntfs"; exit 1; }
live_disk_mount_ntfs "$work/ntfs.img" || exit 1
live_copy_whole "$work/live.iso" "$work/mnt/Live Test.iso" || { echo "FAIL copying onto the ntfs disk"; exit 1; }
live_disk_unmount
loop_attach ntfs_dev "$work/ntfs.img" || exit 1
(cd "$pkg" && ./tarnwick-install persist --device "$ntfs_dev" "/Live Test.iso" 64M) >"$work/persist.out" 2>&1 ||
  { cat "$work/persist.out"; echo "FAIL persist"; exit 1; }
loop_detach "$ntfs_dev"
live_secure_vars || { echo "FAIL cannot prepare the secure-boot variables"; exit 1; }

D='{down}'
down() { local i k=; for ((i = 0; i < $1; i++)); do k+=$D; done; printf '%s' "$k"; }
medium=TARNWICK-LIVE-MEDIUM
live_boot_start bios-mbr-whole "$work/mbr.img" bios 300 "$medium"
live_boot_start bios-gpt-pieces "$work/gpt.img" bios 300 "$medium" "$(down 4)"
live_boot_start uefi-mbr-pieces "$work/mbr.img" uefi 300 "$medium" "$(down 4)"
live_boot_start uefi-secure-gpt-pieces "$work/gpt.img" uefi-secure 300 "$medium" "$(down 4)"
live_boot_start uefi-secure-gpt-whole "$work/gpt.img" uefi-secure 300 "$medium"
live_boot_start bios-mbr-nodm "$work/mbr.img" bios 300 "Press Enter to restart the machine" "$(down 3)"
# (the menu's refusal, before any kernel starts)
live_boot_start uefi-mbr-unknown "$work/mbr.img" uefi 300 "does not know how" "$(down 5)"
if [ $arch_rc = 0 ]; then
  live_boot_start uefi-secure-gpt-arch-pieces "$work/gpt.img" uefi-secure 300 "TARNWICK-ARCH-ROOT" "$(down 1)"
fi
live_boot_start bios-gpt-casper "$work/gpt.img" bios 300 "TARNWICK-LIVE-CMDLINE" "$(down 2)"
# The name as written: the screen is read with the highlight on another entry (tesseract does not
# read the highlighted one: "Boot the next device", which finds no other disk and returns to the
# menu), then the ISO boots; and it boots in UEFI too.
mkdir -p "$work/shots"
live_extra=(--wait "Press any key to return to the menu." --keys '\r' --wait "Power off" --keys '{up}\r'
            --step-shots "$work/shots/bios-uni")
live_boot_start bios-uni-whole "$work/uni.img" bios 300 "$medium" "{down}"
live_boot_start uefi-uni-whole "$work/uni.img" uefi 300 "$medium"
live_boot_start bios-ntfs-whole "$work/ntfs.img" bios 300 "$medium"
# (a copy of the disk is booted: the line written is looked for in the copy the boot keeps)
KEEP_DISK=1 live_boot_start uefi-ntfs-persist "$work/ntfs.img" uefi 300 "TARNWICK-PERSIST-DEVICE" "$D"
live_boot_wait_all

for name in bios-mbr-whole bios-gpt-pieces uefi-mbr-pieces uefi-secure-gpt-pieces uefi-secure-gpt-whole bios-uni-whole uefi-uni-whole; do
  live_log_has "$name" "$medium /dev/loop0 marker-with-dm sha256=$sha END" ||
    live_fail "$name: the medium is not /dev/loop0 holding the ISO's bytes"
done
for name in bios-gpt-pieces uefi-mbr-pieces uefi-secure-gpt-pieces; do
  live_log_has "$name" " pieces on sda1) is /dev/loop0" || live_fail "$name: the add-on did not join pieces"
done
live_log_has uefi-secure-gpt-pieces "Secure boot enabled" || live_fail "uefi-secure-gpt-pieces: secure boot was off"
live_log_has bios-mbr-nodm "has no device-mapper" || live_fail "bios-mbr-nodm: no device-mapper message"
live_log_has bios-mbr-nodm "Copy it again in one piece" || live_fail "bios-mbr-nodm: the refusal does not say what to do"
live_log_has bios-mbr-nodm "TARNWICK-LIVE-NO-MEDIUM" && live_fail "bios-mbr-nodm: the system's init was started"
live_log_has uefi-mbr-unknown "/odd/unknown.iso is a live-boot system, but its kernel or initrd is not where" ||
  live_fail "uefi-mbr-unknown: no refusal in the menu"
live_log_has uefi-mbr-unknown "Linux version" && live_fail "uefi-mbr-unknown: a kernel was started"
if [ $arch_rc = 0 ]; then
  live_log_has uefi-secure-gpt-arch-pieces "TARNWICK-ARCH-ROOT arch-style-none root=overlay medium=/dev/loop0 sha256=$arch_sha " ||
    live_fail "uefi-secure-gpt-arch-pieces: the archiso hook did not mount the live root from /dev/loop0 holding the ISO's bytes"
  live_log_has uefi-secure-gpt-arch-pieces "sha256=$arch_sha udev-links=yes " ||
    live_fail "uefi-secure-gpt-arch-pieces: mkinitcpio's udev hook did not run in the initramfs"
  live_log_has uefi-secure-gpt-arch-pieces " pieces on sda1) is /dev/loop0" ||
    live_fail "uefi-secure-gpt-arch-pieces: the add-on did not join pieces"
  live_log_has uefi-secure-gpt-arch-pieces "archisodevice=/dev/loop0 archisobasedir=arch cow_spacesize=300M" ||
    live_fail "uefi-secure-gpt-arch-pieces: the ISO's own parameters are not kept"
  live_log_has uefi-secure-gpt-arch-pieces "archisosearchuuid=" &&
    live_fail "uefi-secure-gpt-arch-pieces: archiso is still told to search for its medium"
  live_log_has uefi-secure-gpt-arch-pieces "Secure boot enabled" || live_fail "uefi-secure-gpt-arch-pieces: secure boot was off"
fi
live_log_has bios-gpt-casper "$medium /dev/loop0 marker-casper sha256=$casper_sha END" ||
  live_fail "bios-gpt-casper: the medium is not /dev/loop0 holding the ISO's bytes"
live_log_has bios-gpt-casper "boot=casper live-media=/dev/loop0 file=/cdrom/preseed/tarnwick.seed quiet splash --- rdinit=/tarnwick/init" ||
  live_fail "bios-gpt-casper: casper is not pointed at /dev/loop0 with the ISO's own parameters"
live_log_has bios-gpt-casper "iso-scan/filename" && live_fail "bios-gpt-casper: casper is still told the ISO's path"
for name in bios-uni-whole uefi-uni-whole; do
  live_log_has $name "tarnwick.iso=$unicode" || live_fail "$name: the kernel is not told the name as written"
done
live_log_has bios-uni-whole "$unicode (" || live_fail "bios-uni-whole: the serial port does not show the name as written"
# (tesseract's English model reads the é of "Débian" but takes Ü and ï for U and i; the menu of
# an ASCII-only console showed "D?bian ?n?code")
shot=$work/shots/bios-uni-3.png
if [ -s "$shot" ] && command -v tesseract >/dev/null; then
  text=$(tesseract "$shot" - --psm 6 2>/dev/null | tr -s ' \n' ' ')
  case $text in
    *"?n?code"* | *"D?bian"*) live_fail "bios-uni-whole: the screen shows question marks (tesseract read: $text)" ;;
    *"Débian "*"code live"*) ;;
    *) live_fail "bios-uni-whole: the screen does not show \"$unicode\" (tesseract read: $text)" ;;
  esac
else
  live_fail "bios-uni-whole: no screen of the menu to read (tesseract installed?)"
fi
live_log_has bios-ntfs-whole "$medium /dev/loop0 marker-with-dm sha256=$sha END" ||
  live_fail "bios-ntfs-whole: the medium from NTFS is not /dev/loop0 holding the ISO's bytes"
live_log_has bios-ntfs-whole "TARNWICK-PERSIST-DEVICE" && live_fail "bios-ntfs-whole: a persistence file without asking"
live_log_has uefi-ntfs-persist "$medium /dev/loop0 marker-with-dm" || live_fail "uefi-ntfs-persist: no medium"
if [ -f "$work/uefi-ntfs-persist.disk" ]; then
  live_disk_mount_ntfs "$work/uefi-ntfs-persist.disk" &&
    head -c 64 "$work/mnt/Live Test.persist" | grep -q "TARNWICK-PERSIST-WRITTEN marker-with-dm" ||
    live_fail "uefi-ntfs-persist: the line written is not in /Live Test.persist"
  live_disk_unmount
fi
echo "$failures failure(s)"
[ "$failures" = 0 ]
