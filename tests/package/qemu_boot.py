#!/usr/bin/env python3
"""Boots a disk image in QEMU and talks to its first serial port.

The serial port goes to a socket that this script reads (everything is also written to the log
file) and writes key presses to, so a boot menu can be driven as a user would drive it. QEMU writes
the port byte by byte, and each byte takes about a kilobyte of the socket's send buffer: with the
default buffer, a few hundred bytes fill it while this script is busy (a screen dump, a loaded
machine), and then the guest's output is dropped (OVMF's lines, the kernel's messages, a login
prompt). With --big-serial-buffer the socket is one of a pair made here with a send buffer of
64 MiB, handed to QEMU; the MokManager walk needs it. (The boots through GRUB under OVMF lose keys
with it, so they keep QEMU's own socket for now.) Every boot is bounded by its own time-out; QEMU is
always stopped at the end.

  qemu_boot.py --disk IMG --firmware bios|uefi|uefi-secure|uefi-ia32 --log SERIAL_LOG [--accel kvm|tcg]
               [--i386]
               [--wait TEXT --keys KEYS]... --expect TEXT [--timeout SECONDS]
               [--screenshot PNG_AFTER_FIRST_WAIT] [--end-screenshot PNG_AFTER_EXPECT]

--wait/--keys come in pairs, one step each: when TEXT has appeared on the serial port and the port
has then been quiet for a moment (the screen is drawn), KEYS are typed (the escapes \\n, \\r, \\e
and {down} {up} are understood, {key:ret} is a key of the keyboard), a character every 50 ms; a
TEXT "screen:WORDS" waits for WORDS on the screen instead (read by tesseract, as --expect-screen).
GRUB gets every key so. Firmware menus (shim's MokManager) lose a key press that comes before they
read the keyboard: a step given as --wait-retype TEXT types its keys one at a time, each after the
reaction to the one before, and each again when it shows no reaction at all (no byte on the
serial port and the same screen) within REACTION_SECONDS, a few times at most; --wait-repeat TEXT
is a step on a screen that redraws itself (a countdown), where a lost key still leaves output:
when TEXT is drawn again some seconds after the keys, they are typed again. Only screens where a
second key press cannot do harm should be given so. Every step is logged with its time on
standard output. The boot passes when --expect's text appears; exit status 0 then, 1 on time-out
or when QEMU ends first, 2 on bad arguments.

With --i386 the machine is QEMU's 32-bit PC (qemu-system-i386, a processor without 64-bit mode), as
a 32-bit UEFI tablet is: with uefi-ia32 only 32-bit EFI programs and kernels can run there.

Programs that write only to the screen (memory testers, firmware tools) are judged by the screen:
with --expect-screen TEXT the screen is dumped every few seconds once the --wait steps are done and
read by tesseract; the boot passes when TEXT (case and spacing aside) is on it. --final-screenshot
PNG keeps the last screen that was looked at (or one taken at the end).
"""
import argparse
import hashlib
import os
import re
import select
import shutil
import signal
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

# A screen is drawn when the serial port has been quiet this long after the step's text (at most
# SETTLE_LIMIT seconds of waiting: a countdown never stops writing).
SETTLE_QUIET = 0.8
SETTLE_LIMIT = 4.0
# A key press shows its reaction within this many seconds, or it was lost; it is typed at most
# KEY_TRIES times.
REACTION_SECONDS = 10.0
KEY_TRIES = 3
# The send buffer of QEMU's end of the serial socket (SO_SNDBUFFORCE, as root; else as much of it
# as SO_SNDBUF allows).
SO_SNDBUFFORCE = 32
SERIAL_BUFFER = 64 << 20
# A self-redrawing screen whose text comes back this long after its keys did not take them.
REPEAT_GRACE = 1.5


def split_keys(keys):
    """KEYS as single key presses: (label, serial bytes or None, QEMU key name or None)."""
    presses = []
    for part in re.split(r"(\{key:[a-z0-9_-]+\})", keys):
        m = re.fullmatch(r"\{key:([a-z0-9_-]+)\}", part)
        if m:
            presses.append((part, None, m.group(1)))
            continue
        text = part.replace("\\n", "\n").replace("\\r", "\r").replace("\\e", "\x1b")
        i = 0
        while i < len(text):
            name = next((n for n in KEYS if text.startswith(n, i)), None)
            if name:
                presses.append((name, KEYS[name].encode(), None))
                i += len(name)
            else:
                presses.append((repr(text[i]), text[i].encode(), None))
                i += 1
    return presses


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


