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
#     live      casper's layout (Ubuntu's live ISOs): no loopback.cfg; kernel and initrd at
#               /casper/vmlinuz and /casper/initrd, a /casper/filesystem.squashfs and /.disk/info;
#               boots as a CD-ROM (BIOS and UEFI). Its initramfs also holds the kernel modules of the
#               QEMU disk (AHCI, and the IDE of its "pc" machine) and loop, with modules.dep and
#               modules.alias, which the Tarnwick menu's live add-on loads before it starts the
#               INIT_SCRIPT as /init
#     bios      BIOS-only El Torito image (no EFI boot image, no loopback.cfg), kernel and initrd in
#               /tarnwick-test/ with /boot/grub/grub.cfg; its El Torito entry boots only in BIOS mode
#     uefi      UEFI-only El Torito image (no BIOS entry), kernel and initrd in /tarnwick-test/ with
#               /boot/grub/grub.cfg
#     isolinux  BIOS-only: ISOLINUX as the El Torito image, kernel and initrd in /isolinux/, no GRUB
#               and no EFI files
#     efiimage  UEFI-only, and its loader only in the El Torito image (hidden from the ISO tree): a
#               standalone GRUB that carries kernel and initrd inside itself. With KEY and CERT in
#               the environment (PEM files) that GRUB is signed with them.
#     efiloader the same standalone GRUB as the ISO's own EFI loader /EFI/BOOT/bootx64.efi (lower case)
#               in the ISO tree, and no boot catalog
#     efiia32   a standalone 32-bit UEFI GRUB as the ISO's own loader /EFI/BOOT/BOOTIA32.EFI and no
#               boot catalog; it writes "TARNWICK-TEST-BOOTED efi-ia32 END" on the first serial port
#               and halts (no kernel: a 32-bit machine cannot run Debian's 64-bit one); INIT_SCRIPT
#               is not used
#     windows   the files by which a Windows installer is known (/bootmgr as its BIOS El Torito
#               image, /sources/boot.wim, /efi/microsoft/boot/bcd), a few bytes each, no Windows
#     netinst   Debian's network installer (debian-installer-12-netboot-amd64: kernel, initrd and
#               its GRUB menu as /boot/grub/grub.cfg) made into an ISO for BIOS and UEFI by
#               grub-mkrescue, as its mini.iso is; INIT_SCRIPT is not used
# Prints nothing but errors; exits non-zero on failure.
set -eu

die() { echo "make_test_iso.sh: $*" >&2; exit 1; }

[ $# -eq 3 ] || die "usage: make_test_iso.sh OUT_ISO LAYOUT INIT_SCRIPT"
out=$1 layout=$2 init=$3
case $layout in
  loopback|live|bios|uefi|isolinux|efiimage|efiloader|efiia32|windows|netinst) ;;
  *) die "unknown layout '$layout' (loopback, live, bios, uefi, isolinux, efiimage, efiloader, efiia32, windows or netinst)" ;;
esac
[ -r "$init" ] || die "cannot read init script '$init'"

kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$kernel" ] && [ -r "$kernel" ] || die "no readable kernel /boot/vmlinuz-* (install linux-image-amd64)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || die "busybox is not installed (install busybox-static)"
for tool in cpio gzip grub-mkrescue grub-mkstandalone xorriso mkfs.fat mcopy; do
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
if [ "$layout" = live ]; then
  . "$(dirname "$0")/initramfs_modules.sh"
  initramfs_add_modules "$root" "/lib/modules/$kver" ahci ata_piix sd_mod loop || die "cannot add the kernel modules"
fi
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

