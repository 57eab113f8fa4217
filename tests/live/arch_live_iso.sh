#!/usr/bin/env bash
# Builds an Arch-style live ISO (archiso's layout and boot) from the distributions' own parts, once,
# and keeps it in a cache outside the repository:
#   arch/boot/x86_64/vmlinuz-linux        Debian's kernel
#   arch/boot/x86_64/initramfs-linux.img  mkinitcpio's init and init_functions and archiso's
#                                         archiso hook, unchanged (from the third-party sources),
#                                         run by Debian's dynamic busybox (its ash, as Arch's
#                                         initramfs does) with util-linux's mount, umount, blkid,
#                                         losetup, lsblk, mountpoint, blockdev and switch_root, and
#                                         the kernel modules of the QEMU disk, loop, squashfs,
#                                         overlay, isofs and device-mapper; with DRIVER "exfat"
#                                         also exfat, as Arch's own initramfs has it
#   arch/x86_64/airootfs.sfs (.sha512)    the live root: busybox-static, whose /sbin/init writes
#                                           TARNWICK-ARCH-ROOT <marker> root=<fs of />
#                                           medium=<archisodevice> sha256=<of that device>
#                                           udev-links=<yes when udev made /dev/disk/by-uuid/UUID>
#                                           cmdline=<kernel command line> END
#                                         on the first serial port and powers off
#   boot/grub/grub.cfg, loopback.cfg      entries as archiso writes them (archisobasedir=arch
#                                         archisosearchuuid=<the ISO's UUID>, plus cow_spacesize=
#                                         as a parameter of its own; img_dev=/img_loop= in loopback.cfg)
#   boot/<UUID>.uuid                      the file archiso's search looks for
# made bootable for BIOS and UEFI by grub-mkrescue. The initramfs's /config runs mkinitcpio's
# udev hook (Debian's udevadm as systemd-udevd, with its default, persistent-storage and drivers
# rules) and the archiso hook, and loads the modules (MODULES).
#
# Usage: arch_live_iso.sh DRIVER [OUT_ISO]      DRIVER: exfat or none
#   (default /var/cache/tarnwick-tests/arch-style-DRIVER-<key>.iso, the key from this script, the
#   sources and the kernel, so that a changed recipe is built anew). Prints the ISO's path.
#   The third-party sources are found in TARN_THIRD_PARTY, else in ../shared/third-party beside the
#   source tree; Debian's busybox package is fetched once with apt-get download into the cache.
#   Exit status 77 (with the reason) when a part is missing here.
set -eu
driver=$1
case $driver in exfat|none) ;; *) echo "arch_live_iso.sh: DRIVER is exfat or none" >&2; exit 2 ;; esac
src=$(cd "$(dirname "$0")/../.." && pwd)
third=${TARN_THIRD_PARTY:-$src/../shared/third-party}
cache=/var/cache/tarnwick-tests
skip() { echo "arch_live_iso.sh: $*" >&2; exit 77; }
for f in mkinitcpio.tar.gz mkinitcpio-archiso.tar.gz; do
  [ -r "$third/$f" ] || skip "the third-party source $third/$f is not there (set TARN_THIRD_PARTY)"
