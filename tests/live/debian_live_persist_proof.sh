#!/usr/bin/env bash
# Opt-in proof (not in CI: about 20 minutes under TCG): a real Debian 12 live system (live-boot and
# dracut, made by debian_live_iso.sh and cached outside the repository) keeps its changes across a
# power-off in the persistence file that tarnwick-install persist made beside its ISO on the data
# partition. Each case boots the menu's "live, with persistence" entry, logs in (root, live),
# writes a file and powers off; a second boot of the same disk by the same entry reads the file
# back. Under SeaBIOS with an MBR disk and under OVMF with a GPT disk (secure boot enforced for
# dracut), each with exFAT; and dracut under SeaBIOS from NTFS.
#
# Usage: debian_live_persist_proof.sh PACKAGE_DIR SOURCE_DIR
#   CASES selects cases by name; LIVE_TIMEOUT bounds each boot (default 900 s); LIVE_JOBS cases run
#   at once (default 2); KEEP_WORK keeps the work folder.
set -u
pkg=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
. "$src/tests/live/live_disk_lib.sh"
LIVE_JOBS=${LIVE_JOBS:-2}
live_disk_setup || exit 77
timeout=${LIVE_TIMEOUT:-900}

iso_path="/Live ISOs/debian-live.iso"
# name:kind:style:secure:fs:firmware
cases="live-boot-bios-mbr:live-boot:mbr:no-secure-boot:exfat:bios
live-boot-uefi-gpt:live-boot:gpt:no-secure-boot:exfat:uefi
dracut-bios-mbr:dracut:mbr:no-secure-boot:exfat:bios
dracut-uefi-secure-gpt:dracut:gpt:secure-boot:exfat:uefi-secure
dracut-bios-mbr-ntfs:dracut:mbr:no-secure-boot:ntfs:bios"
selected() { [ -z "${CASES:-}" ] || [[ " $CASES " == *" $1 "* ]]; }

while IFS=: read -r name kind style secure fs firmware; do
  selected "$name" || continue
  iso=/var/cache/tarnwick-tests/debian12-$kind.iso
  [ -s "$iso" ] || iso=$(bash "$src/tests/live/debian_live_iso.sh" "$kind" "$iso") || { echo "no $kind ISO"; exit 1; }
  img=$work/$name.img
  live_disk_install "$img" 1200M "$style" "$secure" "$fs" || { echo "FAIL install $name"; exit 1; }
  if [ "$fs" = ntfs ]; then live_disk_mount_ntfs "$img" || exit 1; else live_disk_mount "$img" || exit 1; fi
  live_copy_whole "$iso" "$work/mnt$iso_path" || { echo "FAIL copying onto $name"; exit 1; }
  live_disk_unmount
  loop_attach dev "$img" || exit 1
  (cd "$pkg" && ./tarnwick-install persist --device "$dev" "$iso_path" 256M) >"$work/$name.persist.out" 2>&1 ||
    { cat "$work/$name.persist.out"; loop_detach "$dev"; echo "FAIL persist $name"; exit 1; }
  loop_detach "$dev"
  tail -n 1 "$work/$name.persist.out"
done <<<"$cases"
live_secure_vars || exit 1

# persist_boot NAME LOG FIRMWARE EXPECT COMMAND: one boot of NAME's disk by the menu's second
# entry ("live, with persistence"), logged in as root, COMMAND typed, EXPECT awaited.
persist_boot() {
  local name=$1 log=$2 firmware=$3 expect=$4 command=$5 extra=()
  [ "$firmware" = uefi-secure ] && extra=(--vars "$work/vars.fd")
  python3 "$src/tests/package/qemu_boot.py" --disk "$work/$name.img" --firmware "$firmware" \
    --accel "$accel" --log "$work/$log.log" --timeout "$timeout" "${extra[@]}" \
    --wait "Power off" --keys '{down}\r' --wait "login:" --keys 'root\r' --wait "Password:" --keys 'live\r' \
    --wait "root@tarnwick-live" --keys "$command"'\r' --expect "$expect" >"$work/$log.out" 2>&1
}

while IFS=: read -r name kind style secure fs firmware; do
  selected "$name" || continue
  while [ "$(jobs -rp | wc -l)" -ge "$LIVE_JOBS" ]; do wait -n; done
  (
    start=$SECONDS
    if persist_boot "$name" "$name-1" "$firmware" "reboot: Power down" \
         'echo tarnwick-kept-$((6*7)) >/root/kept.txt; sync; poweroff' &&
       persist_boot "$name" "$name-2" "$firmware" "tarnwick-kept-42" 'cat /root/kept.txt; poweroff'; then
      echo "ok $((SECONDS - start))" >"$work/$name.result"
    else
      echo "failed $((SECONDS - start))" >"$work/$name.result"
    fi
  ) &
  live_pids+=($!)
  live_names+=("$name")
done <<<"$cases"
wait
live_pids=()
for name in "${live_names[@]}"; do
  read -r result secs <"$work/$name.result" 2>/dev/null || result=missing
  if [ "$result" = ok ]; then
    echo "ok   $name ($secs s: written, powered off, read back)"
  else
    live_fail "$name ($secs s)"
    for b in 1 2; do [ -f "$work/$name-$b.out" ] && sed 's/^/    /' "$work/$name-$b.out"; done
    for b in 1 2; do [ -f "$work/$name-$b.log" ] && live_log_tail "$name-$b"; done
  fi
  live_log_has "$name-1" "read-write, for the system's changes" || live_fail "$name: the add-on did not map the file"
done
echo "$failures failure(s)"
[ "$failures" = 0 ]
