#!/usr/bin/env python3
"""Adds a certificate to a copy of an OVMF variable store as shim's MokList.

With Debian's OVMF variables holding Microsoft's keys (OVMF_VARS_4M.ms.fd), the signed shim
starts under enforced secure boot; shim then trusts the boot loaders signed with a key whose
certificate is in MokList, as if the user had enrolled it with MokManager.

  ovmf_add_mok.py IN_VARS OUT_VARS CERT.der

The store is an EFI firmware volume holding an authenticated variable store; the new variable is
appended behind the last one. Any existing MokList is refused rather than guessed at.
"""
import struct
import sys
import uuid

AUTH_VARIABLE_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
SHIM_LOCK = uuid.UUID("605dab50-e046-4300-abb6-3dd810dd8b23")
CERT_X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
OWNER = uuid.UUID("7461726e-7769-636b-0000-000000000001")
VAR_START_ID = 0x55AA
VAR_ADDED = 0x3F
VAR_HEADER = struct.Struct("<HBBIQ16sIII16s")   # authenticated variable header, 60 bytes
ATTR_NV_BS = 0x3


def fail(msg):
    print("ovmf_add_mok: " + msg, file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 4:
        fail("usage: ovmf_add_mok.py IN_VARS OUT_VARS CERT.der")
    store = bytearray(open(sys.argv[1], "rb").read())
    cert = open(sys.argv[3], "rb").read()
    if len(store) < 0x100 or store[40:44] != b"_FVH":
        fail("%s is no firmware volume" % sys.argv[1])
    fv_header_len = struct.unpack_from("<H", store, 48)[0]
    vs = fv_header_len
    if uuid.UUID(bytes_le=bytes(store[vs:vs + 16])) != AUTH_VARIABLE_STORE:
        fail("no authenticated variable store behind the volume header")
    vs_size = struct.unpack_from("<I", store, vs + 16)[0]
    vs_end = vs + vs_size
    if vs_end > len(store):
        fail("variable store claims more bytes than the file holds")

    pos = vs + 28
    while pos + VAR_HEADER.size <= vs_end:
        start_id, state, _, _, _, _, _, name_size, data_size, guid = VAR_HEADER.unpack_from(store, pos)
        if start_id != VAR_START_ID:
            break
        name_at = pos + VAR_HEADER.size
        if name_at + name_size + data_size > vs_end:
            fail("damaged variable at offset %d" % pos)
        name = bytes(store[name_at:name_at + name_size]).decode("utf-16-le").rstrip("\0")
        if state == VAR_ADDED and name == "MokList" and uuid.UUID(bytes_le=guid) == SHIM_LOCK:
            fail("the store already holds a MokList")
        pos = (name_at + name_size + data_size + 3) & ~3

    name = "MokList\0".encode("utf-16-le")
    sig_size = 16 + len(cert)
    data = CERT_X509.bytes_le + struct.pack("<III", 28 + sig_size, 0, sig_size) + OWNER.bytes_le + cert
    header = VAR_HEADER.pack(VAR_START_ID, VAR_ADDED, 0, ATTR_NV_BS, 0, bytes(16), 0,
                             len(name), len(data), SHIM_LOCK.bytes_le)
    record = header + name + data
    if pos + len(record) > vs_end or any(b != 0xFF for b in store[pos:pos + len(record)]):
        fail("no free room in the variable store")
    store[pos:pos + len(record)] = record
    open(sys.argv[2], "wb").write(store)


if __name__ == "__main__":
    main()
