#!/usr/bin/env bash
# Builds a small bootable ISO for boot tests from Debian's kernel and a busybox-static initramfs.
#
# Usage: make_test_iso.sh OUT_ISO LAYOUT INIT_SCRIPT
#   INIT_SCRIPT is run by busybox sh as the initramfs's PID 1, after the kernel's pvpanic modules
#   (when installed) are loaded. It prints on the console and then powers off ("poweroff -f"), panics (by
#   exiting) or hangs. The kernel command line has console=tty0 console=ttyS0, so the kernel's and
#   the script's output appear on the first serial port; GRUB also writes its menu there.
#   LAYOUT:
#     loopback  /boot/grub/loopback.cfg with entries that pass iso_path=$iso_path and
#               findiso=$iso_path; kernel and initrd in /boot; boots as a CD-ROM (BIOS and UEFI)
#     live      no loopback.cfg; kernel and initrd at /casper/vmlinuz and /casper/initrd; boots as
#               a CD-ROM (BIOS and UEFI)
#     bios      BIOS-only El Torito image (no EFI boot image, no loopback.cfg), kernel and initrd in
#               /tarnwick-test/; boots only in BIOS mode
# Prints nothing but errors; exits non-zero on failure.
set -eu

die() { echo "make_test_iso.sh: $*" >&2; exit 1; }

[ $# -eq 3 ] || die "usage: make_test_iso.sh OUT_ISO LAYOUT INIT_SCRIPT"
out=$1 layout=$2 init=$3
case $layout in loopback|live|bios) ;; *) die "unknown layout '$layout' (loopback, live or bios)" ;; esac
[ -r "$init" ] || die "cannot read init script '$init'"

kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$kernel" ] && [ -r "$kernel" ] || die "no readable kernel /boot/vmlinuz-* (install linux-image-amd64)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || die "busybox is not installed (install busybox-static)"
for tool in cpio gzip grub-mkrescue xorriso; do
  command -v $tool >/dev/null || die "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-iso-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The initramfs: busybox with its applets as links, and the test's script as /init.
root=$work/initramfs
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp"
cp "$busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done
# The test's script runs as PID 1 after the kernel's pvpanic driver is loaded (when the kernel's
# modules are installed), so a panic reaches QEMU's pvpanic device even without a serial console.
kver=${kernel#*/vmlinuz-}
mkdir -p "$root/lib/modules"
for m in pvpanic pvpanic-mmio; do
  f=$(find "/lib/modules/$kver/kernel/drivers/misc/pvpanic" -name "$m.ko*" 2>/dev/null | head -n 1)
  case $f in
    *.ko) cp "$f" "$root/lib/modules/$m.ko" ;;
    *.ko.xz) xz -dc "$f" > "$root/lib/modules/$m.ko" ;;
    *.ko.zst) zstd -qdc "$f" > "$root/lib/modules/$m.ko" ;;
  esac
done
cp "$init" "$root/test-init"
cat > "$root/init" <<'EOF_INIT'
#!/bin/sh
for m in /lib/modules/pvpanic.ko /lib/modules/pvpanic-mmio.ko; do
  [ -f "$m" ] && /bin/insmod "$m" 2>/dev/null
done
exec /bin/sh /test-init
EOF_INIT
chmod 755 "$root/init"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 > "$work/initrd.gz"

cmdline="console=tty0 console=ttyS0,115200 panic=0"
tree=$work/tree
grub_head='serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=0
set default=0'
case $layout in
  loopback)
    mkdir -p "$tree/boot/grub"
    cp "$kernel" "$tree/boot/vmlinuz"
    cp "$work/initrd.gz" "$tree/boot/initrd.gz"
    cat > "$tree/boot/grub/grub.cfg" <<EOF
$grub_head
menuentry "Tarnwick test system" {
  linux /boot/vmlinuz $cmdline
  initrd /boot/initrd.gz
}
EOF
    cat > "$tree/boot/grub/loopback.cfg" <<EOF
menuentry "Tarnwick test system (from an ISO file)" {
  linux /boot/vmlinuz $cmdline iso_path=\$iso_path findiso=\$iso_path
  initrd /boot/initrd.gz
}
EOF
    ;;
  live)
    mkdir -p "$tree/casper" "$tree/boot/grub"
    cp "$kernel" "$tree/casper/vmlinuz"
    cp "$work/initrd.gz" "$tree/casper/initrd"
    cat > "$tree/boot/grub/grub.cfg" <<EOF
$grub_head
menuentry "Tarnwick live test system" {
  linux /casper/vmlinuz boot=casper $cmdline
  initrd /casper/initrd
}
EOF
    ;;
  bios)
    mkdir -p "$tree/tarnwick-test" "$tree/boot/grub"
    cp "$kernel" "$tree/tarnwick-test/kernel"
    cp "$work/initrd.gz" "$tree/tarnwick-test/initramfs"
    cat > "$tree/boot/grub/grub.cfg" <<EOF
$grub_head
menuentry "Tarnwick BIOS test system" {
  linux /tarnwick-test/kernel $cmdline
  initrd /tarnwick-test/initramfs
}
EOF
    ;;
esac

# grub-mkrescue builds the El Torito images: BIOS and UEFI by default, BIOS only with the i386-pc
# directory alone.
args=()
[ "$layout" = bios ] && args=(-d /usr/lib/grub/i386-pc)
if ! grub-mkrescue "${args[@]}" -o "$work/out.iso" "$tree" -- -volid TARNWICK_TEST >"$work/mkrescue.log" 2>&1; then
  cat "$work/mkrescue.log" >&2
  die "grub-mkrescue failed"
fi
mv "$work/out.iso" "$out" || die "cannot write '$out'"
