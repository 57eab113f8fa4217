#!/usr/bin/env bash
# Builds a real Debian 12 live ISO from Debian's archive, once, and keeps it in a cache outside the
# repository. Its root password is "live". KIND:
#   live-boot  debootstrap (minbase, linux-image-amd64, live-boot, systemd-sysv); the root file
#              system as live/filesystem.squashfs, the stock live-boot initramfs as
#              live/initrd.img, /boot/grub/grub.cfg and /boot/grub/loopback.cfg (findiso=, as
#              live-build writes it)
#   dracut     the same system with Debian's dracut and dracut-live instead of live-boot: the
#              root file system as LiveOS/squashfs.img, a generic dracut initramfs with
#              dmsquash-live as isolinux/initrd.img, the kernel as isolinux/vmlinuz
# made bootable for BIOS and UEFI by grub-mkrescue.
#
# Usage: debian_live_iso.sh [KIND [OUT_ISO]]
#   (default live-boot, /var/cache/tarnwick-tests/debian12-KIND.iso)
#   MIRROR overrides the archive (default: the first URIs of Debian's apt sources, else
#   http://deb.debian.org/debian). Prints the ISO's path; needs root and network.
set -eu
kind=${1:-live-boot}
case $kind in live-boot|dracut) ;; *) echo "debian_live_iso.sh: unknown kind $kind" >&2; exit 1 ;; esac
out=${2:-/var/cache/tarnwick-tests/debian12-$kind.iso}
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
include=systemd-sysv,zstd
[ "$kind" = live-boot ] && include=$include,linux-image-amd64,live-boot
debootstrap --variant=minbase --include=$include bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
if [ "$kind" = dracut ]; then
  # apt, not debootstrap, picks dracut as the kernel's initramfs tool
  mount -t proc proc "$root/proc"
  mount -t sysfs sys "$root/sys"
  mount --bind /dev "$root/dev"
  DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -q --no-install-recommends \
    dracut dracut-live linux-image-amd64 >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log" >&2; exit 1; }
  release=$(basename "$(ls -1 "$root"/lib/modules | sort -V | tail -n 1)")
  chroot "$root" dracut --force --no-hostonly --add dmsquash-live "/boot/initrd.img-$release" "$release" \
    >"$work/dracut.log" 2>&1 || { tail -n 30 "$work/dracut.log" >&2; exit 1; }
  chroot "$root" apt-get clean
  for m in dev sys proc; do umount "$root/$m"; done
fi
echo tarnwick-live >"$root/etc/hostname"
echo 'root:live' | chroot "$root" chpasswd
rm -f "$root/etc/machine-id" && touch "$root/etc/machine-id"
kernel=$(ls -1 "$root"/boot/vmlinuz-* | sort -V | tail -n 1)
initrd=$(ls -1 "$root"/boot/initrd.img-* | sort -V | tail -n 1)
tree=$work/tree
mkdir -p "$tree/boot/grub"
if [ "$kind" = live-boot ]; then
  dir=live args="boot=live components"
  mkdir -p "$tree/live"
  cp "$kernel" "$tree/live/vmlinuz"
  cp "$initrd" "$tree/live/initrd.img"
  mksquashfs "$root" "$tree/live/filesystem.squashfs" -comp zstd -e boot -noappend -quiet >/dev/null
else
  dir=isolinux args="root=live:CDLABEL=TARNWICK_DEBIAN_LIVE rd.live.image"
  mkdir -p "$tree/isolinux" "$tree/LiveOS"
  cp "$kernel" "$tree/isolinux/vmlinuz"
  cp "$initrd" "$tree/isolinux/initrd.img"
  mksquashfs "$root" "$tree/LiveOS/squashfs.img" -comp zstd -e boot -noappend -quiet >/dev/null
fi
cat >"$tree/boot/grub/grub.cfg" <<CFG
serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=3
menuentry "Debian 12 $kind live (Tarnwick test)" {
  linux /$dir/vmlinuz $args console=tty0 console=ttyS0,115200
  initrd /$dir/initrd.img
}
CFG
if [ "$kind" = live-boot ]; then
  cat >"$tree/boot/grub/loopback.cfg" <<'CFG'
menuentry "Debian 12 live (Tarnwick test, from an ISO file)" {
  linux /live/vmlinuz boot=live components findiso=${iso_path} console=tty0 console=ttyS0,115200
  initrd /live/initrd.img
}
CFG
fi
grub-mkrescue -o "$work/live.iso" "$tree" -- -volid TARNWICK_DEBIAN_LIVE >"$work/mkrescue.log" 2>&1 ||
  { cat "$work/mkrescue.log" >&2; exit 1; }
mv "$work/live.iso" "$out"
echo "$out"
