#!/usr/bin/env bash
# Builds OUT/tarnwick/tarnwick.disk.img.xz, the FAT file system of the 32 MiB EFI partition:
#   /EFI/BOOT/BOOTX64.EFI          Debian's signed shim
#   /EFI/BOOT/grubx64.efi          GRUB for x86_64 UEFI, signed with the package key
#   /EFI/BOOT/grubx64_real.efi     the same GRUB unsigned (marks the secure-boot variant)
#   /EFI/BOOT/MokManager.efi, mmx64.efi   Debian's signed MokManager
#   /ENROLL_THIS_KEY_IN_MOKMANAGER.cer    the package key's certificate (DER)
#   /EFI/BOOT/BOOTIA32.EFI, grubia32.efi  GRUB for 32-bit UEFI, signed with the package key
#   /EFI/BOOT/grubia32_real.efi           the same unsigned
#   /grub/grub.cfg                 the ISO menu with the package's version
#   /grub/locale/tarnwick.mo       the menu's title and help lines (GRUB's texts in our words)
#   /grub/fonts/unicode.pf2        GRUB's unicode font, for names in any letters on the screen
#   /grub/memdisk                  syslinux's memdisk, which the BIOS menu loads whole ISOs with
#   /grub/live.cfg, live-init.img  the menu's live Linux part and its initramfs add-on (package/live)
# Usage: build.sh OUT_DIR KEY_DIR LIVE_ARCHIVE
set -eu
out=$1
key_dir=$2
live_archive=$3
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(head -n 1 "$src/tarnwick/version")
case "$version" in
  ''|*[!0-9A-Za-z.+~_-]*) echo "tarnwick/version holds no plain version: '$version'" >&2; exit 1 ;;
esac

mapfile -t signing < <(bash "$src/efi/package_key.sh" "$key_dir")
key=${signing[0]}
cert=${signing[1]}
openssl x509 -in "$cert" -outform DER -out "$work/package.cer"

mapfile -t modules < <(grep -v '^#' "$src/grub/modules.lst" | grep -v '^$')
build_grub() { # platform output
  bash "$src/grub/tarniso/build.sh" "$1" "$work/grub-$1"
  grub-mkimage -O "$1" -d "$work/grub-$1" -p /grub -c "$src/grub/early.cfg" \
    --sbat "$src/efi/sbat.csv" -o "$2" efi_gop efi_uga all_video "${modules[@]}"
}
build_grub x86_64-efi "$work/grubx64_real.efi"
build_grub i386-efi "$work/grubia32_real.efi"
for arch in x64 ia32; do
  sbsign --key "$key" --cert "$cert" --output "$work/grub$arch.efi" "$work/grub${arch}_real.efi" \
    >"$work/sbsign.log" 2>&1 || { cat "$work/sbsign.log" >&2; exit 1; }
done

sed "s/@TARNWICK_VERSION@/$version/" "$src/grub/grub.cfg.in" >"$work/grub.cfg"
grep -q "^TARNWICK_VERSION=\"$version\"\$" "$work/grub.cfg"
sed "s/@TARNWICK_VERSION@/$version/" "$src/grub/tarnwick.po.in" >"$work/tarnwick.po"
msgfmt --check -o "$work/tarnwick.mo" "$work/tarnwick.po"

img=$work/tarnwick.disk.img
# 65536 sectors of 512 bytes; FAT16 suits a volume of this size.
mkfs.fat -C -F 16 -S 512 -n TARNWICK "$img" 32768 >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$img" ::/EFI ::/EFI/BOOT ::/grub ::/grub/locale ::/grub/fonts
put() { mcopy -i "$img" -o "$1" "::$2"; }
put /usr/lib/shim/shimx64.efi.signed /EFI/BOOT/BOOTX64.EFI
put "$work/grubx64.efi" /EFI/BOOT/grubx64.efi
put "$work/grubx64_real.efi" /EFI/BOOT/grubx64_real.efi
put /usr/lib/shim/mmx64.efi.signed /EFI/BOOT/MokManager.efi
put /usr/lib/shim/mmx64.efi.signed /EFI/BOOT/mmx64.efi
put "$work/package.cer" /ENROLL_THIS_KEY_IN_MOKMANAGER.cer
put "$work/grubia32.efi" /EFI/BOOT/BOOTIA32.EFI
put "$work/grubia32.efi" /EFI/BOOT/grubia32.efi
put "$work/grubia32_real.efi" /EFI/BOOT/grubia32_real.efi
put "$work/grub.cfg" /grub/grub.cfg
put "$work/tarnwick.mo" /grub/locale/tarnwick.mo
put /usr/share/grub/unicode.pf2 /grub/fonts/unicode.pf2
put /usr/lib/syslinux/memdisk /grub/memdisk
put "$src/grub/live.cfg" /grub/live.cfg
put "$live_archive" /grub/live-init.img
fsck.fat -n "$img" >/dev/null

mkdir -p "$out/tarnwick"
# Blocks of 1 MiB, so that the installer decodes the image with a few threads at once (each block
# within 1 MiB of dictionary).
xz --format=xz --check=crc32 --lzma2=preset=6,dict=1MiB --block-size=1MiB -T4 -c "$img" >"$out/tarnwick/tarnwick.disk.img.xz"
echo "tarnwick/tarnwick.disk.img.xz: version $version, signed with $cert"
