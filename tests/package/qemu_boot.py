#!/usr/bin/env python3
"""Boots a disk image in QEMU and talks to its first serial port.

The serial port goes to a socket that this script reads (everything is also written to the log
file) and writes key presses to, so a boot menu can be driven as a user would drive it. Every
boot is bounded by its own time-out; QEMU is always stopped at the end.

  qemu_boot.py --disk IMG --firmware bios|uefi|uefi-secure|uefi-ia32 --log SERIAL_LOG [--accel kvm|tcg]
               [--wait TEXT --keys KEYS]... --expect TEXT [--timeout SECONDS]
               [--screenshot PNG_AFTER_FIRST_WAIT] [--end-screenshot PNG_AFTER_EXPECT]

--wait/--keys come in pairs: when TEXT has appeared on the serial port, KEYS are sent (the
escapes \\n, \\r, \\e and {down} {up} are understood, {key:ret} is a key of the keyboard); a TEXT "screen:WORDS" waits for WORDS on
the screen instead (read by tesseract, as --expect-screen). The boot passes when --expect's text
appears; exit status 0 then, 1 on time-out or when QEMU ends first, 2 on bad arguments.

Programs that write only to the screen (memory testers, firmware tools) are judged by the screen:
with --expect-screen TEXT the screen is dumped every few seconds once the --wait steps are done and
read by tesseract; the boot passes when TEXT (case and spacing aside) is on it. --final-screenshot
PNG keeps the last screen that was looked at (or one taken at the end).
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


def send_keys(ser, monitor_sock, keys):
    """Sends KEYS to the serial port; {key:NAME} goes to the keyboard instead (QEMU's sendkey),
    for programs that read only the keyboard."""
    for part in re.split(r"(\{key:[a-z0-9_-]+\})", keys):
        m = re.fullmatch(r"\{key:([a-z0-9_-]+)\}", part)
        if m:
            monitor(monitor_sock, "sendkey %s" % m.group(1))
            continue
        for ch in decode_keys(part):
            ser.sendall(ch.encode())
            time.sleep(0.05)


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
    ap.add_argument("--vars-out", help="where the variable store is kept at the end (MOK enrolments)")
    ap.add_argument("--snapshot", action="store_true",
                    help="the disk is not written (several boots may share it)")
    ap.add_argument("--log", required=True)
    ap.add_argument("--accel", default="tcg", choices=["kvm", "tcg"])
    ap.add_argument("--wait", action="append", default=[])
    ap.add_argument("--keys", action="append", default=[])
    ap.add_argument("--expect")
    ap.add_argument("--expect-screen")
    ap.add_argument("--final-screenshot")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--memory", default="1024")
    ap.add_argument("--screenshot")
    ap.add_argument("--step-shots", help="PREFIX: the screen at every --wait step as PREFIX-N.png")
    ap.add_argument("--end-screenshot")
    args = ap.parse_args()
    if len(args.wait) != len(args.keys):
        print("--wait and --keys must come in pairs", file=sys.stderr)
        return 2
    if not args.expect and not args.expect_screen:
        print("--expect or --expect-screen is needed", file=sys.stderr)
        return 2

    work = tempfile.mkdtemp(prefix="tarn-qemu-")
    serial_sock = os.path.join(work, "serial.sock")
    monitor_sock = os.path.join(work, "monitor.sock")
    cmd = ["qemu-system-x86_64", "-machine", "q35,smm=on" if args.firmware in ("uefi-secure", "uefi-ia32") else "q35",
           "-accel", args.accel, "-m", args.memory, "-display", "none", "-no-reboot", "-nic", "none",
           "-chardev", "socket,id=ser0,path=%s,server=on,wait=on" % serial_sock,
           "-serial", "chardev:ser0",
           "-monitor", "unix:%s,server=on,wait=off" % monitor_sock,
           "-drive", "file=%s,format=raw,if=none,id=disk0%s" % (args.disk, ",snapshot=on" if args.snapshot else ""),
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
    next_look = 0.0
    shot = os.path.join(work, "screen.png")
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
                if steps and steps[0][0].startswith("screen:"):
                    # a step judged by the screen (programs that do not write to the serial port)
                    if time.time() >= next_look:
                        next_look = time.time() + 4.0
                        if screen_has(monitor_sock, shot, steps[0][0][len("screen:"):]):
                            wait, keys = steps.pop(0)
                            send_keys(ser, monitor_sock, keys)
                            seen = b""
                    continue
                if steps and steps[0][0] in text:
                    wait, keys = steps.pop(0)
                    # the menu draws itself completely before it reads keys
                    time.sleep(1.0)
                    if args.step_shots:
                        step = len(args.wait) - len(steps)
                        time.sleep(3.0)
                        dump(monitor_sock, "%s-%d.png" % (args.step_shots, step))
                    if args.screenshot and not os.path.exists(args.screenshot):
                        # the screen lags behind the serial port under TCG; the first dump
                        # brings the display up to date, the second shows it
                        time.sleep(4.0)
                        monitor(monitor_sock, "screendump %s -f png" % args.screenshot)
                        time.sleep(1.0)
                        monitor(monitor_sock, "screendump %s -f png" % args.screenshot)
                    send_keys(ser, monitor_sock, keys)
                    seen = b""
                    continue
                if not steps and args.expect_screen and time.time() >= next_look:
                    next_look = time.time() + 4.0
                    if screen_has(monitor_sock, shot, args.expect_screen):
                        result = 0
                        break
                if not steps and args.expect and args.expect in text:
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
                args.expect or args.expect_screen, args.timeout,
                "ended" if qemu.poll() is not None else "still running"), file=sys.stderr)
        if args.final_screenshot:
            if not os.path.exists(shot) and qemu.poll() is None:
                dump(monitor_sock, shot)
            if os.path.exists(shot):
                shutil.copyfile(shot, args.final_screenshot)
        return result
    finally:
        if qemu.poll() is None:
            qemu.kill()
        qemu.wait()
        if args.vars_out and os.path.exists(os.path.join(work, "vars.fd")):
            shutil.copyfile(os.path.join(work, "vars.fd"), args.vars_out)
        shutil.rmtree(work, ignore_errors=True)


def dump(monitor_sock, png):
    """The screen as PNG; the first dump brings the display up to date under TCG."""
    monitor(monitor_sock, "screendump %s -f png" % png)
    time.sleep(0.5)
    monitor(monitor_sock, "screendump %s -f png" % png)


def screen_text(png):
    try:
        out = subprocess.run(["tesseract", png, "-", "--psm", "6"], capture_output=True, timeout=240)
    except (OSError, subprocess.TimeoutExpired) as e:
        print("tesseract: %s" % e, file=sys.stderr)
        return ""
    return out.stdout.decode("utf-8", "replace")


def squeeze(text):
    return re.sub(r"\s+", " ", text).strip().lower()


def screen_has(monitor_sock, png, wanted):
    dump(monitor_sock, png)
    if not os.path.exists(png):
        return False
    text = screen_text(png)
    return squeeze(wanted) in squeeze(text)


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
