#!/usr/bin/env python3
"""Boots a disk image in QEMU and talks to its first serial port.

The serial port goes to a socket that this script reads (everything is also written to the log
file) and writes key presses to, so a boot menu can be driven as a user would drive it. Every
boot is bounded by its own time-out; QEMU is always stopped at the end.

  qemu_boot.py --disk IMG --firmware bios|uefi|uefi-secure|uefi-ia32 --log SERIAL_LOG [--accel kvm|tcg]
               [--wait TEXT --keys KEYS]... --expect TEXT [--timeout SECONDS]
               [--screenshot PNG_AFTER_FIRST_WAIT] [--end-screenshot PNG_AFTER_EXPECT]

--wait/--keys come in pairs: when TEXT has appeared on the serial port, KEYS are sent (the
escapes \\n, \\r, \\e and {down} {up} are understood). The boot passes when --expect's text
appears; exit status 0 then, 1 on time-out or when QEMU ends first, 2 on bad arguments.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_CODE_SECURE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# 32-bit UEFI; its variables hold no keys, so secure boot stays off
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"

# Screens a boot never leaves by itself: the firmware found nothing to boot, or GRUB found no
# configuration.
DEAD_ENDS = ["Shell> ", "grub rescue> ", "No bootable device", "Boot failed: not a bootable disk"]
KEYS = {"{down}": "\x1b[B", "{up}": "\x1b[A"}
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def decode_keys(text):
    text = text.replace("\\n", "\n").replace("\\r", "\r").replace("\\e", "\x1b")
    for name, seq in KEYS.items():
        text = text.replace(name, seq)
    return text


def plain(data):
    """The serial output as text without terminal control sequences."""
    return ANSI.sub("", data.decode("utf-8", "replace"))


def connect(path, deadline):
    while time.time() < deadline:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            time.sleep(0.05)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--disk", required=True)
    ap.add_argument("--firmware", choices=["bios", "uefi", "uefi-secure", "uefi-ia32"], required=True)
    ap.add_argument("--vars", help="UEFI variable store to start from (copied)")
    ap.add_argument("--log", required=True)
    ap.add_argument("--accel", default="tcg", choices=["kvm", "tcg"])
    ap.add_argument("--wait", action="append", default=[])
    ap.add_argument("--keys", action="append", default=[])
    ap.add_argument("--expect", required=True)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--memory", default="1024")
    ap.add_argument("--screenshot")
    ap.add_argument("--end-screenshot")
    args = ap.parse_args()
    if len(args.wait) != len(args.keys):
        print("--wait and --keys must come in pairs", file=sys.stderr)
        return 2

    work = tempfile.mkdtemp(prefix="tarn-qemu-")
    serial_sock = os.path.join(work, "serial.sock")
    monitor_sock = os.path.join(work, "monitor.sock")
    cmd = ["qemu-system-x86_64", "-machine", "q35,smm=on" if args.firmware in ("uefi-secure", "uefi-ia32") else "q35",
           "-accel", args.accel, "-m", args.memory, "-display", "none", "-no-reboot",
           "-chardev", "socket,id=ser0,path=%s,server=on,wait=on" % serial_sock,
           "-serial", "chardev:ser0",
           "-monitor", "unix:%s,server=on,wait=off" % monitor_sock,
           "-drive", "file=%s,format=raw,if=none,id=disk0" % args.disk,
           "-device", "ahci,id=ahci0", "-device", "ide-hd,drive=disk0,bus=ahci0.0,bootindex=1"]
    if args.accel == "kvm":
        cmd += ["-cpu", "host"]
    if args.firmware != "bios":
        code = {"uefi": OVMF_CODE, "uefi-secure": OVMF_CODE_SECURE, "uefi-ia32": OVMF32_CODE}[args.firmware]
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(args.vars or (OVMF32_VARS if args.firmware == "uefi-ia32" else OVMF_VARS), vars_copy)
        cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=%s" % code,
                "-drive", "if=pflash,format=raw,unit=1,file=%s" % vars_copy]
    print(" ".join(cmd), flush=True)
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    deadline = time.time() + args.timeout
    result = 1
    seen = b""
    try:
        ser = connect(serial_sock, deadline)
        if ser is None:
            print("no serial port from QEMU", file=sys.stderr)
            return 1
        ser.settimeout(0.2)
        steps = list(zip(args.wait, args.keys))
        with open(args.log, "wb") as log:
            while time.time() < deadline:
                try:
                    data = ser.recv(65536)
                    if not data:
                        print("QEMU closed the serial port", file=sys.stderr)
                        break
                    log.write(data)
                    log.flush()
                    seen += data
                except socket.timeout:
                    if qemu.poll() is not None:
                        break
                text = plain(seen)
                if steps and steps[0][0] in text:
                    wait, keys = steps.pop(0)
                    # the menu draws itself completely before it reads keys
                    time.sleep(1.0)
                    if args.screenshot and not os.path.exists(args.screenshot):
                        # the screen lags behind the serial port under TCG; the first dump
                        # brings the display up to date, the second shows it
                        time.sleep(4.0)
                        monitor(monitor_sock, "screendump %s -f png" % args.screenshot)
                        time.sleep(1.0)
                        monitor(monitor_sock, "screendump %s -f png" % args.screenshot)
                    for ch in decode_keys(keys):
                        ser.sendall(ch.encode())
                        time.sleep(0.05)
                    seen = b""
                    continue
                if not steps and args.expect in text:
                    # the rest of that line too, which callers look at
                    if result != 0 and args.end_screenshot:
                        time.sleep(3.0)
                        monitor(monitor_sock, "screendump %s -f png" % args.end_screenshot)
                        time.sleep(1.0)
                        monitor(monitor_sock, "screendump %s -f png" % args.end_screenshot)
                    result = 0
                    if "\n" in text[text.index(args.expect):]:
                        break
                    deadline = min(deadline, time.time() + 3)
                    continue
                dead = [d for d in DEAD_ENDS if d in text]
                if dead:
                    print("boot stopped at %r" % dead[0], file=sys.stderr)
                    break
        if result != 0:
            print("did not see %r within %g s (QEMU %s)" % (
                args.expect, args.timeout, "ended" if qemu.poll() is not None else "still running"),
                file=sys.stderr)
        return result
    finally:
        if qemu.poll() is None:
            qemu.kill()
        qemu.wait()
        shutil.rmtree(work, ignore_errors=True)


def monitor(path, command):
    """Runs one command on QEMU's human monitor and waits for its next prompt."""
    s = connect(path, time.time() + 5)
    if s is None:
        print("no QEMU monitor for %r" % command, file=sys.stderr)
        return
    s.settimeout(5)
    got = b""
    try:
        while b"(qemu)" not in got:
            got += s.recv(4096)
        s.sendall((command + "\n").encode())
        got = b""
        while b"(qemu)" not in got:
            got += s.recv(4096)
    except OSError as e:
        print("QEMU monitor: %s" % e, file=sys.stderr)
    s.close()


if __name__ == "__main__":
    sys.exit(main())
