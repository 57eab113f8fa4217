#!/usr/bin/env bash
# Builds a small package directory for tests of the installer engine:
#   OUT/boot/boot.img                  512-byte first-sector template (zero from byte 446 to 509)
#   OUT/boot/core.img.xz               a 192 KiB stage-1 image
#   OUT/tarnwick/tarnwick.disk.img.xz  a 32 MiB FAT16 EFI partition image holding the 64-bit and
#                                      32-bit secure-boot chains and /grub/grub.cfg
#   OUT/tarnwick/version               the version written into grub.cfg
# Usage: make_package_fixture.sh OUT [VERSION] [CHECK] [SETS] [BOOT_CODE_SEED]
#   VERSION defaults to 9.9.9-test; CHECK is the xz check type, crc32 (default) or none;
#   SETS is "x64 ia32" (default) or "x64" for an image without the 32-bit chain;
#   BOOT_CODE_SEED (default 11) varies the boot code, for a package of another release.
# The file contents are random but distinct, so a test can tell every file from every other.
set -eu
out=$1
version=${2:-9.9.9-test}
check=${3:-crc32}
sets=${4:-x64 ia32}
boot_seed=${5:-11}
mkdir -p "$out/boot" "$out/tarnwick"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# First sector: boot code pattern, entries 3 and 4 and the bytes around them zero, signature.
python3 - "$out/boot/boot.img" "$boot_seed" <<'PY'
import sys
sector = bytearray((i * 37 + int(sys.argv[2])) & 0xFF for i in range(512))
sector[440:510] = bytes(70)
sector[92] = 1
sector[510:512] = b"\x55\xaa"
open(sys.argv[1], "wb").write(sector)
PY

head -c 196608 /dev/urandom > "$work/core.img"
xz --format=xz --check="$check" -c "$work/core.img" > "$out/boot/core.img.xz"

img=$work/efi.img
mkfs.fat -F 16 -n TARNWICK -C "$img" 32768 >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$img" ::/EFI ::/EFI/BOOT ::/grub
put() { # size name
  head -c "$1" /dev/urandom > "$work/file"
  mcopy -i "$img" "$work/file" "::$2"
}
put 950000 /EFI/BOOT/BOOTX64.EFI
put 1500000 /EFI/BOOT/grubx64.efi
put 1490000 /EFI/BOOT/grubx64_real.efi
put 850000 /EFI/BOOT/MokManager.efi
put 850001 /EFI/BOOT/mmx64.efi
put 1100 /ENROLL_THIS_KEY_IN_MOKMANAGER.cer
if [ "$sets" != "x64" ]; then
  put 700000 /EFI/BOOT/BOOTIA32.EFI
  put 1200000 /EFI/BOOT/grubia32.efi
  put 1190000 /EFI/BOOT/grubia32_real.efi
  put 650000 /EFI/BOOT/mmia32.efi
fi
printf 'set timeout=5\nTARNWICK_VERSION="%s"\nmenuentry "test" { true }\n' "$version" > "$work/grub.cfg"
mcopy -i "$img" "$work/grub.cfg" ::/grub/grub.cfg
xz --format=xz --check="$check" -c "$img" > "$out/tarnwick/tarnwick.disk.img.xz"
printf '%s\n' "$version" > "$out/tarnwick/version"
