#!/usr/bin/env bash
# Builds GRUB's module directory for one platform with Tarnwick's tarniso module added:
# a copy of Debian's /usr/lib/grub/PLATFORM, tarniso.mod compiled from tarniso.c for it, and its
# line in moddep.lst, ready for grub-mkimage -d.
# Usage: build.sh PLATFORM OUT_DIR        (PLATFORM: i386-pc, i386-efi or x86_64-efi)
set -eu
platform=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC_GRUB:-gcc}
# GRUB's own code generation for each platform: i386-pc passes arguments in registers and the
# callee pops them; x86_64 modules are loaded anywhere, hence the large code model.
common=(-Os -ffreestanding -fno-builtin -nostdinc -fno-pic -fno-pie -fno-stack-protector
        -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-jump-tables -fno-common
        -fno-tree-loop-distribute-patterns -fcf-protection=none -mno-mmx -mno-sse -mno-sse2
        -Wall -Wextra -Werror)
case $platform in
  i386-pc)    flags=(-m32 -march=i386 -mregparm=3 -mrtd); ld_emul=elf_i386 ;;
  i386-efi)   flags=(-m32 -march=i386); ld_emul=elf_i386 ;;
  x86_64-efi) flags=(-m64 -mcmodel=large -mno-red-zone); ld_emul=elf_x86_64 ;;
  *) echo "unknown GRUB platform $platform" >&2; exit 1 ;;
esac
rm -rf "$out"
mkdir -p "$out"
cp -a "/usr/lib/grub/$platform/." "$out/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cc" "${common[@]}" "${flags[@]}" -c "$here/tarniso.c" -o "$work/tarniso.o"
ld -m "$ld_emul" -r -o "$work/tarniso.r.o" "$work/tarniso.o"
printf 'tarniso\0' >"$work/modname"
: >"$work/moddeps"
objcopy -R .note.gnu.property -R .comment -R .note.GNU-stack -R .eh_frame \
  --add-section .modname="$work/modname" --add-section .moddeps="$work/moddeps" \
  "$work/tarniso.r.o" "$out/tarniso.mod"
# every symbol it needs must come from GRUB's kernel
undefined=$(nm -u "$out/tarniso.mod" | awk '{print $2}' | grep -v '^grub_' || true)
if [ -n "$undefined" ]; then
  echo "tarniso.mod needs symbols GRUB does not export: $undefined" >&2
  exit 1
fi
echo "tarniso:" >>"$out/moddep.lst"
