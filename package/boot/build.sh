#!/usr/bin/env bash
# Builds the BIOS boot parts of the package:
#   OUT/boot/boot.img      the first-sector template (our own boot sector, assembled with nasm)
#   OUT/boot/core.img.xz   GRUB's i386-pc core image: diskboot first, the menu's modules and the
#                          early configuration that finds the disk's EFI partition
# Usage: build.sh OUT_DIR
set -eu
out=$1
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/boot"

nasm -f bin -o "$work/boot.img" "$src/boot/boot.asm"
size=$(stat -c %s "$work/boot.img")
if [ "$size" -ne 512 ]; then
  echo "boot.img is $size bytes instead of 512" >&2
  exit 1
fi

mapfile -t modules < <(grep -v '^#' "$src/grub/modules.lst" | grep -v '^$')
bash "$src/grub/tarniso/build.sh" i386-pc "$work/grub-i386-pc"
grub-mkimage -O i386-pc -d "$work/grub-i386-pc" -p /grub -c "$src/grub/early.cfg" -o "$work/core.img" \
  biosdisk linux16 vbe "${modules[@]}"
core_size=$(stat -c %s "$work/core.img")
# The core image lies between the partition table and partition 1; on a GPT disk that is
# sectors 34 to 2047.
if [ "$core_size" -gt 1031168 ]; then
  echo "core.img is $core_size bytes, more than the 1031168 bytes behind a GPT" >&2
  exit 1
fi
# The installer decodes one xz stream with a CRC32 check and a single LZMA2 filter.
xz --format=xz --check=crc32 --lzma2=preset=9 -c "$work/core.img" >"$work/core.img.xz"

mv "$work/boot.img" "$out/boot/boot.img"
mv "$work/core.img.xz" "$out/boot/core.img.xz"
echo "boot/boot.img 512 bytes, boot/core.img.xz from a core image of $core_size bytes"
