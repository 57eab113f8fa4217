#!/usr/bin/env bash
# Opt-in proof (not in CI: about 10 minutes under TCG): real Debian 12 live ISOs (live-boot and
# dracut, made by debian_live_iso.sh and cached outside the repository) boot to their login prompt
# from the NTFS data partition of Tarnwick disks (tarnwick-install install --fs ntfs), copied in
# one piece and in pieces of 1 MiB, found by the live add-on's NTFS reader: SeaBIOS with an MBR
# disk and OVMF with a GPT disk. With secure boot enforced, GRUB reads no NTFS (it refuses the
# driver under lockdown): the menu says so instead of listing no ISO file. KINDS arch-exfat and
# arch-none: the Arch-style ISO of arch_live_iso.sh, to its live root with /dev/loop0 as medium.
#
# Usage: debian_live_ntfs_proof.sh PACKAGE_DIR SOURCE_DIR [KINDS]   (default "live-boot dracut")
#   CASES selects boots by name; LIVE_TIMEOUT bounds each boot (default 900 s); LIVE_JOBS boots run
#   at once (default 2); EXTENTS_TOOL the build's extents_tool.
set -u
pkg=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
kinds=${3:-live-boot dracut}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
command -v ntfs-3g >/dev/null || { echo "ntfs-3g is not installed"; exit 77; }
. "$src/tests/live/live_disk_lib.sh"
LIVE_JOBS=${LIVE_JOBS:-2}
live_disk_setup || exit 77

whole="/Debian Live.iso"
pieces="/pieces/debian-live.iso"
# ntfs_pieces IMAGE PATH: prints how many pieces the NTFS reader finds, after checking that they
# hold the file's bytes
ntfs_pieces() {
  local part n
  live_part_attach part "$1" -r || return 1
  "$EXTENTS_TOOL" "$part" "$2" >"$work/extents" 2>"$work/extents.err" ||
    { live_fail "extents_tool $2: $(cat "$work/extents.err")"; loop_detach "$part"; return 1; }
  n=$(wc -l <"$work/extents")
  python3 - "$part" "$work/extents" "$3" <<'PY' || { live_fail "$2: the pieces do not hold the ISO's bytes"; n=0; }
import hashlib, sys
h = hashlib.sha256()
with open(sys.argv[1], "rb") as dev:
    for line in open(sys.argv[2]):
        off, length = map(int, line.split())
        dev.seek(off)
        h.update(dev.read(length))
sys.exit(0 if h.hexdigest() == sys.argv[3] else 1)
PY
  loop_detach "$part"
  echo "$n"
}

declare -A expect_of
for kind in $kinds; do
  case $kind in
    arch-exfat|arch-none)
      iso=$(bash "$src/tests/live/arch_live_iso.sh" "${kind#arch-}") || { echo "no $kind ISO"; exit 1; }
      expect_of[$kind]="TARNWICK-ARCH-ROOT arch-style-${kind#arch-} root=overlay medium=/dev/loop0 sha256=$(sha256sum <"$iso" | cut -d' ' -f1) "
      ;;
    *)
      iso=/var/cache/tarnwick-tests/debian12-$kind.iso
      [ -s "$iso" ] || iso=$(bash "$src/tests/live/debian_live_iso.sh" "$kind" "$iso") || { echo "no $kind ISO"; exit 1; }
      expect_of[$kind]="login:"
      ;;
  esac
  sha=$(sha256sum <"$iso" | cut -d' ' -f1)
  for style in mbr gpt; do
    secure=no-secure-boot
    [ "$style" = gpt ] && secure=secure-boot
    img=$work/$kind-$style.img
    live_disk_install "$img" 1600M $style $secure ntfs || { echo "FAIL install $kind $style"; exit 1; }
    live_disk_mount_ntfs "$img" || exit 1
    live_copy_whole "$iso" "$work/mnt$whole" && live_ntfs_holes "$work/mnt/holes" &&
      live_copy_whole "$iso" "$work/mnt$pieces" || { echo "FAIL copying onto the $kind $style disk"; exit 1; }
    live_disk_unmount
    nw=$(ntfs_pieces "$img" "$whole" "$sha") && np=$(ntfs_pieces "$img" "$pieces" "$sha") || exit 1
    echo "$kind-$style: $whole in $nw piece(s), $pieces in $np pieces"
    [ "$nw" = 1 ] && [ "$np" -gt 1 ] || live_fail "$kind-$style: not one whole and one ISO in pieces"
  done
done
live_secure_vars || exit 1

D='{down}'
for kind in $kinds; do
  while IFS=: read -r name style firmware keys; do
    name=$kind-$name
    if [ -n "${CASES:-}" ] && ! [[ " $CASES " == *" $name "* ]]; then continue; fi
    live_boot_start "$name" "$work/$kind-$style.img" "$firmware" "${LIVE_TIMEOUT:-900}" "${expect_of[$kind]}" "$keys"
  done <<<"bios-mbr-whole:mbr:bios:
uefi-gpt-pieces:gpt:uefi:$D"
done
if [ -z "${CASES:-}" ] || [[ " $CASES " == *" secure-refusal "* ]]; then
  live_boot_start secure-refusal "$work/${kinds%% *}-gpt.img" uefi-secure 600 "but not NTFS, so it cannot list"
fi
live_boot_wait_all
for name in $(live_boot_names); do
  [ "$name" = secure-refusal ] && continue
  live_log_has "$name" "on the data partition" && live_log_has "$name" "is /dev/loop0; starting the system's /init" ||
    live_fail "$name: the add-on did not report /dev/loop0"
done
echo "$failures failure(s)"
[ "$failures" = 0 ]
