#!/usr/bin/env bash
# The full boot matrix of the menu, too long for CI: every kind of ISO on two installed disks,
# booted in QEMU in the four firmware modes (SeaBIOS with the MBR disk, SeaBIOS with the GPT disk,
# OVMF with the MBR disk, OVMF with secure boot enforced on the GPT disk, Microsoft's keys and the
# package certificate as a MOK), several boots at a time. Test ISOs of every method are built with
# tests/common/make_test_iso.sh; the real ones come from Debian's archive (scripts/install-deps.sh
# installs them): memtest86+'s ISO, ipxe's ISO, and the network installer of
# debian-installer-12-netboot-amd64 made into an ISO; the Arch-style live ISOs of
# tests/live/arch_live_iso.sh (with and without exFAT in their initramfs; they need the
# third-party sources, see there). Tools that write only to the screen are
# judged by tesseract on screen dumps. Prints one line per boot and the matrix; the serial logs
# and the last screen of each boot are kept in OUT_DIR.
#
# Usage: sudo tests/package/boot_matrix.sh PACKAGE_DIR OUT_DIR [KIND...]    (JOBS=n boots at once, 6)
set -u
pkg=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
shift 2
only=("$@")
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-6}
[ "$(id -u)" = 0 ] || { echo "needs root for loop devices"; exit 1; }

work=$(mktemp -d /tmp/tarn-boot-matrix-XXXXXX)
. "$src/tests/package/boot_disk_lib.sh"
trap disk_cleanup EXIT
accel=$(bash "$src/tests/common/qemu_accel.sh")

disk_booted_init "$work/init"

# A key nobody enrolled, for a signed loader that secure boot still rejects.
openssl req -new -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Unknown test key" \
  -keyout "$work/unknown.key" -out "$work/unknown.crt" >/dev/null 2>&1 || exit 1

# kind|how the ISO is made|SeaBIOS (MBR and GPT)|OVMF|OVMF with secure boot[|BIOS step]
# Outcomes: serial:TEXT (on the serial port), screen:TEXT (read from the screen), refuse:TEXT (the
# menu's refusal on the serial port). A BIOS step TEXT=KEYS answers a menu of the ISO's own that
# memdisk started and that waits for a key (TEXT as qemu_boot.py's --wait).
booted=TARNWICK-TEST-BOOTED
cases="01-loopback|test loopback|serial:$booted|serial:$booted|serial:$booted
02-live|test live|serial:$booted|serial:$booted|serial:$booted
03-grubcfg-uefi-only|test uefi|refuse:this ISO boots only on UEFI PCs|serial:$booted|serial:$booted
04-grub-bios-only|test bios|serial:$booted|refuse:this ISO boots only on BIOS PCs|refuse:this ISO boots only on BIOS PCs
05-isolinux-bios-only|test isolinux|serial:$booted|refuse:this ISO boots only on BIOS PCs|refuse:this ISO boots only on BIOS PCs
06-eltorito-image|test efiimage|refuse:this ISO boots only on UEFI PCs|serial:$booted|refuse:it is not signed
07-eltorito-unknown-key|test efiimage signed|refuse:this ISO boots only on UEFI PCs|serial:$booted|refuse:it is signed by a key this PC does not trust
08-efi-loader-lower-case|test efiloader|refuse:has no El Torito boot record|serial:$booted|refuse:it is not signed
09-memtest86+|file /usr/lib/memtest86+/memtest86+x64.iso|screen:Cache|screen:Cache|refuse:it is not signed
10-ipxe|file /usr/lib/ipxe/ipxe.iso|screen:Network Boot Firmware|serial:iPXE initialising devices|refuse:it is not signed
11-debian-netinst|test netinst|screen:Select a language|screen:Select a language|screen:Select a language|screen:Advanced options={key:ret}
12-windows-installer|test windows|refuse:is a Windows installer (bootmgr, /sources/boot.wim)|refuse:is a Windows installer (bootmgr, /sources/boot.wim)|refuse:is a Windows installer (bootmgr, /sources/boot.wim)
13-arch-exfat|arch exfat|serial:TARNWICK-ARCH-ROOT arch-style-exfat root=overlay medium=/dev/loop0|serial:TARNWICK-ARCH-ROOT arch-style-exfat root=overlay medium=/dev/loop0|serial:TARNWICK-ARCH-ROOT arch-style-exfat root=overlay medium=/dev/loop0
14-arch-no-exfat|arch none|serial:TARNWICK-ARCH-ROOT arch-style-none root=overlay medium=/dev/loop0|serial:TARNWICK-ARCH-ROOT arch-style-none root=overlay medium=/dev/loop0|serial:TARNWICK-ARCH-ROOT arch-style-none root=overlay medium=/dev/loop0"

