#!/usr/bin/env bash
# A first-time user with secure boot enforced: a disk installed with --secure-boot starts on a
# firmware that knows only Microsoft's keys, so shim rejects Tarnwick's GRUB ("Verification failed:
# (0x1A) Security Violation") and offers MokManager. The steps the installer prints are followed on
# the serial port: Enroll key from disk, the TARNWICK volume, ENROLL_THIS_KEY_IN_MOKMANAGER.cer,
# Continue, Yes, Reboot. The next start with the same firmware variables shows the Tarnwick menu and
# boots an ISO under enforced secure boot. Every screen of the way is dumped; with SHOTS_DIR set
# they are kept there (mokmanager-1.png ... mokmanager-8.png, the README's pictures).
#
# Usage: mok_enroll_test.sh PACKAGE_DIR SOURCE_DIR      (exit 77: cannot run here)
set -u
pkg=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
boot=$src/tests/package/qemu_boot.py

[ "$(id -u)" = 0 ] || { echo "needs root to attach loop devices"; exit 77; }
for tool in losetup qemu-system-x86_64 python3 mount.exfat-fuse grub-mkrescue; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
for f in /usr/share/OVMF/OVMF_CODE_4M.secboot.fd /usr/share/OVMF/OVMF_VARS_4M.ms.fd /dev/fuse "$pkg/tarnwick-install"; do
  [ -e "$f" ] || { echo "$f is missing"; exit 77; }
done

work=$(mktemp -d /tmp/tarn-mok-test-XXXXXX)
. "$(dirname "$0")/boot_disk_lib.sh"
trap disk_cleanup EXIT
accel=$(bash "$src/tests/common/qemu_accel.sh")
shots=${SHOTS_DIR:-$work/shots}
mkdir -p "$shots"

disk_booted_init "$work/init"
bash "$src/tests/common/make_test_iso.sh" "$work/loopback.iso" loopback "$work/init" || exit 1
disk_install "$pkg" "$work/disk.img" 200M gpt secure-boot "$work/install.log" || exit 1
disk_mount_data "$work/disk.img" "$work/mnt" part || exit 1
cp "$work/loopback.iso" "$work/mnt/" || exit 1
disk_umount_data "$work/mnt" "$part" || exit 1

show() { # NAME: the serial port's last part
  python3 - "$work/$1.log" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
print("\n".join("    " + l for l in re.sub(r" {3,}", "  ", text)[-2000:].splitlines()))
EOF
}

# The file list of the TARNWICK volume shows EFI/, grub/ and then the certificate. MokManager loses
# a key typed before it reads the keyboard, which a busy machine makes likely: each key is typed
# again when its screen shows no reaction, the countdown's when the countdown goes on; and the
# serial socket holds all of MokManager's drawing while the screens are dumped.
python3 "$boot" --disk "$work/disk.img" --firmware uefi-secure --accel "$accel" --log "$work/enrol.log" \
  --vars /usr/share/OVMF/OVMF_VARS_4M.ms.fd --vars-out "$work/vars.fd" --step-shots "$shots/mokmanager" \
  --big-serial-buffer \
  --timeout 240 \
  --wait-retype "Verification failed: (0x1A) Security Violation" --keys '\r' \
  --wait-repeat "Booting in" --keys ' ' \
  --wait-retype "Enroll key from disk" --keys '{down}\r' \
  --wait-retype "TARNWICK" --keys '\r' \
  --wait-retype "ENROLL_THIS_KEY_IN_MOKMANAGER.cer" --keys '{down}{down}\r' \
  --wait-retype "Continue" --keys '{down}\r' \
  --wait-retype "Enroll the key(s)?" --keys '{down}\r' \
  --wait-retype "Reboot" --keys '\r' \
  --expect "TARNWICK-NOT-EXPECTED" >"$work/enrol.out" 2>&1
# (QEMU ends at the reboot; the boot "fails" then, by design of -no-reboot)
failures=0
if ! grep -q "QEMU closed the serial port\|QEMU ended" "$work/enrol.out" || [ ! -s "$work/vars.fd" ] ||
   [ ! -e "$shots/mokmanager-8.png" ]; then
  echo "FAIL the way through MokManager did not reach Reboot"
  sed 's/^/    /' "$work/enrol.out"
  show enrol
  failures=1
else
  echo "ok   MokManager enrolled the package key (screens in $shots)"
fi

if python3 "$boot" --disk "$work/disk.img" --firmware uefi-secure --accel "$accel" --log "$work/after.log" \
     --vars "$work/vars.fd" --timeout 200 --wait "/loopback.iso  (" --keys '\r' \
     --wait "Tarnwick test system (from an ISO file)" --keys '\r' --expect "TARNWICK-TEST-BOOTED" \
     >"$work/after.out" 2>&1 && grep -q "Secure boot enabled" "$work/after.log"; then
  echo "ok   the next start shows the Tarnwick menu and boots an ISO with secure boot enforced"
else
  echo "FAIL the next start with the enrolled key does not boot through the menu"
  sed 's/^/    /' "$work/after.out"
  show after
  failures=$((failures + 1))
fi
echo "$failures failure(s)"
[ "$failures" = 0 ]
