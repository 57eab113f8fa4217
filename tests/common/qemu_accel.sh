#!/usr/bin/env bash
# Prints "kvm" when a short real boot under KVM produces output on the guest's serial port, and
# "tcg" otherwise. /dev/kvm opening is not enough: on nested hosts a KVM guest may stall without
# a word, so the kernel is booted with a busybox initramfs that prints a marker and powers off,
# bounded by a time-out. The answer is cached in /tmp for the current boot of the machine only.
#
# Usage: qemu_accel.sh     (always exits 0; prints exactly one word)
set -u

boot_id=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)
cache=/tmp/tarnwick-qemu-accel.$(id -u).$boot_id
if [ -f "$cache" ] && [ ! -L "$cache" ] && [ -O "$cache" ]; then
  answer=$(head -c 3 "$cache")
  if [ "$answer" = kvm ] || [ "$answer" = tcg ]; then
    echo "$answer"
    exit 0
  fi
fi

probe() {
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 1
  command -v qemu-system-x86_64 >/dev/null || return 1
  local kernel busybox work
  kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
  busybox=$(command -v busybox)
  [ -n "$kernel" ] && [ -r "$kernel" ] && [ -n "$busybox" ] || return 1
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-accel-XXXXXX") || return 1
  mkdir -p "$work/root/bin"
  cp "$busybox" "$work/root/bin/busybox"
  printf '#!/bin/busybox sh\n/bin/busybox echo TARNWICK-KVM-PROBE-OK\n/bin/busybox poweroff -f\n' > "$work/root/init"
  chmod 755 "$work/root/init"
  (cd "$work/root" && find . | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$work/initrd.gz"
  timeout -k 2 10 qemu-system-x86_64 -accel kvm -m 256 -display none -nodefaults -no-reboot \
      -serial "file:$work/serial.log" -kernel "$kernel" -initrd "$work/initrd.gz" \
      -append "console=ttyS0 quiet panic=-1" >/dev/null 2>&1
  local ok=1
  grep -q TARNWICK-KVM-PROBE-OK "$work/serial.log" 2>/dev/null && ok=0
  rm -rf "$work"
  return $ok
}

if probe; then answer=kvm; else answer=tcg; fi
tmp=$(mktemp "$cache.XXXXXX" 2>/dev/null) && echo "$answer" > "$tmp" && mv -f "$tmp" "$cache"
echo "$answer"