kinds=()
while IFS='|' read -r kind how rest; do
  if [ ${#only[@]} -gt 0 ]; then
    keep=0
    for k in "${only[@]}"; do [ "$k" = "$kind" ] && keep=1; done
    [ $keep = 1 ] || continue
  fi
  kinds+=("$kind")
  set -- $how
  if [ "$1" = file ]; then
    cp "$2" "$work/$kind.iso" || { echo "missing $2"; exit 1; }
  elif [ "$1" = arch ]; then
    iso=$(bash "$src/tests/live/arch_live_iso.sh" "$2") && cp "$iso" "$work/$kind.iso" ||
      { echo "cannot make the Arch-style ISO ($2)"; exit 1; }
  elif [ "${3:-}" = signed ]; then
    KEY=$work/unknown.key CERT=$work/unknown.crt bash "$src/tests/common/make_test_iso.sh" "$work/$kind.iso" "$2" "$work/init" || exit 1
  else
    bash "$src/tests/common/make_test_iso.sh" "$work/$kind.iso" "$2" "$work/init" || exit 1
  fi
done <<<"$cases"

make_disk() { # IMAGE STYLE SECURE
  local part k
  disk_install "$pkg" "$1" 700M "$2" "$3" "$work/install.log" || return 1
  disk_mount_data "$1" "$work/mnt" part || return 1
  for k in "${kinds[@]}"; do cp "$work/$k.iso" "$work/mnt/$k.iso" || return 1; done
  disk_umount_data "$work/mnt" "$part"
}
make_disk "$work/mbr.img" mbr no-secure-boot || { echo "cannot install the MBR disk"; exit 1; }
make_disk "$work/gpt.img" gpt secure-boot || { echo "cannot install the GPT disk"; exit 1; }
MTOOLS_SKIP_CHECK=1 xz -dc "$pkg/tarnwick/tarnwick.disk.img.xz" >"$work/efi.img" &&
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/efi.img" ::/ENROLL_THIS_KEY_IN_MOKMANAGER.cer "$work/package.cer" &&
  python3 "$src/tests/package/ovmf_add_mok.py" /usr/share/OVMF/OVMF_VARS_4M.ms.fd "$work/vars.fd" "$work/package.cer" ||
  { echo "cannot prepare the secure-boot variables"; exit 1; }

# run_boot KIND INDEX MODE OUTCOME [BIOS_STEP]: one boot; its verdict goes to $out/KIND.MODE.result
run_boot() {
  local kind=$1 index=$2 mode=$3 outcome=$4 step=${5:-} disk firmware extra=() keys="" i expect
  case $mode in
    bios-mbr) disk=$work/mbr.img firmware=bios ;;
    bios-gpt) disk=$work/gpt.img firmware=bios ;;
    ovmf) disk=$work/mbr.img firmware=uefi ;;
    ovmf-secure) disk=$work/gpt.img firmware=uefi-secure extra=(--vars "$work/vars.fd") ;;
  esac
  for ((i = 0; i < index; i++)); do keys+='{down}'; done
  local then=()
  case $mode in bios-*) [ -n "$step" ] && then=(--wait "${step%%=*}" --keys "${step#*=}") ;; esac
  case $outcome in
    serial:*) expect=(--expect "${outcome#serial:}") ;;
    screen:*) expect=(--expect-screen "${outcome#screen:}") ;;
    refuse:*) expect=(--expect "Press any key to return to the menu.") ;;
  esac
  local start=$SECONDS verdict
  if python3 "$src/tests/package/qemu_boot.py" --disk "$disk" --snapshot --firmware "$firmware" \
       --accel "$accel" --log "$out/$kind.$mode.log" --timeout 300 "${extra[@]}" \
       --wait "/$last.iso  (" --keys "$keys\\r" "${then[@]}" "${expect[@]}" --final-screenshot "$out/$kind.$mode.png" \
       >"$out/$kind.$mode.out" 2>&1; then
    verdict=ok
    if [ "${outcome%%:*}" = refuse ] && ! python3 - "$out/$kind.$mode.log" "${outcome#refuse:}" <<'EOF'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], "rb").read().decode("utf-8", "replace"))
sys.exit(0 if re.sub(r"\s+", " ", sys.argv[2]) in re.sub(r"\s+", " ", text) else 1)
EOF
    then verdict=FAIL; fi
  else
    verdict=FAIL
  fi
  echo "$verdict ${outcome%%:*} $((SECONDS - start))s" >"$out/$kind.$mode.result"
  echo "$verdict $kind $mode (${outcome}) $((SECONDS - start)) s"
}

modes=(bios-mbr bios-gpt ovmf ovmf-secure)
# the menu is drawn when its last ISO is (the serial port shows the entries one by one), or the
# eleventh: the serial port shows no more of a BIOS menu before one scrolls to them
last=${kinds[$(( ${#kinds[@]} < 11 ? ${#kinds[@]} - 1 : 10 ))]}
index=0
running=0
while IFS='|' read -r kind how o_bios o_ovmf o_secure o_step; do
  keep=0
  for k in "${kinds[@]}"; do [ "$k" = "$kind" ] && keep=1; done
  [ $keep = 1 ] || continue
  for mode in "${modes[@]}"; do
    case $mode in bios-*) o=$o_bios ;; ovmf) o=$o_ovmf ;; ovmf-secure) o=$o_secure ;; esac
    while [ "$running" -ge "$jobs" ]; do wait -n; running=$((running - 1)); done
    run_boot "$kind" "$index" "$mode" "$o" "$o_step" &
    running=$((running + 1))
  done
  index=$((index + 1))
done <<<"$cases"
wait

echo
printf '%-26s %-14s %-14s %-14s %-14s\n' "ISO kind" "SeaBIOS MBR" "SeaBIOS GPT" "OVMF" "OVMF secure"
fails=0
for kind in "${kinds[@]}"; do
  row=()
  for mode in "${modes[@]}"; do
    r=$(cat "$out/$kind.$mode.result" 2>/dev/null || echo "FAIL none")
    set -- $r
    [ "$1" = ok ] || fails=$((fails + 1))
    case "$1 $2" in
      "ok refuse") row+=("refused ok") ;;
      "ok "*) row+=("boots") ;;
      *) row+=("FAIL($2)") ;;
    esac
  done
  printf '%-26s %-14s %-14s %-14s %-14s\n' "$kind" "${row[@]}"
done
echo "$fails failure(s); logs and last screens in $out"
[ "$fails" = 0 ]
