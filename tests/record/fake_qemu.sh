#!/usr/bin/env bash
# Stands in for qemu-system-x86_64 in the recorder's tests, so the recording loop runs under the
# sanitizers without booting anything. It answers --version and "-L help" like QEMU, and otherwise
# plays the guest that FAKE_QEMU_MODE names on the serial console socket (descriptor 3) and on its
# standard error (trace lines of the log trace backend), and QEMU's side of QMP on descriptor 4
# (greeting, capabilities, the mode's events, screendump answered with a PNG signature in the
# file named). It writes its process id to FAKE_QEMU_PID_FILE when that is set.
# Mode "menu" plays a GRUB menu on a serial terminal: the titles of FAKE_QEMU_MENU (separated by
# "|"), one per screen row from row 5, the highlight moved by the arrow keys typed on the console;
# Enter boots the entry, which says its place and title and shows a login prompt.
case "${1:-}" in
  --version) echo "QEMU emulator version 7.2.99 (tarnwick test double)"; exit 0 ;;
  -L) echo "${FAKE_QEMU_BIOS_DIR:-/nonexistent}"; exit 0 ;;
esac
[ -n "${FAKE_QEMU_PID_FILE:-}" ] && echo $$ > "$FAKE_QEMU_PID_FILE"
trace() { echo "$$@$(date +%s.%6N):$*" >&2; }
boot_lines() {
  printf '[    0.000000] Linux version 6.1.0-test\r\n' >&3
  trace serial_write write addr 0x00 val 0x4c
  trace ide_sector_read sector=0 nsectors=1
  printf '[    0.500000] pci 0000:00:01.0: [8086:7000] type 00 class 0x060100\r\n' >&3
  trace cd_read_sector lba 16
}
qmp_greet() {
  printf '{"QMP": {"version": {"qemu": {"micro": 99, "minor": 2, "major": 7}, "package": ""}, "capabilities": ["oob"]}}\r\n' >&4
  IFS= read -r line <&4
  case $line in *qmp_capabilities*) printf '{"return": {}, "id": "capabilities"}\r\n' >&4 ;; esac
}
qmp_event() {
  printf '{"timestamp": {"seconds": 1766300000, "microseconds": 5}, "event": "%s", "data": %s}\r\n' "$1" "$2" >&4
}
qmp_answer() {
  while IFS= read -r line <&4; do
    case $line in
      *screendump*)
        file=$(printf '%s' "$line" | sed -n 's/.*"filename": "\([^"]*\)".*/\1/p')
        id=$(printf '%s' "$line" | sed -n 's/.*"id": "\([^"]*\)".*/\1/p')
        printf '\211PNG\r\n\032\n' > "$file"
        printf '{"return": {}, "id": "%s"}\r\n' "$id" >&4 ;;
    esac
  done
}
menu() {
  IFS='|' read -r -a titles <<< "$FAKE_QEMU_MENU"
  at=0
  highlight() { printf '\033[m\033[7m\033[%d;3H*%s\033[m' $((5 + at)) "${titles[$at]}" >&3; }
  highlight
  while IFS= read -r -n 1 -d '' key <&3; do
    case $key in
      $'\r') printf '\r\nBooting `%s'"'"' (entry %d)\r\n' "${titles[$at]}" $((at + 1)) >&3
             boot_lines; printf 'Welcome\r\ntest login: ' >&3; exec sleep 60 ;;
      $'\033') IFS= read -r -n 2 -d '' rest <&3
              case $rest in
                '[B') if [ $((at + 1)) -lt ${#titles[@]} ]; then at=$((at + 1)); highlight; fi ;;
                '[A') if [ $at -gt 0 ]; then at=$((at - 1)); highlight; fi ;;
              esac ;;
    esac
  done
  exec sleep 60
}
case "${FAKE_QEMU_MODE:-}" in
  menu)      menu ;;
  pvpanic)   boot_lines; qmp_greet; qmp_event GUEST_PANICKED '{"action": "pause", "info": {"type": "hyper-v"}}'
             qmp_answer & exec sleep 60 ;;
  qmp-poweroff) boot_lines; qmp_greet; qmp_event SHUTDOWN '{"guest": true, "reason": "guest-shutdown"}'; exit 0 ;;
  qmp-reset) boot_lines; qmp_greet; qmp_event SHUTDOWN '{"guest": true, "reason": "guest-reset"}'; exit 0 ;;
  qmp-garbage) printf 'QMP? {"not": json\r\n' >&4; boot_lines; printf 'Welcome\r\ntest login: ' >&3; exec sleep 60 ;;
  login)     boot_lines; printf 'Welcome\r\ntest login: ' >&3; exec sleep 60 ;;
  # A busybox initramfs whose /init starts a shell on the console, and a system with a prompt of
  # its own (which is no shell prompt by the analyzer's rules).
  shell)     boot_lines; printf '[    0.900000] Run /init as init process\r\n/bin/sh: can'"'"'t access tty; job control turned off\r\n/ # ' >&3
             exec sleep 60 ;;
  own-prompt) boot_lines; printf '[    0.900000] Run /init as init process\r\nappliance ready> ' >&3; exec sleep 60 ;;
  panic)     boot_lines; printf '[    1.000000] Kernel panic - not syncing: Attempted to kill init!\r\n' >&3; exec sleep 60 ;;
  poweroff)  boot_lines; printf '[    1.000000] reboot: Power down\r\n' >&3; exit 0 ;;
  fail)      echo "qemu-system-x86_64: -drive file=x: Could not open 'x': Permission denied" >&2; exit 1 ;;
  hang)      boot_lines; exec sleep 60 ;;
  flood)     boot_lines
             awk -v p=$$ 'BEGIN { for (i = 1; i <= 20000; i++) printf "%d@100.%06d:serial_write write addr 0x00 val %d\n", p, i, i }' >&2
             printf 'test login: ' >&3; exec sleep 60 ;;
  *)         echo "fake qemu: unknown FAKE_QEMU_MODE '${FAKE_QEMU_MODE:-}'" >&2; exit 3 ;;
esac
