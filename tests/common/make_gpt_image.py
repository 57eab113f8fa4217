#!/usr/bin/env python3
"""Writes a GPT into a new disk image file, in shapes the partitioning tools do not make: any
logical sector size, entry size and entry count (UEFI allows entries of any multiple of 128 bytes).

usage: make_gpt_image.py FILE SIZE_BYTES SECTOR_BYTES ENTRY_BYTES ENTRY_COUNT [FIRST:LAST:NAME ...]

Partitions are basic-data partitions from sector FIRST to LAST (in SECTOR_BYTES sectors), in
entries 1, 2, ... in the order given. The backup entries lie right in front of the backup header
in the last sector. Both copies are sealed with their CRCs; sfdisk --verify reads such a table.
"""
import struct
import sys
import uuid
import zlib

BASIC_DATA = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7").bytes_le


def main(argv):
    if len(argv) < 6:
        sys.stderr.write(__doc__)
        return 2
    path = argv[1]
    size, ss, esize, count = (int(a) for a in argv[2:6])
    if esize < 128 or esize % 128 or count < 1 or ss < 512 or size % ss:
        sys.stderr.write("make_gpt_image.py: bad geometry\n")
        return 2
    sectors = size // ss
    array_bytes = esize * count
    array_sectors = (array_bytes + ss - 1) // ss
    first_usable = 2 + array_sectors
    last_usable = sectors - 2 - array_sectors

    entries = b""
    for n, part in enumerate(argv[6:]):
        first, last, name = part.split(":", 2)
        guid = uuid.uuid5(uuid.NAMESPACE_OID, "%s/%d" % (path, n)).bytes_le
        entry = BASIC_DATA + guid + struct.pack("<QQQ", int(first), int(last), 0)
        entry += name.encode("utf-16-le")[:72].ljust(72, b"\0")
        entries += entry.ljust(esize, b"\0")
    if len(entries) > array_bytes:
        sys.stderr.write("make_gpt_image.py: more partitions than entries\n")
        return 2
    entries = entries.ljust(array_bytes, b"\0")
    entries_crc = zlib.crc32(entries)
    disk_guid = uuid.uuid5(uuid.NAMESPACE_OID, path).bytes_le

    def header(own, other, array_lba):
        h = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, own, other, first_usable,
                        last_usable, disk_guid, array_lba, count, esize, entries_crc)
        h = h[:16] + struct.pack("<I", zlib.crc32(h)) + h[20:]
        return h.ljust(ss, b"\0")

    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1,
                               min(sectors - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    backup_array = sectors - 1 - array_sectors
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(0)
        f.write(bytes(mbr))
        f.seek(ss)
        f.write(header(1, sectors - 1, 2))
        f.seek(2 * ss)
        f.write(entries)
        f.seek(backup_array * ss)
        f.write(entries)
        f.seek((sectors - 1) * ss)
        f.write(header(sectors - 1, 1, backup_array))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