done
kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || skip "no /boot/vmlinuz-*"
release=${kernel#/boot/vmlinuz-}
mods=/lib/modules/$release
[ -f "$mods/modules.dep" ] || skip "no $mods/modules.dep"
for tool in grub-mkrescue xorriso mksquashfs cpio gzip depmod apt-get dpkg-deb; do
  command -v $tool >/dev/null || skip "$tool is not installed"
done
static_busybox=$(command -v busybox) || skip "busybox-static is not installed"
key=$( { cat "$0" "$src/tests/common/initramfs_modules.sh" "$third/mkinitcpio.tar.gz" "$third/mkinitcpio-archiso.tar.gz"; echo "$release"; } |
       sha256sum | cut -c1-12)
out=${2:-$cache/arch-style-$driver-$key.iso}
if [ -s "$out" ]; then echo "$out"; exit 0; fi
mkdir -p "$cache" "$(dirname "$out")"

# Debian's dynamic busybox: its shell runs the commands found in PATH (util-linux's mount with
# --mkdir), where busybox-static's runs its own applets first.
debs=$cache/debs
mkdir -p "$debs"
deb=$(ls -1 "$debs"/busybox_*.deb 2>/dev/null | tail -n 1 || true)
if [ -z "$deb" ]; then
  (cd "$debs" && apt-get download busybox >"$debs/download.log" 2>&1) ||
    skip "apt-get download busybox failed: $(tail -n 1 "$debs/download.log")"
  deb=$(ls -1 "$debs"/busybox_*.deb | tail -n 1)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-arch-iso-XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xzf "$third/mkinitcpio.tar.gz" -C "$work"
tar -xzf "$third/mkinitcpio-archiso.tar.gz" -C "$work"
dpkg-deb -x "$deb" "$work/busybox-deb"
busybox=$work/busybox-deb/bin/busybox
[ -x "$busybox" ] || { echo "arch_live_iso.sh: no bin/busybox in $deb" >&2; exit 1; }

# copy_binary ROOT FILE: FILE as ROOT/usr/bin/NAME with the libraries it loads, each at its own
# path (Arch's /lib and /lib64 are links to /usr/lib, as below)
copy_binary() {
  local root=$1 file=$2 name path dest
  cp "$file" "$root/usr/bin/$(basename "$file")"
  ldd "$file" | awk '/=>/ && $3 ~ /^\// { print $1, $3 } !/=>/ && $1 ~ /^\// { print $1, $1 }' |
    while read -r name path; do
      dest=${path#/usr}
      case $dest in /lib64/*) dest=/lib/${dest#/lib64/} ;; esac
      dest=$root/usr$(dirname "$dest")/$(basename "$name")
      mkdir -p "$(dirname "$dest")"
      [ -e "$dest" ] || cp -L "$path" "$dest"
    done
}

# The initramfs, in Arch's merged layout.
root=$work/initramfs
mkdir -p "$root"/{usr/bin,usr/lib,dev,proc,sys,run,tmp,new_root,hooks,etc} "$root/usr/lib/modules/$release"
ln -s usr/bin "$root/bin"
ln -s usr/bin "$root/sbin"
ln -s bin "$root/usr/sbin"
ln -s usr/lib "$root/lib"
ln -s usr/lib "$root/lib64"
copy_binary "$root" "$busybox"
for tool in mount umount switch_root blkid losetup lsblk mountpoint blockdev; do
  copy_binary "$root" "$(command -v $tool)"
done
for applet in $("$busybox" --list); do
  [ -e "$root/usr/bin/$applet" ] || ln -s busybox "$root/usr/bin/$applet"
done
cp "$work/mkinitcpio/init" "$root/init"
cp "$work/mkinitcpio/init_functions" "$root/init_functions"
cp "$work/mkinitcpio-archiso/hooks/archiso" "$root/hooks/archiso"
# mkinitcpio's udev hook with the paths its build fills in; Debian's udevadm is systemd-udevd too.
# (systemd-tmpfiles is not taken: the hook skips it when it is not there.)
sed -e 's|@UDEVD_PATH@|/usr/lib/systemd/systemd-udevd|g' -e 's|@TMPFILES_PATH@|/usr/bin/systemd-tmpfiles|g' \
  "$work/mkinitcpio/hooks/udev" >"$root/hooks/udev"
copy_binary "$root" "$(command -v udevadm)"
mkdir -p "$root/usr/lib/systemd" "$root/usr/lib/udev/rules.d"
ln -s ../../bin/udevadm "$root/usr/lib/systemd/systemd-udevd"
for rules in 50-udev-default 60-persistent-storage 80-drivers; do
  cp "/usr/lib/udev/rules.d/$rules.rules" "$root/usr/lib/udev/rules.d/"
done
chmod 755 "$root/init" "$root/hooks/archiso" "$root/hooks/udev"
wanted="ahci sd_mod loop squashfs overlay isofs dm_mod"
[ "$driver" = exfat ] && wanted="$wanted exfat"
. "$src/tests/common/initramfs_modules.sh"
initramfs_add_modules "$root/usr" "$mods" $wanted
# what mkinitcpio writes as /config for HOOKS=(base udev archiso) and these MODULES
cat >"$root/config" <<EOF
MODULES="${wanted// / }"
EARLYHOOKS="udev"
HOOKS="udev archiso"
LATEHOOKS=""
CLEANUPHOOKS="udev"
EMERGENCYHOOKS=""
EOF
: >"$root/etc/fstab"
ln -s /proc/self/mounts "$root/etc/mtab"

# The live root.
air=$work/airootfs
mkdir -p "$air"/{usr/bin,proc,sys,dev,run,tmp,etc}
ln -s usr/bin "$air/bin"
ln -s usr/bin "$air/sbin"
cp "$static_busybox" "$air/usr/bin/busybox"
for applet in $("$air/usr/bin/busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$air/usr/bin/$applet"
done
echo "arch-style-$driver" >"$air/etc/tarnwick-marker"
rm -f "$air/usr/bin/init" # busybox's applet link: the script below takes its place
cat >"$air/usr/bin/init" <<'EOF'
#!/usr/bin/busybox sh
export PATH=/usr/bin
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /dev || mount -t devtmpfs dev /dev
medium=
for w in $(cat /proc/cmdline); do
  case $w in archisodevice=*) medium=${w#archisodevice=} ;; esac
done
rootfs=$(awk '$2 == "/" { fs = $3 } END { print fs }' /proc/mounts)
sum=none
[ -b "$medium" ] && sum=$(sha256sum <"$medium" | cut -d' ' -f1)
# the initramfs's udev named the ISO by its UUID
udev=no
[ -L /dev/disk/by-uuid/2027-01-01-00-00-00-00 ] && udev=yes
printf '\n\n\nTARNWICK-ARCH-ROOT %s root=%s medium=%s sha256=%s udev-links=%s cmdline=%s END\n' \
  "$(cat /etc/tarnwick-marker)" "$rootfs" "$medium" "$sum" "$udev" "$(cat /proc/cmdline)" >/dev/ttyS0
sleep 1
poweroff -f
EOF
chmod 755 "$air/usr/bin/init"

tree=$work/tree
mkdir -p "$tree/arch/boot/x86_64" "$tree/arch/x86_64" "$tree/boot/grub"
cp "$kernel" "$tree/arch/boot/x86_64/vmlinuz-linux"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 >"$tree/arch/boot/x86_64/initramfs-linux.img"
mksquashfs "$air" "$tree/arch/x86_64/airootfs.sfs" -comp gzip -noappend -quiet -all-root >/dev/null
(cd "$tree/arch/x86_64" && sha512sum airootfs.sfs >airootfs.sha512)
# the ISO 9660 volume's UUID as blkid shows it, from the volume's date
uuid=2027-01-01-00-00-00-00
touch "$tree/boot/$uuid.uuid"
cat >"$tree/boot/grub/grub.cfg" <<CFG
serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=3
menuentry "Arch-style live system (Tarnwick test, $driver)" {
  linux /arch/boot/x86_64/vmlinuz-linux archisobasedir=arch archisosearchuuid=$uuid cow_spacesize=300M console=ttyS0,115200
  initrd /arch/boot/x86_64/initramfs-linux.img
}
CFG
cat >"$tree/boot/grub/loopback.cfg" <<'CFG'
probe --set=archiso_img_dev_uuid --fs-uuid "${archiso_img_dev}"
menuentry "Arch-style live system (Tarnwick test, from an ISO file)" {
  linux /arch/boot/x86_64/vmlinuz-linux archisobasedir=arch img_dev=UUID=${archiso_img_dev_uuid} img_loop="${iso_path}" cow_spacesize=300M
  initrd /arch/boot/x86_64/initramfs-linux.img
}
CFG
grub-mkrescue -o "$work/arch.iso" "$tree" -- -volid ARCH_TARNWICK -volume_date uuid "${uuid//-/}" \
  >"$work/mkrescue.log" 2>&1 || { cat "$work/mkrescue.log" >&2; exit 1; }
mv "$work/arch.iso" "$out"
echo "$out"
