#!/usr/bin/env python3
"""Runs boot-analyzer over the cases of make_cases.py and compares every view and report file with
the digests recorded in outputs.sha256.

Usage: check_outputs.py BOOT_ANALYZER [--write | --every N | --against OTHER_BOOT_ANALYZER --seed N]

Per case the digest covers, with the case directory replaced by a placeholder: `serial` in both
views and `trace` in its three formats on the case's files (when present), and `analyze` on the
directory (status, standard output and error, report.json, report.txt, analysis.meta). --write
records the digests instead of comparing them; --every N compares only every Nth case;
--against compares two builds directly on the cases of another seed, for runs beyond the recorded
ones; outputs.sha256 was first made that way by the build
before the one-pass serial reader, so a difference is a change of output. It was recorded again,
deliberately, when driver names and short hardware names became words, cause lines
("Cannot find the live medium") errors, the line closing a panic report no panic of its own, and
the reports gained their timeline members, timeline.svg and report.html: every other difference to
the build before was checked to be none (old report members, serial and trace views). And again
when the stage "shell" came in (a zero line of it in every view and report), the kernel's
"Run /init as init process" became a user space line, a panic's or an oops's "Call Trace:" part of
that error (no error slot), and a boot without error that stopped among the kernel's hardware
lines incomplete in the domain "kernel": of the 2415 cases, 234 changed beyond the shell lines,
trace views in none, serial views in 55 (user space and error lines only), analysis.meta in 206
(179 incomplete boots from "hardware" to "kernel", the rest error counts, domains and sentences of
failures whose call trace was an error of its own before).
"""
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DIGESTS = os.path.join(HERE, 'outputs.sha256')
REPORTS = ('report.json', 'report.txt', 'analysis.meta', 'timeline.svg', 'report.html')


def run(binary, args, case_dir):
    p = subprocess.run([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    out = p.stdout.replace(case_dir.encode(), b'<DIR>')
    err = p.stderr.replace(case_dir.encode(), b'<DIR>')
    return b'status %d\n' % p.returncode + out + b'\n--stderr--\n' + err


def digest_case(binary, case_dir):
    h = hashlib.sha256()
    serial = os.path.join(case_dir, 'serial.log')
    trace = os.path.join(case_dir, 'trace.bin')
    views = []
    if os.path.exists(serial):
        views += [['serial', serial], ['serial', serial, '--stages']]
    if os.path.exists(trace):
        views += [['trace', trace], ['trace', trace, '--format', 'json'], ['trace', trace, '--format', 'csv']]
    views.append(['analyze', case_dir])
    for args in views:
        h.update(b'== ' + b' '.join(a.replace(case_dir, '<DIR>').encode() for a in args) + b'\n')
        h.update(run(binary, args, case_dir))
    for name in REPORTS:
        path = os.path.join(case_dir, name)
        h.update(b'== ' + name.encode() + b'\n')
        if os.path.exists(path):
            with open(path, 'rb') as f:
                h.update(f.read())
            os.unlink(path)
        else:
            h.update(b'(missing)')
    return h.hexdigest()


def main():
    binary = os.path.abspath(sys.argv[1])
    write = '--write' in sys.argv[2:]
    every = int(sys.argv[sys.argv.index('--every') + 1]) if '--every' in sys.argv else 1
    other = os.path.abspath(sys.argv[sys.argv.index('--against') + 1]) if '--against' in sys.argv else None
    seed = sys.argv[sys.argv.index('--seed') + 1] if '--seed' in sys.argv else None
    work = tempfile.mkdtemp(prefix='tarn-analyzer-golden-')
    try:
        subprocess.run([sys.executable, os.path.join(HERE, 'make_cases.py'), work] + ([seed] if seed else []),
                       check=True, stdout=subprocess.DEVNULL)
        names = sorted(os.listdir(work))[::every]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            digests = list(pool.map(lambda n: digest_case(binary, os.path.join(work, n)), names))
        lines = ['%s %s\n' % (n, d) for n, d in zip(names, digests)]
        if other:
            with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
                theirs = list(pool.map(lambda n: digest_case(other, os.path.join(work, n)), names))
            expected = ['%s %s\n' % (n, d) for n, d in zip(names, theirs)]
        elif write:
            with open(DIGESTS, 'w') as f:
                f.writelines(lines)
            print('recorded %d cases in %s' % (len(lines), DIGESTS))
            return 0
        else:
            with open(DIGESTS) as f:
                expected = f.readlines()[::every]
        if len(expected) != len(lines):
            print('case count differs: %d recorded, %d made' % (len(expected), len(lines)))
            return 1
        bad = [l.split()[0] for l, e in zip(lines, expected) if l != e]
        for name in bad[:20]:
            print('output differs on case %s (inputs: python3 %s DIR, then DIR/%s)' %
                  (name, os.path.join(HERE, 'make_cases.py'), name))
        print('%d of %d cases identical' % (len(lines) - len(bad), len(lines)))
        return 1 if bad else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