# no_timer_check: a QEMU without KVM on a busy host can fail the kernel's early timer check
cmdline="console=tty0 console=ttyS0,115200 panic=0 no_timer_check"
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
    mkdir -p "$tree/casper" "$tree/boot/grub" "$tree/.disk" "$work/squashfs-root/etc"
    cp "$kernel" "$tree/casper/vmlinuz"
    cp "$work/initrd.gz" "$tree/casper/initrd"
    echo "Tarnwick live test system" >"$tree/.disk/info"
    echo tarnwick-test >"$work/squashfs-root/etc/hostname"
    mksquashfs "$work/squashfs-root" "$tree/casper/filesystem.squashfs" -noappend -quiet >/dev/null ||
      die "mksquashfs failed (install squashfs-tools)"
    cat > "$tree/boot/grub/grub.cfg" <<EOF
$grub_head
menuentry "Tarnwick live test system" {
  linux /casper/vmlinuz boot=casper $cmdline
  initrd /casper/initrd
}
EOF
    ;;
  bios|uefi)
    mkdir -p "$tree/tarnwick-test" "$tree/boot/grub"
    cp "$kernel" "$tree/tarnwick-test/kernel"
    cp "$work/initrd.gz" "$tree/tarnwick-test/initramfs"
    cat > "$tree/boot/grub/grub.cfg" <<EOF
$grub_head
menuentry "Tarnwick $layout test system" {
  linux /tarnwick-test/kernel $cmdline
  initrd /tarnwick-test/initramfs
}
EOF
    ;;
  isolinux)
    mkdir -p "$tree/isolinux"
    cp "$kernel" "$tree/isolinux/vmlinuz"
    cp "$work/initrd.gz" "$tree/isolinux/initrd.gz"
    cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$tree/isolinux/" ||
      die "ISOLINUX is not installed (install isolinux and syslinux-common)"
    cat > "$tree/isolinux/isolinux.cfg" <<EOF
default tarnwick
prompt 0
label tarnwick
  kernel /isolinux/vmlinuz
  append initrd=/isolinux/initrd.gz $cmdline
EOF
    xorriso -as mkisofs -quiet -R -J -V TARNWICK_TEST -o "$work/out.iso" -b isolinux/isolinux.bin \
      -c isolinux/boot.cat -no-emul-boot -boot-load-size 4 -boot-info-table "$tree" 2>"$work/xorriso.log" ||
      { cat "$work/xorriso.log" >&2; die "xorriso failed"; }
    ;;
  efiimage|efiloader)
    mkdir -p "$tree/tarnwick-test" "$work/standalone"
    echo "This ISO boots through the EFI program in its El Torito image only." > "$tree/tarnwick-test/README"
    cat > "$work/standalone/grub.cfg" <<EOF
$grub_head
menuentry "Tarnwick test system (El Torito image)" {
  linux (memdisk)/kernel $cmdline
  initrd (memdisk)/initrd.gz
}
EOF
    grub-mkstandalone -O x86_64-efi -o "$work/BOOTX64.EFI" --modules="linux serial terminal normal" \
      "boot/grub/grub.cfg=$work/standalone/grub.cfg" "kernel=$kernel" "initrd.gz=$work/initrd.gz" \
      >"$work/mkstandalone.log" 2>&1 || { cat "$work/mkstandalone.log" >&2; die "grub-mkstandalone failed"; }
    if [ -n "${KEY:-}" ]; then
      sbsign --key "$KEY" --cert "$CERT" --output "$work/BOOTX64.EFI" "$work/BOOTX64.EFI" \
        >"$work/sbsign.log" 2>&1 || { cat "$work/sbsign.log" >&2; die "sbsign failed"; }
    fi
    if [ "$layout" = efiloader ]; then
      # in lower case, as Rock Ridge and Joliet keep it; no boot catalog at all
      mkdir -p "$tree/EFI/BOOT"
      cp "$work/BOOTX64.EFI" "$tree/EFI/BOOT/bootx64.efi"
      xorriso -as mkisofs -quiet -R -J -V TARNWICK_TEST -o "$work/out.iso" "$tree" 2>"$work/xorriso.log" ||
        { cat "$work/xorriso.log" >&2; die "xorriso failed"; }
      mv "$work/out.iso" "$out" || die "cannot write '$out'"
      exit 0
    fi
    efi_kib=$(( $(stat -c %s "$work/BOOTX64.EFI") / 1024 + 1024 ))
    mkfs.fat -C "$work/efi.img" "$efi_kib" >/dev/null || die "mkfs.fat failed"
    MTOOLS_SKIP_CHECK=1 mmd -i "$work/efi.img" ::/EFI ::/EFI/BOOT &&
      MTOOLS_SKIP_CHECK=1 mcopy -i "$work/efi.img" "$work/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI ||
      die "mtools failed"
    # the image is appended behind the ISO tree and named only by the boot catalog
    xorriso -as mkisofs -quiet -R -J -V TARNWICK_TEST -o "$work/out.iso" \
      -append_partition 2 0xef "$work/efi.img" -e --interval:appended_partition_2:all:: -no-emul-boot \
      "$tree" 2>"$work/xorriso.log" || { cat "$work/xorriso.log" >&2; die "xorriso failed"; }
    ;;
  efiia32)
    mkdir -p "$tree/EFI/BOOT" "$work/standalone"
    cat > "$work/standalone/grub.cfg" <<'EOF'