class Guest:
    """The running QEMU: what its serial port said so far (also in the log file) and its monitor.
    SERIAL is (file descriptor read, file descriptor written)."""

    def __init__(self, qemu, serial, log, monitor_sock, work):
        self.qemu = qemu
        self.serial_in, self.serial_out = serial
        self.log = log
        self.monitor_sock = monitor_sock
        self.work = work
        self.data = bytearray()
        self.ended = False
        self.started = time.time()

    def note(self, message):
        print("[%7.1f s] %s" % (time.time() - self.started, message), flush=True)

    def pump(self, seconds):
        """Reads the serial port for at most SECONDS (returns with the first bytes); False once
        QEMU has ended or closed the port."""
        if self.ended:
            time.sleep(seconds)
            return False
        try:
            ready, _, _ = select.select([self.serial_in], [], [], max(seconds, 0.01))
            data = os.read(self.serial_in, 1 << 20) if ready else None
        except BlockingIOError:
            data = None
        except OSError:
            data = b""
        if data is None:
            if self.qemu.poll() is not None:
                print("QEMU ended (exit status %d)" % self.qemu.returncode, file=sys.stderr)
                self.ended = True
            return not self.ended
        if not data:
            print("QEMU closed the serial port", file=sys.stderr)
            self.ended = True
            return False
        self.log.write(data)
        self.log.flush()
        self.data += data
        return True

    def drain(self):
        """Reads what is waiting on the serial port now."""
        while not self.ended:
            size = len(self.data)
            self.pump(0.0)
            if len(self.data) == size:
                return

    def text(self, since=0):
        return plain(self.data[since:])

    def settle(self, deadline):
        """Waits until the serial port has been quiet for SETTLE_QUIET seconds (SETTLE_LIMIT at most)."""
        end = min(time.time() + SETTLE_LIMIT, deadline)
        size, last = len(self.data), time.time()
        while time.time() < end and not self.ended:
            self.pump(0.1)
            if len(self.data) != size:
                size, last = len(self.data), time.time()
            elif time.time() - last >= SETTLE_QUIET:
                return

    def screen(self):
        """A digest of the screen's pixels, or None when QEMU gives no dump."""
        ppm = os.path.join(self.work, "state.ppm")
        try:
            os.unlink(ppm)
        except OSError:
            pass
        dump(self.monitor_sock, ppm, "ppm")
        try:
            with open(ppm, "rb") as f:
                return hashlib.sha1(f.read()).hexdigest()
        except OSError:
            return None

    def press(self, label, data, qemu_key):
        if qemu_key:
            monitor(self.monitor_sock, "sendkey %s" % qemu_key)
        else:
            # an escape sequence in one piece, or the terminal may take its ESC as a key of its own
            os.write(self.serial_out, data)

    def reacted(self, mark, screen_before, until):
        """Whether the guest answered a key press typed at output position MARK: bytes on the
        serial port, QEMU ending, or a screen that is no longer SCREEN_BEFORE."""
        next_look = time.time() + 2.0
        while time.time() < until:
            if not self.pump(0.2) or len(self.data) > mark:
                return True
            if screen_before and time.time() >= next_look:
                next_look = time.time() + 2.0
                now = self.screen()
                if now and now != screen_before:
                    return True
        return False

    def type_keys(self, keys, since, deadline, retype=False):
        """Types KEYS; with RETYPE one press at a time, each after the reaction to the one before
        and again when it shows none. Returns the output position before the last press (the next
        screen is looked for after it), SINCE when KEYS is empty."""
        mark = since
        if not retype:
            # as GRUB's boot tests have always typed: a character every 50 ms, and nothing read
            # from the port until the last one is typed (GRUB under OVMF, which reads the port
            # through its own serial terminal and through the firmware's console, lost keys when
            # its output was read between them)
            mark = len(self.data)
            for label, data, qemu_key in split_keys(keys):
                if qemu_key:
                    self.press(label, data, qemu_key)
                else:
                    for byte in data:
                        os.write(self.serial_out, bytes([byte]))
                        time.sleep(0.05)
            if keys:
                self.note("typed %s" % keys)
            return mark
        for label, data, qemu_key in split_keys(keys):
            for attempt in range(1, KEY_TRIES + 1):
                if time.time() >= deadline or self.ended:
                    return mark
                before = self.screen()
                # what came before the key is no reaction to it
                self.drain()
                mark = len(self.data)
                self.press(label, data, qemu_key)
                self.note("typed %s%s" % (label, " again (try %d)" % attempt if attempt > 1 else ""))
                if self.reacted(mark, before, min(deadline, time.time() + REACTION_SECONDS)):
                    break
                self.note("no reaction to %s within %g s" % (label, REACTION_SECONDS))
            else:
                self.note("%s typed %d times without a reaction; going on" % (label, KEY_TRIES))
            # let the reaction be drawn before the next press is judged
            self.settle(deadline)
        return mark


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--disk", required=True)
    ap.add_argument("--firmware", choices=["bios", "uefi", "uefi-secure", "uefi-ia32"], required=True)
    ap.add_argument("--i386", action="store_true", help="a 32-bit machine (qemu-system-i386)")
    ap.add_argument("--vars", help="UEFI variable store to start from (copied)")
    ap.add_argument("--vars-out", help="where the variable store is kept at the end (MOK enrolments)")
    ap.add_argument("--snapshot", action="store_true",
                    help="the disk is not written (several boots may share it)")
    ap.add_argument("--log", required=True)
    ap.add_argument("--accel", default="tcg", choices=["kvm", "tcg"])
    ap.add_argument("--big-serial-buffer", action="store_true",
                    help="the serial socket holds 64 MiB that this script has not read yet")
    ap.add_argument("--wait", action="append", dest="steps", type=lambda t: (t, "once"), default=[])
    ap.add_argument("--wait-retype", action="append", dest="steps", type=lambda t: (t, "retype"),
                    help="a step whose keys are typed again when they show no reaction")
    ap.add_argument("--wait-repeat", action="append", dest="steps", type=lambda t: (t, "repeat"),
                    help="a step on a screen that redraws itself (a countdown)")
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
    if len(args.steps) != len(args.keys):
        print("--wait and --keys must come in pairs", file=sys.stderr)
        return 2
    if not args.expect and not args.expect_screen:
        print("--expect or --expect-screen is needed", file=sys.stderr)
        return 2

    work = tempfile.mkdtemp(prefix="tarn-qemu-")
    serial_sock = os.path.join(work, "serial.sock")
    ours = theirs = None
    chardev = "socket,id=ser0,path=%s,server=on,wait=on" % serial_sock
    if args.big_serial_buffer:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            theirs.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, SERIAL_BUFFER)
        except OSError:
            theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SERIAL_BUFFER)
        chardev = "socket,id=ser0,fd=%d" % theirs.fileno()
    monitor_sock = os.path.join(work, "monitor.sock")
    cmd = ["qemu-system-i386" if args.i386 else "qemu-system-x86_64", "-machine", "q35,smm=on" if args.firmware in ("uefi-secure", "uefi-ia32") else "q35",
           "-accel", args.accel, "-m", args.memory, "-display", "none", "-no-reboot", "-nic", "none",
           "-chardev", chardev,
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
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, pass_fds=[theirs.fileno()] if theirs else [])
    if theirs:
        theirs.close()
    deadline = time.time() + args.timeout
    result = 1
    shot = os.path.join(work, "screen.png")
    try:
        if ours is None:
            ours = connect(serial_sock, deadline)
            if ours is None:
                print("no serial port from QEMU", file=sys.stderr)
                return 1
        with open(args.log, "wb") as log:
            guest = Guest(qemu, (ours.fileno(), ours.fileno()), log, monitor_sock, work)
            result = drive(guest, args, deadline, shot)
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
        if ours:
            ours.close()
        if args.vars_out and os.path.exists(os.path.join(work, "vars.fd")):
            shutil.copyfile(os.path.join(work, "vars.fd"), args.vars_out)
        shutil.rmtree(work, ignore_errors=True)


