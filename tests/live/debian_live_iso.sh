#!/usr/bin/env bash
# Builds a real Debian 12 live ISO from Debian's archive, once, and keeps it in a cache outside the
# repository: debootstrap (minbase, linux-image-amd64, live-boot, systemd-sysv), the root file
# system as live/filesystem.squashfs, the stock live-boot initramfs as live/initrd.img, and
# /boot/grub/grub.cfg plus /boot/grub/loopback.cfg (findiso=, as live-build writes it), made
# bootable for BIOS and UEFI by grub-mkrescue. Its root password is "live".
#
# Usage: debian_live_iso.sh [OUT_ISO]   (default /var/cache/tarnwick-tests/debian12-live.iso)
#   MIRROR overrides the archive (default: the first URIs of Debian's apt sources, else
#   http://deb.debian.org/debian). Prints the ISO's path; needs root and network.
set -eu
out=${1:-/var/cache/tarnwick-tests/debian12-live.iso}
if [ -s "$out" ]; then echo "$out"; exit 0; fi
[ "$(id -u)" = 0 ] || { echo "debian_live_iso.sh: needs root for debootstrap" >&2; exit 1; }
for tool in debootstrap mksquashfs grub-mkrescue xorriso; do
  command -v $tool >/dev/null || { echo "debian_live_iso.sh: $tool is not installed" >&2; exit 1; }
done
mirror=${MIRROR:-$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)}
mirror=${mirror:-http://deb.debian.org/debian}
mkdir -p "$(dirname "$out")"
work=$(mktemp -d "$(dirname "$out")/build-XXXXXX")
cleanup() {
  for m in proc sys dev/pts dev; do umount "$work/root/$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
debootstrap --variant=minbase --include=linux-image-amd64,live-boot,systemd-sysv,zstd \
  bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
echo tarnwick-live >"$root/etc/hostname"
echo 'root:live' | chroot "$root" chpasswd
rm -f "$root/etc/machine-id" && touch "$root/etc/machine-id"
kernel=$(ls -1 "$root"/boot/vmlinuz-* | sort -V | tail -n 1)
initrd=$(ls -1 "$root"/boot/initrd.img-* | sort -V | tail -n 1)
tree=$work/tree
mkdir -p "$tree/live" "$tree/boot/grub"
cp "$kernel" "$tree/live/vmlinuz"
cp "$initrd" "$tree/live/initrd.img"
mksquashfs "$root" "$tree/live/filesystem.squashfs" -comp zstd -e boot -noappend -quiet >/dev/null
cat >"$tree/boot/grub/grub.cfg" <<'CFG'
serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=3
menuentry "Debian 12 live (Tarnwick test)" {
  linux /live/vmlinuz boot=live components console=tty0 console=ttyS0,115200
  initrd /live/initrd.img
}
CFG
cat >"$tree/boot/grub/loopback.cfg" <<'CFG'
menuentry "Debian 12 live (Tarnwick test, from an ISO file)" {
  linux /live/vmlinuz boot=live components findiso=${iso_path} console=tty0 console=ttyS0,115200
  initrd /live/initrd.img
}
CFG
grub-mkrescue -o "$work/live.iso" "$tree" -- -volid TARNWICK_DEBIAN_LIVE >"$work/mkrescue.log" 2>&1 ||
  { cat "$work/mkrescue.log" >&2; exit 1; }
mv "$work/live.iso" "$out"
echo "$out"
