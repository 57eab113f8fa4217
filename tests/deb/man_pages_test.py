#!/usr/bin/env python3
"""The man pages as a reader meets them, against the programs they describe.

Usage: man_pages_test.py MAN_DIR SOURCE_DIR PROGRAM...

MAN_DIR holds the rendered pages (NAME.SECTION, as scdoc writes them), SOURCE_DIR the repository,
each PROGRAM the path of a built program whose page is in MAN_DIR. Checked per page:
- every line of an EXAMPLES block in the page's source comes out of `man` as a line of its own
  (a reader copies it; lines run together into one are no command);
- the long options the page names in SYNOPSIS, COMMANDS and OPTIONS are those `--help` names, both
  ways, and for each command word the synopsis and the usage name the same options.
Exit 0 when all hold; otherwise each difference is printed and the exit status is 1.
"""
import os
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r'--[a-z0-9][a-z0-9-]*')


def render(page):
    env = dict(os.environ, MANWIDTH='80', MAN_KEEP_FORMATTING='', LC_ALL='C.UTF-8')
    p = subprocess.run(['man', '-l', page], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
    text = p.stdout.decode('utf-8', 'replace')
    # Overstrike from a pager-less man: "a\ba" and "_\ba".
    return re.sub(r'.\x08', '', text)


def sections(scd):
    """The scdoc source split into its "# NAME" sections."""
    out, name = {}, None
    for line in scd.split('\n'):
        if line.startswith('# '):
            name = line[2:].strip()
            out[name] = []
        elif name:
            out[name].append(line)
    return out


def example_lines(lines):
    """The command lines of the EXAMPLES section: those of its literal blocks and indented lines."""
    got, literal = [], False
    for line in lines:
        if line.strip() == '```':
            literal = not literal
            continue
        if literal or line.startswith('\t'):
            if line.strip():
                got.append(line.strip())
    return got


def plain(text):
    """scdoc markup removed: *bold*, _underline_, escapes."""
    return text.replace('\\', '').replace('*', '').replace('_', ' ')


def usage_entries(text, program, command_lines):
    """{command word: set of long options} of the usage lines that name the program; a line that
    goes on in the next ones (indented, starting with "[") is one entry with them."""
    entries = {}
    key = None
    for line in command_lines(text):
        words = line.split()
        if program in [os.path.basename(w) for w in words[:2]]:
            at = [os.path.basename(w) for w in words].index(program)
            rest = words[at + 1:]
            key = rest[0] if rest and not rest[0].startswith(('-', '[', '<', '|')) and rest[0].islower() else ''
            entries.setdefault(key, set()).update(OPTION.findall(' '.join(rest)))
        elif key is not None and line[:1].isspace() and line.strip().startswith('['):
            entries[key].update(OPTION.findall(line))
        else:
            key = None
    return entries


def main():
    man_dir, source, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not shutil.which('man') or not os.path.isdir(man_dir):
        print('SKIPPED: man is not installed, or no man pages were built (scdoc)')
        return 77
    failures = []
    for path in programs:
        program = os.path.basename(path)
        pages = [f for f in os.listdir(man_dir) if re.fullmatch(re.escape(program) + r'\.[18](\.gz)?', f)]
        pages.sort(key=len)
        if not pages:
            failures.append('%s: no man page in %s' % (program, man_dir))
            continue
        page = os.path.join(man_dir, pages[0])
        pages[0] = re.sub(r'\.gz$', '', pages[0])
        with open(os.path.join(source, 'docs', 'man', pages[0] + '.scd'), encoding='utf-8') as f:
            secs = sections(f.read())

        rendered = render(page)
        shown = set(line.strip() for line in rendered.split('\n'))
        for line in example_lines(secs.get('EXAMPLES', [])):
            if plain(line).strip() not in shown and line not in shown:
                failures.append('%s: the example line "%s" is not a line of its own in man\'s output' % (pages[0], line))

        env = dict(os.environ)
        for var in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM'):
            env.pop(var, None)
        help_text = subprocess.run([path, '--help'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                   stdin=subprocess.DEVNULL, timeout=60).stdout.decode('utf-8', 'replace')
        man_text = plain('\n'.join(secs.get('SYNOPSIS', []) + secs.get('COMMANDS', []) + secs.get('OPTIONS', [])))
        in_help, in_man = set(OPTION.findall(help_text)), set(OPTION.findall(man_text))
        for option in sorted(in_man - in_help):
            failures.append('%s: the man page names %s, %s --help does not' % (pages[0], option, program))
        for option in sorted(in_help - in_man):
            failures.append('%s: %s --help names %s, the man page does not' % (pages[0], program, option))

        help_usage = usage_entries(help_text, program, lambda t: t.split('\n'))
        synopsis = plain('\n'.join(secs.get('SYNOPSIS', [])))
        man_usage = usage_entries(synopsis, program, lambda t: [l for l in t.split('\n') if l.strip()])
        for command in sorted(set(help_usage) & set(man_usage)):
            for option in sorted(man_usage[command] - help_usage[command]):
                failures.append('%s: the synopsis of "%s %s" names %s, the usage of --help does not'
                                % (pages[0], program, command, option))
            for option in sorted(help_usage[command] - man_usage[command]):
                failures.append('%s: the usage of "%s %s" in --help names %s, the synopsis does not'
                                % (pages[0], program, command, option))
    for f in failures:
        print('FAILED: ' + f)
    print('man_pages_test: %d programs, %d differences' % (len(programs), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