def dead_end(text):
    dead = [d for d in DEAD_ENDS if d in text]
    if dead:
        print("boot stopped at %r" % dead[0], file=sys.stderr)
    return bool(dead)


def wait_step(guest, wanted, since, deadline, shot, again):
    """Waits for the step's text WANTED in the output after SINCE (on the screen for "screen:").
    AGAIN is the step before when its screen redraws itself, as (text, keys, position after its
    keys, time they were typed): its text coming back means its keys were lost; they are typed
    again. Returns the output position before the last key typed again, or -1 on a dead end or
    the end of the time."""
    next_look = 0.0
    repeats = 0
    scanned = since
    while time.time() < deadline:
        if not guest.pump(0.2):
            return -1
        if wanted.startswith("screen:"):
            # a step judged by the screen (programs that do not write to the serial port)
            if time.time() >= next_look:
                next_look = time.time() + 4.0
                if screen_has(guest.monitor_sock, shot, wanted[len("screen:"):]):
                    return since
            continue
        # what came since the last look, and a little before it (a text split between reads)
        text = guest.text(max(since, scanned - 4096))
        scanned = len(guest.data)
        if wanted in text:
            return since
        if again and repeats < KEY_TRIES - 1 and time.time() >= again[3] + REPEAT_GRACE and \
                again[0] in guest.text(again[2]):
            repeats += 1
            guest.note("the screen %r is still there: its keys were not taken" % again[0])
            since = guest.type_keys(again[1], since, deadline)
            again = (again[0], again[1], len(guest.data), time.time())
            continue
        if dead_end(text):
            return -1
    return -1


