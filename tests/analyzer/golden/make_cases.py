#!/usr/bin/env python3
"""Writes the log directories on which boot-analyzer's output is compared byte for byte.

Usage: make_cases.py OUT_DIR [SEED]

The cases are the same on every machine: they come from a fixed seed and use only getrandbits, whose
sequence Python keeps stable. Each case is a directory OUT_DIR/NNNN holding some of serial.log,
trace.bin, env.txt and qemu.cmdline: the committed recorded boot and mutations of it, console logs
built from the classifier's keywords and time stamp forms, simple-trace files with mapping records,
odd lengths and record types, env.txt and qemu.cmdline files with long lines and control bytes, and
a few large ones (lines past the reader's 1 MiB buffer, a trace past the 1,000,000 stored events).
"""
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, '..', 'fixtures', 'serial_boot.log')

WORDS = [
    b'Kernel panic', b'kernel panic', b'Kernel Panic', b'not syncing.', b'BUG:', b'Oops:', b'Call Trace',
    b'ACPI:', b'ACPI Error:', b'acpi', b'[drm:', b'drm:', b'DRM:', b'scheduling while atomic',
    b'warning:', b"can't find", b'not found.', b'unknown symbol', b'BdsDxe', b'OVMF', b'UEFI', b'SEC:',
    b'PEI:', b'DXE:', b'grub', b'GRUB', b'GNU GRUB', b'systemd-boot', b'Linux version', b'Booting Linux',
    b'login:', b'Login', b'Welcome', b'boot finished', b'Boot complete', b'System finished',
    b'Reached target', b'systemd', b'Starting', b'Mounted', b'Started', b'[drm]', b'usb', b'USB', b'pci',
    b'PCI', b'ahci', b'AHCI', b'SCSI', b'scsi', b'ata', b'ATA', b'virtio', b'VIRTIO', b'input:', b'eth',
    b'ACPI', b'[DRM]', b'drm_kms_helper', b'fb:', b'i915', b'amdgpu', b'radeon', b'nouveau', b'nvidia',
    b'virtio_gpu', b'virtio-gpu', b'cirrus', b'vmwgfx', b'mgag200', b'simpledrm', b'ast', b'panfrost',
    b'last', b'panic', b'Panic', b'data', b'method',
]
STAMPS = [
    b'[    0.000000]', b'[    2.345678]', b'[ 12.5 ]', b'[1e3]', b'[1E-2]', b'[0x1p4]', b'[0x10]', b'[inf]',
    b'[-1.5]', b'[+2]', b'[nan]', b'[nan(abc)]', b'[\t3.25]', b'[\x0b1]', b'[.5]', b'[5.]', b'[.]', b'[ ]',
    b'[]', b'[', b']', b'[12345678901234567890.5]', b'[0.00000000000000000000000001]', b'[1.2.3]',
    b'[1e]', b'[1e+]', b'[9007199254740993]', b'[123456.7890123456789012345]', b'[infinity]', b'[INF]',
    b'[1e400]', b'[00000000000000000000000000000007.25]', b'[3.0000000000000000000000001]',
]
RESOLUTIONS = [b'1024x768', b'800X600', b'12345x678', b'640x4800', b'1280x800', b'99x999', b'1920x10800',
               b'0x1234', b'1024x768x600', b'x1024', b'3840x2160', b'1024xx768']


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def below(self, n):
        return self.r.getrandbits(32) % n

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def raw(self, n):
        return bytes(self.r.getrandbits(8) for _ in range(n))

    def console(self):
        out = []
        for _ in range(self.below(80)):
            k = self.below(100)
            if k < 45:
                out.append(self.pick(WORDS))
            elif k < 60:
                out.append(self.pick(STAMPS))
            elif k < 65:
                out.append(self.pick(RESOLUTIONS))
            elif k < 80:
                out.append(self.pick([b'\n', b'\n', b'\r\n', b'\r', b' ', b'\n\n']))
            elif k < 83:
                out.append(b'\0')
            elif k < 90:
                out.append(str(self.below(100000)).encode())
            else:
                out.append(self.raw(self.below(10)))
        return b''.join(out)

    def mutate(self, data, edits=None):
        data = bytearray(data)
        for _ in range(edits or 1 + self.below(6)):
            if not data:
                break
            at = self.below(len(data))
            k = self.below(5)
            if k == 0:
                data[at] = self.r.getrandbits(8)
            elif k == 1:
                data[at:at] = self.pick([b'\n', b'\0', b'\r', b'[', b']', b'x', b'Kernel panic', b'1024x768'])
            elif k == 2:
                del data[at:at + 1 + self.below(16)]
            elif k == 3:
                data[at:at] = self.raw(1 + self.below(16))
            else:
                del data[at:]
        return bytes(data)

    def trace(self):
        b = bytearray(struct.pack('<QQQ', 0xFFFFFFFFFFFFFFFF, 0xF2B177CB0AA429B4, self.pick([4, 3, 5, 0])))
        names = [b'serial_write', b'virtio_blk_handle_write', b'blk_co_pwritev', b'ide_sector_write',
                 b'blk_co_preadv', b'my"event', b'x' * 70, b'', b'cd_read_sector', b'\x01\xff']
        for _ in range(self.below(30)):
            k = self.below(10)
            if k < 3:
                name = self.pick(names) if self.below(2) else self.raw(self.below(80))
                length = len(name) if self.below(5) else self.pick([0, 63, 64, 4096, 4097, 0xFFFFFFFF])
                b += struct.pack('<QQI', 0, self.pick([0, 1, 2, 5, 15, 40, 255, 256, 300]), length) + name
            elif k < 9:
                args = self.raw(self.pick([0, 0, 4, 8, 16, 30]))
                length = 24 + len(args) if self.below(6) else self.pick([0, 23, 24, 25, 100, 0xFFFFFFFF])
                ts = self.pick([0, 5, 7, 1000, 1 << 40, self.r.getrandbits(64)]) if self.below(3) == 0 \
                    else self.r.getrandbits(20) * 1000
                b += struct.pack('<QQQII', 1, self.pick([0, 1, 2, 3, 5, 7, 14, 15, 40, 255, 256, 300,
                                                          1 << 63]), ts, length, self.r.getrandbits(32)) + args
            else:
                b += struct.pack('<Q', self.pick([7, 2, 1 << 40]))
        return bytes(b)

    def env(self):
        lines = []
        for _ in range(self.below(90)):
            k = self.below(6)
            if k == 0:
                lines.append(self.raw(self.below(40)))
            elif k == 1:
                lines.append(b'K' * self.below(300) + b':' + b' \t' * self.below(3) + b'V' * self.below(900))
            else:
                lines.append(self.pick([b'HOST_CPU', b'KVM ', b'', b'QEMU', b'a\tb']) + b':' +
                             self.pick([b'   Intel', b' yes', b'', b'\t\x01"q"\\', b' caf\xc3\xa9', b'\xb0\xb1\r']))
        return b'\n'.join(lines) + self.pick([b'', b'\n', b'\r\n'])

    def cmdline(self):
        k = self.below(4)
        if k == 0:
            return b''
        if k == 1:
            return b'qemu-system-x86_64 -m 2048 -drive "file=C:\\iso"\r\n\r\nsecond\n'
        if k == 2:
            return b'q' * self.below(5000) + b'\n'
        return self.raw(self.below(200))