serial --unit=0 --speed=115200
terminal_output serial console
echo
echo "TARNWICK-TEST-BOOTED efi-ia32 grub_cpu=$grub_cpu grub_platform=$grub_platform END"
sleep 2
halt
EOF
    grub-mkstandalone -O i386-efi -o "$tree/EFI/BOOT/BOOTIA32.EFI" --modules="serial terminal echo sleep halt" \
      "boot/grub/grub.cfg=$work/standalone/grub.cfg" >"$work/mkstandalone.log" 2>&1 ||
      { cat "$work/mkstandalone.log" >&2; die "grub-mkstandalone failed"; }
    xorriso -as mkisofs -quiet -R -J -V TARNWICK_IA32 -o "$work/out.iso" "$tree" 2>"$work/xorriso.log" ||
      { cat "$work/xorriso.log" >&2; die "xorriso failed"; }
    ;;
  windows)
    mkdir -p "$tree/sources" "$tree/efi/microsoft/boot" "$tree/efi/boot"
    printf 'not a boot manager\n' >"$tree/bootmgr"
    printf 'not a Windows image\n' >"$tree/sources/boot.wim"
    printf 'not a boot configuration\n' >"$tree/efi/microsoft/boot/bcd"
    xorriso -as mkisofs -quiet -R -J -V TARNWICK_WINDOWS -o "$work/out.iso" -b bootmgr -no-emul-boot \
      -boot-load-size 4 "$tree" 2>"$work/xorriso.log" || { cat "$work/xorriso.log" >&2; die "xorriso failed"; }
    ;;
  netinst)
    d_i=/usr/lib/debian-installer/images/12/amd64/text/debian-installer/amd64
    [ -r "$d_i/linux" ] || die "Debian's network installer is not installed (install debian-installer-12-netboot-amd64)"
    mkdir -p "$tree/debian-installer/amd64" "$tree/boot/grub"
    cp "$d_i/linux" "$d_i/initrd.gz" "$tree/debian-installer/amd64/"
    cp "$d_i/grub/grub.cfg" "$tree/boot/grub/grub.cfg"
    ;;
esac

# grub-mkrescue builds the El Torito images of the other layouts: BIOS and UEFI by default, BIOS
# only with the i386-pc directory alone, UEFI only with the x86_64-efi one.
args=()
[ "$layout" = bios ] && args=(-d /usr/lib/grub/i386-pc)
[ "$layout" = uefi ] && args=(-d /usr/lib/grub/x86_64-efi)
if [ ! -e "$work/out.iso" ] && ! grub-mkrescue "${args[@]}" -o "$work/out.iso" "$tree" -- -volid TARNWICK_TEST >"$work/mkrescue.log" 2>&1; then
  cat "$work/mkrescue.log" >&2
  die "grub-mkrescue failed"
fi
mv "$work/out.iso" "$out" || die "cannot write '$out'"
