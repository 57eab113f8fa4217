#!/usr/bin/env bash
# Builds the live add-on's initramfs archive, which the menu loads behind a live ISO's own initrd:
#   /tarnwick/init   tarnwick-live-init (static), started by rdinit=/tarnwick/init
#   /dev/console     so that the kernel can give the first process a console in any case
# The archive is an uncompressed cpio ("newc"); the kernel unpacks it over the ISO's initramfs.
# Usage: build.sh LIVE_INIT_BINARY OUT_ARCHIVE
set -eu
init=$1
out=$2
[ -x "$init" ] || { echo "live/build.sh: $init is not built (target tarnwick-live-init)" >&2; exit 1; }
# It runs inside another system's initramfs, where none of our libraries are.
if readelf -l "$init" | grep -q 'Requesting program interpreter'; then
  echo "live/build.sh: $init is not statically linked" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
strip -o "$work/init" "$init"
python3 - "$work/init" "$out" <<'PY'
import os, sys
init = open(sys.argv[1], "rb").read()
entries = [  # name, mode, contents, device (major, minor)
    ("tarnwick", 0o040755, b"", (0, 0)),
    ("tarnwick/init", 0o100755, init, (0, 0)),
    ("dev", 0o040755, b"", (0, 0)),
    ("dev/console", 0o020600, b"", (5, 1)),
]
out = bytearray()
def put(ino, name, mode, data, rdev):
    global out
    name_b = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1 if mode & 0o170000 != 0o040000 else 2, 0, len(data), 0, 0,
              rdev[0], rdev[1], len(name_b), 0]
    out += b"070701" + b"".join(b"%08X" % f for f in fields) + name_b
    out += b"\0" * (-len(out) % 4) + data
    out += b"\0" * (-len(out) % 4)
for i, (name, mode, data, rdev) in enumerate(entries, start=1):
    put(i, name, mode, data, rdev)
put(0, "TRAILER!!!", 0, b"", (0, 0))
out += b"\0" * (-len(out) % 512)
tmp = sys.argv[2] + ".tmp"
open(tmp, "wb").write(out)
os.replace(tmp, sys.argv[2])
PY
echo "live add-on archive: $out ($(stat -c %s "$out") bytes)"
