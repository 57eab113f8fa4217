#!/usr/bin/env bash
# Opt-in proof (not in CI: it needs Debian's archive once and about 15 minutes under TCG): a real
# Debian 12 live ISO with its stock initramfs (live-boot or dracut's dmsquash-live, no exFAT
# driver), made by debian_live_iso.sh and cached outside the repository, boots to its login prompt
# from the exFAT data partition of Tarnwick disks, copied in one piece and in many pieces, under
# SeaBIOS (MBR and GPT disk), OVMF and OVMF with secure boot enforced (Microsoft's keys, the
# package key as a MOK). KIND arch-exfat and arch-none: the Arch-style ISO of arch_live_iso.sh
# (mkinitcpio's init, archiso's hook; exfat.ko in its initramfs or not), which must reach its live
# root (an overlay over its airootfs.sfs) with /dev/loop0 holding the ISO's bytes as its medium.
#
# Usage: debian_live_proof.sh PACKAGE_DIR SOURCE_DIR [KIND [ISO]]
#   KIND: live-boot (default), dracut, arch-exfat, arch-none
#   CASES selects boots by name (default: all); LIVE_TIMEOUT bounds each boot (default 900 s,
#   more on a loaded machine); LIVE_JOBS boots run at once (default 2: with more, a systemd live
#   system under TCG can be so slow that its serial getty gives up waiting for /dev/ttyS0, and
#   the login prompt shows on the screen only, see docs/live-iso.md); SHOTS_DIR keeps screenshots
#   of each menu and of the screen when the login prompt appeared.
set -u
pkg=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
kind=${3:-live-boot}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
size=1200M expect="login:"
case $kind in
  arch-exfat|arch-none)
    iso=${4:-}
    if [ -z "$iso" ]; then
      iso=$(bash "$src/tests/live/arch_live_iso.sh" "${kind#arch-}"); rc=$?
      [ $rc = 0 ] || { echo "no Arch-style ISO"; exit $rc; }
    fi
    size=400M expect="TARNWICK-ARCH-ROOT arch-style-${kind#arch-} root=overlay medium=/dev/loop0 sha256=$(sha256sum <"$iso" | cut -d' ' -f1) "
    ;;
  *)
    iso=${4:-/var/cache/tarnwick-tests/debian12-$kind.iso}
    [ -s "$iso" ] || iso=$(bash "$src/tests/live/debian_live_iso.sh" "$kind" "$iso") || { echo "no live ISO"; exit 1; }
    ;;
esac
. "$src/tests/live/live_disk_lib.sh"
LIVE_JOBS=${LIVE_JOBS:-2}
live_disk_setup || exit 77

# Two names on each disk; the menu lists them sorted: 0 in one piece, 1 in pieces.
whole="/Debian Live.iso"
pieces="/pieces/debian-live.iso"
for style in mbr gpt; do
  secure=no-secure-boot
  [ "$style" = gpt ] && secure=secure-boot
  live_disk_install "$work/$style.img" $size $style $secure || { echo "FAIL install $style"; exit 1; }
  live_disk_mount "$work/$style.img" || exit 1
  live_copy_whole "$iso" "$work/mnt$whole" && live_copy_in_pieces "$iso" "$work/mnt$pieces" 4 ||
    { echo "FAIL copying onto the $style disk"; exit 1; }
  live_disk_unmount
  live_report_pieces "$work/$style.img" "$whole" "$pieces" || exit 1
done
live_secure_vars || exit 1

D='{down}'
cases="bios-mbr-whole:mbr:bios:
bios-mbr-pieces:mbr:bios:$D
bios-gpt-whole:gpt:bios:
bios-gpt-pieces:gpt:bios:$D
uefi-mbr-whole:mbr:uefi:
uefi-mbr-pieces:mbr:uefi:$D
uefi-secure-gpt-whole:gpt:uefi-secure:
uefi-secure-gpt-pieces:gpt:uefi-secure:$D"
while IFS=: read -r name style firmware keys; do
  if [ -n "${CASES:-}" ] && ! [[ " $CASES " == *" $name "* ]]; then continue; fi
  live_boot_start "$name" "$work/$style.img" "$firmware" "${LIVE_TIMEOUT:-900}" "$expect" "$keys"
done <<<"$cases"
live_boot_wait_all
for name in $(live_boot_names); do
  live_log_has "$name" "is /dev/loop0; starting the system's /init" ||
    live_fail "$name: the add-on did not report /dev/loop0"
done
echo "$failures failure(s)"
[ "$failures" = 0 ]
