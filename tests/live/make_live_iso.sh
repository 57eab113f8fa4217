#!/usr/bin/env bash
# Builds a tiny live "distribution" ISO in live-boot's layout (/live/vmlinuz, /live/initrd.img), or
# casper's, from Debian's kernel and busybox-static. Like a real live system, its initramfs reads no exFAT
# and expects its medium as a block device named by live-media=; it holds the kernel modules of
# the QEMU disk controller (AHCI, SCSI disks), loop, isofs and, unless WITH_DM is "no",
# device-mapper, with their modules.dep and modules.alias. Its /init mounts the medium, and
# prints on the first serial port
#   TARNWICK-LIVE-MEDIUM <device> <marker> sha256=<SHA-256 of the whole device> END
# (or TARNWICK-LIVE-NO-MEDIUM); given a persistence file by the add-on (the device-mapper device
# tarnwick-persist), it writes "TARNWICK-PERSIST-WRITTEN <marker>" at its start and prints
# TARNWICK-PERSIST-DEVICE; then it prints
#   TARNWICK-LIVE-CMDLINE <its kernel command line> END
# and powers off.
# Usage: make_live_iso.sh OUT_ISO WITH_DM(yes|no) MARKER [NAMES]
#   NAMES "versioned": /live/vmlinuz-<release> and /live/initrd.img-<release>, as Debian's own live
#   images name them, instead of /live/vmlinuz and /live/initrd.img; "unknown": /live/kernel.bin
#   and /live/initrd.gz, names live-boot systems do not use; "casper": casper's layout as Ubuntu's
#   ISOs have it (/casper/vmlinuz, /casper/initrd, /casper/filesystem.squashfs, /.disk/info, and
#   an entry "linux /casper/vmlinuz file=/cdrom/preseed/tarnwick.seed quiet splash ---" in its
#   grub.cfg, iso-scan/filename= in its loopback.cfg); casper reads live-media= as live-boot does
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
. "$(dirname "$0")/../common/initramfs_modules.sh"
initramfs_add_modules "$root" "$mods" $wanted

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
if [ -b "$medium" ] && mount -t iso9660 -o ro "$medium" /mnt && { [ -f /mnt/live/tarnwick-medium ] || [ -f /mnt/casper/tarnwick-medium ]; }; then
  say "TARNWICK-LIVE-MEDIUM $medium $(cat /mnt/*/tarnwick-medium) sha256=$(sha256sum <"$medium" | cut -d' ' -f1) END"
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
say "TARNWICK-LIVE-CMDLINE $(cat /proc/cmdline) END"
poweroff -f
INIT
chmod 755 "$root/init"

tree=$work/tree
mkdir -p "$tree/live" "$tree/boot/grub"
dir=live vmlinuz=vmlinuz initrd=initrd.img args="boot=live console=ttyS0,115200"
case $names in
  versioned) vmlinuz=vmlinuz-$release initrd=initrd.img-$release ;;
  unknown) vmlinuz=kernel.bin initrd=initrd.gz ;;
  casper)
    dir=casper initrd=initrd args="file=/cdrom/preseed/tarnwick.seed quiet splash ---"
    mkdir -p "$tree/casper" "$tree/.disk" "$work/squashfs-root/etc"
    echo "Tarnwick casper test 24.04 LTS \"Test\" - Release amd64" >"$tree/.disk/info"
    echo tarnwick-casper >"$work/squashfs-root/etc/hostname"
    mksquashfs "$work/squashfs-root" "$tree/casper/filesystem.squashfs" -noappend -quiet >/dev/null
    cat >"$tree/boot/grub/loopback.cfg" <<CFG
menuentry "Tarnwick casper test system (from an ISO file)" {
  linux /casper/vmlinuz boot=casper iso-scan/filename=\${iso_path} $args
  initrd /casper/initrd
}
CFG
    ;;
esac
[ "$dir" = live ] || rmdir "$tree/live"
cp "$kernel" "$tree/$dir/$vmlinuz"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 >"$tree/$dir/$initrd"
echo "$marker" >"$tree/$dir/tarnwick-medium"
cat >"$tree/boot/grub/grub.cfg" <<CFG
set timeout=0
menuentry "Tarnwick live test system" {
  linux /$dir/$vmlinuz $args
  initrd /$dir/$initrd
}
CFG
grub-mkrescue -o "$work/out.iso" "$tree" -- -volid TARNWICK_LIVE_TEST >"$work/mkrescue.log" 2>&1 ||
  { cat "$work/mkrescue.log" >&2; exit 1; }
mv "$work/out.iso" "$out"