def take_shots(guest, args, step_number):
    if args.step_shots:
        dump(guest.monitor_sock, "%s-%d.png" % (args.step_shots, step_number))
    if args.screenshot and not os.path.exists(args.screenshot):
        dump(guest.monitor_sock, args.screenshot)


def drive(guest, args, deadline, shot):
    """The steps, then the expected end. Returns the exit status."""
    since = 0
    again = None
    for number, ((wanted, mode), keys) in enumerate(zip(args.steps, args.keys), start=1):
        found = wait_step(guest, wanted, since, deadline, shot, again)
        if found < 0:
            guest.note("step %d: %r did not come" % (number, wanted))
            return 1
        guest.note("step %d: %r is there" % (number, wanted))
        if mode == "once":
            # the menu draws itself completely before it reads keys (as the boot tests of GRUB
            # have always waited)
            time.sleep(1.0)
        else:
            guest.settle(deadline)
        take_shots(guest, args, number)
        since = guest.type_keys(keys, found, deadline, retype=mode == "retype")
        again = (wanted, keys, len(guest.data), time.time()) if mode == "repeat" else None
    if args.expect_screen:
        next_look = 0.0
        while time.time() < deadline:
            guest.pump(0.2)
            if time.time() >= next_look:
                next_look = time.time() + 4.0
                if screen_has(guest.monitor_sock, shot, args.expect_screen):
                    guest.note("%r is on the screen" % args.expect_screen)
                    return 0
            if guest.ended or dead_end(guest.text(since)):
                return 1
        return 1
    found = wait_step(guest, args.expect, since, deadline, shot, again)
    if found < 0:
        return 1
    guest.note("%r is there" % args.expect)
    if args.end_screenshot:
        time.sleep(3.0)
        dump(guest.monitor_sock, args.end_screenshot)
    # the rest of that line too, which callers look at
    end = min(deadline, time.time() + 3)
    while time.time() < end:
        text = guest.text(found)
        if "\n" in text[text.index(args.expect):] or not guest.pump(0.2):
            break
    return 0


def dump(monitor_sock, path, fmt="png"):
    """The screen as PNG (or PPM); the first dump brings the display up to date under TCG."""
    monitor(monitor_sock, "screendump %s -f %s" % (path, fmt))
    time.sleep(0.5)
    monitor(monitor_sock, "screendump %s -f %s" % (path, fmt))


def screen_text(png, psm="6"):
    try:
        out = subprocess.run(["tesseract", png, "-", "--psm", psm], capture_output=True, timeout=240)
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
    # a screen read as one block of text (psm 6) can end after its first lines when they are of
    # another kind than the rest (memdisk's lines above iPXE's banner); then as columns (psm 4)
    if squeeze(wanted) in squeeze(screen_text(png)):
        return True
    return squeeze(wanted) in squeeze(screen_text(png, "4"))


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


def stop(signum, frame):
    # QEMU is stopped by main's finally, also when this script is told to stop (a test's time-out)
    sys.exit(1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    sys.exit(main())
