#!/usr/bin/env bash
# boot-analyzer serial and analyze beside `grep -F -c -f` of the classifier's own keywords, on
# the same files in one run (grep writes to a file: GNU grep stops at the first match when its
# output is /dev/null):
#   - a 1.1 GiB serial log, the recorded real boot repeated,
#   - a 256 MiB serial log of short lines (a kernel line, then twenty of "ok"),
#   - a 128 MiB serial log of very short lines (0 to 8 random characters).
# Targets: serial at most 0.9 times grep on the real boot, at most 1.2 times on very short lines;
# analyze (serial plus the boot timeline and the report files) at most about 1.1 times serial on
# the real boot, and at most 1.2 times grep on very short lines (bench/analyzer_short_lines_bench.sh).
# Usage: bash bench/analyzer_serial_bench.sh     (BUILD_DIR=build, OLD_ANALYZER=, RUNS=5)
source "$(dirname "$0")/analyzer_bench_lib.sh"
runs=${RUNS:-5}
need_space 2

cat > "$work/keywords" <<'KEYS'
kernel panic
Kernel panic
Kernel Panic
not syncing.
BUG:
Oops:
Call Trace
ACPI:
ACPI Error:
acpi
[drm:
drm:
DRM:
scheduling while atomic
warning:
can't find
not found.
unknown symbol
BdsDxe
OVMF
UEFI
SEC:
PEI:
DXE:
grub
GRUB
GNU GRUB
systemd-boot
Linux version
Booting Linux
login:
Login
Welcome
boot finished
Boot complete
System finished
Reached target
systemd
Starting
Mounted
Started
[drm]
usb
USB
pci
PCI
ahci
AHCI
SCSI
scsi
ata
ATA
virtio
VIRTIO
input:
eth
ACPI
KEYS

python3 - "$work/serial_1g.log" tests/analyzer/fixtures/serial_boot.log <<'PY'
import sys
boot = open(sys.argv[2], 'rb').read()
size = 1100 << 20
block = boot * ((4 << 20) // len(boot) + 1)
with open(sys.argv[1], 'wb') as f:
    written = 0
    while written < size:
        part = block[:size - written]
        f.write(part)
        written += len(part)
PY
mkdir "$work/dir"
ln "$work/serial_1g.log" "$work/dir/serial.log"
peers=("grep -F -c -f $work/keywords $work/serial_1g.log > $work/grep.out"
       "$bin serial $work/serial_1g.log"
       "$bin analyze $work/dir")
[ -z "$old" ] || peers+=("$old serial $work/serial_1g.log" "$old analyze $work/dir")
compare "$runs" "$work/serial_1g.log" "serial log of 1.1 GiB" "${peers[@]}"
rm -rf "$work/serial_1g.log" "$work/dir"

python3 -c "
import sys
line = b'[    1.000000] usb 1-1: x\n' + b'ok\n' * 20
with open(sys.argv[1], 'wb') as f:
    block = line * ((1 << 20) // len(line))
    left = 256 << 20
    while left > 0:
        f.write(block[:left]); left -= min(left, len(block))
" "$work/short.log"
mkdir "$work/dir"
ln "$work/short.log" "$work/dir/serial.log"
peers=("grep -F -c -f $work/keywords $work/short.log > $work/grep.out"
       "$bin serial $work/short.log"
       "$bin analyze $work/dir")
[ -z "$old" ] || peers+=("$old serial $work/short.log" "$old analyze $work/dir")
compare "$runs" "$work/short.log" "serial log of 256 MiB in short lines" "${peers[@]}"
rm -rf "$work/short.log" "$work/dir"

make_tiny_log "$work/tiny.log"
mkdir "$work/dir"
ln "$work/tiny.log" "$work/dir/serial.log"
peers=("grep -F -c -f $work/keywords $work/tiny.log > $work/grep.out"
       "$bin serial $work/tiny.log"
       "$bin analyze $work/dir")
[ -z "$old" ] || peers+=("$old serial $work/tiny.log" "$old analyze $work/dir")
compare "$runs" "$work/tiny.log" "serial log of 128 MiB in lines of 0 to 8 characters" "${peers[@]}"
