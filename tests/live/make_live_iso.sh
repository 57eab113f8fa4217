#!/usr/bin/env bash
# Builds a tiny live "distribution" ISO in live-boot's layout (/live/vmlinuz, /live/initrd.img)
# from Debian's kernel and busybox-static. Like a real live system, its initramfs reads no exFAT
# and expects its medium as a block device named by live-media=; it holds the kernel modules of
# the QEMU disk controller (AHCI, SCSI disks), loop, isofs and, unless WITH_DM is "no",
# device-mapper, with their modules.dep and modules.alias. Its /init mounts the medium, and
# prints on the first serial port
#   TARNWICK-LIVE-MEDIUM <device> <marker> sha256=<SHA-256 of the whole device> END
# (or TARNWICK-LIVE-NO-MEDIUM); given a persistence file by the add-on (the device-mapper device
# tarnwick-persist), it writes "TARNWICK-PERSIST-WRITTEN <marker>" at its start and prints
# TARNWICK-PERSIST-DEVICE; then it powers off.
# Usage: make_live_iso.sh OUT_ISO WITH_DM(yes|no) MARKER [NAMES]
#   NAMES "versioned": /live/vmlinuz-<release> and /live/initrd.img-<release>, as Debian's own live
#   images name them, instead of /live/vmlinuz and /live/initrd.img; "unknown": /live/kernel.bin
#   and /live/initrd.gz, names live-boot systems do not use
set -eu
out=$1 with_dm=$2 marker=$3 names=${4:-plain}
kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || { echo "make_live_iso.sh: no /boot/vmlinuz-*" >&2; exit 1; }
release=${kernel#/boot/vmlinuz-}
mods=/lib/modules/$release
[ -f "$mods/modules.dep" ] || { echo "make_live_iso.sh: no $mods/modules.dep" >&2; exit 1; }
busybox=$(command -v busybox) || { echo "make_live_iso.sh: busybox is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-live-iso-XXXXXX")
trap 'rm -rf "$work"' EXIT

root=$work/initramfs
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/mnt" "$root/lib/modules/$release"
cp "$busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done
wanted="ahci sd_mod loop isofs"
[ "$with_dm" = no ] || wanted="$wanted dm_mod"
# each wanted module with everything modules.dep says it needs
for m in $wanted; do
  line=$(grep -E "/${m//_/[-_]}\.ko(\.[a-z]+)?:" "$mods/modules.dep") ||
    { echo "make_live_iso.sh: $m is not a module of $release" >&2; exit 1; }
  for f in ${line//:/}; do
    mkdir -p "$root/lib/modules/$release/$(dirname "$f")"
    cp "$mods/$f" "$root/lib/modules/$release/$f"
  done
done
cp "$mods"/modules.builtin* "$mods/modules.order" "$root/lib/modules/$release/" 2>/dev/null || true
depmod -b "$root" "$release"

cat >"$root/init" <<'INIT'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
say() { printf '\n\n%s\n' "$*" >/dev/ttyS0; }
medium=
for w in $(cat /proc/cmdline); do
  case $w in live-media=*) medium=${w#live-media=} ;; esac
done
modprobe isofs
if [ -b "$medium" ] && mount -t iso9660 -o ro "$medium" /mnt && [ -f /mnt/live/tarnwick-medium ]; then
  say "TARNWICK-LIVE-MEDIUM $medium $(cat /mnt/live/tarnwick-medium) sha256=$(sha256sum <"$medium" | cut -d' ' -f1) END"
else
  say "TARNWICK-LIVE-NO-MEDIUM (live-media=$medium) END"
fi
# a persistence file the add-on mapped (as live-boot's is: the device-mapper device
# tarnwick-persist): a line is written at its start, where ext4 keeps no data
for d in /sys/block/dm-*; do
  [ "$(cat "$d/dm/name" 2>/dev/null)" = tarnwick-persist ] || continue
  dev=/dev/${d##*/}
  printf 'TARNWICK-PERSIST-WRITTEN %s\n' "$(cat /mnt/live/tarnwick-medium 2>/dev/null)" | dd of="$dev" conv=fsync 2>/dev/null &&
    say "TARNWICK-PERSIST-DEVICE ${d##*/} writable END"
done
sync
poweroff -f
INIT
chmod 755 "$root/init"

tree=$work/tree
mkdir -p "$tree/live" "$tree/boot/grub"
vmlinuz=vmlinuz initrd=initrd.img
case $names in
  versioned) vmlinuz=vmlinuz-$release initrd=initrd.img-$release ;;
  unknown) vmlinuz=kernel.bin initrd=initrd.gz ;;
esac
cp "$kernel" "$tree/live/$vmlinuz"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 >"$tree/live/$initrd"
echo "$marker" >"$tree/live/tarnwick-medium"
cat >"$tree/boot/grub/grub.cfg" <<CFG
set timeout=0
menuentry "Tarnwick live test system" {
  linux /live/$vmlinuz boot=live console=ttyS0,115200
  initrd /live/$initrd
}
CFG
grub-mkrescue -o "$work/out.iso" "$tree" -- -volid TARNWICK_LIVE_TEST >"$work/mkrescue.log" 2>&1 ||
  { cat "$work/mkrescue.log" >&2; exit 1; }
mv "$work/out.iso" "$out"