def write(case_dir, name, data):
    with open(os.path.join(case_dir, name), 'wb') as f:
        f.write(data)


def long_line_log(g):
    # Lines longer than the 1 MiB buffer with keywords, time stamps and resolutions placed around
    # its multiples, where the reader cuts such a line into pieces.
    out = bytearray()
    for _ in range(1 + g.below(3)):
        size = (1 << 20) * (1 + g.below(3)) + g.below(64) - 32
        line = bytearray(g.pick([b'a', b'7', b' ', b'0'])) * size
        for _ in range(g.below(6)):
            word = g.pick(WORDS + RESOLUTIONS + STAMPS)
            at = g.pick([0, 1, 100, (1 << 20) - 40 + g.below(50), (2 << 20) - 20 + g.below(30),
                         size - len(word), g.below(size)])
            at = max(0, min(at, size - len(word)))
            line[at:at + len(word)] = word
        if g.below(4) == 0:
            line[g.below(size)] = 0
        out += line + g.pick([b'\n', b'\r\n', b''])
        out += g.console()
    return bytes(out)


def big_trace():
    b = bytearray(struct.pack('<QQQ', 0xFFFFFFFFFFFFFFFF, 0xF2B177CB0AA429B4, 4))
    b += struct.pack('<QQI', 0, 2, 23) + b'virtio_blk_handle_write'
    rec = struct.Struct('<QQQII')
    chunk = []
    for i in range(1000010):
        if i == 999999:
            chunk.append(struct.pack('<QQI', 0, 40, 5) + b'late!')
        if i == 1000003:
            chunk.append(struct.pack('<Q', 7))   # past the store limit: read as an event
            chunk.append(struct.pack('<QQII', 9, 5, 24 + 40, 1) + b'\x00' * 40)
            continue
        eid = (1, 2, 5, 40, 300)[i % 5]
        args = b'\x01' * (i % 3 * 4)
        ts = 1000 + (i * 7919) % 100000000 if i < 1000000 else 200000000 + i * 3 % 7
        chunk.append(rec.pack(1, eid, ts, 24 + len(args), 77) + args)
    b += b''.join(chunk)
    b += struct.pack('<QQ', 1, 5)   # cut inside the last record
    return bytes(b)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    g = Gen(int(sys.argv[2]) if len(sys.argv) > 2 else 20261221)
    fixture = open(FIXTURE, 'rb').read()
    cases = []
    cases.append({'serial.log': fixture})
    cases.append({'serial.log': fixture, 'env.txt': b'HOST_CPU:   Intel\nKVM : yes\nno colon\n',
                  'qemu.cmdline': b'qemu-system-x86_64 -m 1024\n'})
    for _ in range(300):
        cases.append({'serial.log': g.mutate(fixture, 1 + g.below(40))})
    for _ in range(900):
        log = g.console()
        cases.append({'serial.log': g.mutate(log) if g.below(2) else log})
    for _ in range(900):
        t = g.trace()
        cases.append({'trace.bin': g.mutate(t) if g.below(2) else t})
    for _ in range(300):
        case = {}
        if g.below(3):
            case['serial.log'] = g.console()
        if g.below(2):
            case['trace.bin'] = g.trace()
        if g.below(2):
            case['env.txt'] = g.env()
        if g.below(2):
            case['qemu.cmdline'] = g.cmdline()
        cases.append(case)
    for _ in range(12):
        cases.append({'serial.log': long_line_log(g)})
    cases.append({'trace.bin': big_trace()})
    for n, case in enumerate(cases):
        d = os.path.join(out, '%04d' % n)
        os.makedirs(d, exist_ok=True)
        for name, data in case.items():
            write(d, name, data)
    print(len(cases))


if __name__ == '__main__':
    main()
