#!/usr/bin/env bash
# The Debian package as a user gets it: packed from this build tree by cpack, checked by lintian
# and Debian's validators, installed by dpkg into a fresh directory tree (its status a copy of this
# machine's, so Depends must be met by real packages), run from there on a loop device over a
# sparse file, and purged again leaving nothing behind.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR. Exit 77: skipped (the reason is printed).
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || skip "the build is configured for $prefix; a Debian package needs -DCMAKE_INSTALL_PREFIX=/usr"
[ "$(id -u)" = 0 ] || skip "needs root for dpkg into a tree owned by root and for a loop device"
for tool in cpack dpkg dpkg-deb objdump lintian desktop-file-validate appstreamcli groff man losetup mcopy openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d)
dev=
cleanup() {
  if [ -n "$dev" ]; then losetup -d "$dev" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Pack from the assembled package directory (as scripts/build-deb.sh does) into a directory of our own.
bash "$src/package/assemble.sh" "$build" "$build/package" >"$work/assemble.log" 2>&1 ||
  { cat "$work/assemble.log"; fail "package/assemble.sh"; }
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/tarnwick_*_amd64.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no tarnwick_*_amd64.deb"
deb=${debs[0]}
version=$(head -n 1 "$src/package/tarnwick/version")
[ "$(basename "$deb")" = "tarnwick_${version}_amd64.deb" ] || fail "package file named $(basename "$deb")"
echo "== $(basename "$deb"): $(stat -c %s "$deb") bytes"

[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture is not amd64"
lintian --allow-root --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian found errors"; }
grep -E '^[EW]:' "$work/lintian.log" || true

# Depends: every library a program links directly comes from a package named there.
dpkg-deb -x "$deb" "$work/x"
depends=$(dpkg-deb -f "$deb" Depends)
needed_libs() { # program: the paths of its NEEDED libraries
  local p=$1 name
  for name in $(objdump -p "$p" | awk '$1 == "NEEDED" { print $2 }'); do
    ldd "$p" | awk -v n="$name" '$1 == n && $3 ~ /^\// { print $3 }'
  done
}
for lib in $(for p in "$work"/x/usr/bin/*; do needed_libs "$p"; done | sort -u); do
  owner=
  # dpkg knows a library by the path its package ships, with or without the merged /usr.
  for path in "$lib" "$(readlink -f "$lib")" "${lib#/usr}" "/usr$lib"; do
    owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -z "$owner" ] || break
  done
  [ -n "$owner" ] || fail "no package owns $lib"
  case ", $depends" in *", $owner "*|*", $owner,"*|*"| $owner "*) ;; *) fail "$lib ($owner) is not in Depends: $depends" ;; esac
done
for need in xz-utils util-linux; do
  case "$depends" in *"$need"*) ;; *) fail "Depends lacks $need (the worker script runs it)" ;; esac
done

# A program that can run mkntfs (an NTFS data partition) needs ntfs-3g at least recommended.
if grep -q mkntfs "$work/x/usr/bin/tarnwick-install"; then
  case "$depends, $(dpkg-deb -f "$deb" Recommends)" in *ntfs-3g*) ;; *) fail "mkntfs is run, ntfs-3g is not named" ;; esac
fi

# The package key never travels; its certificate does, inside the EFI image, as in the package directory.
if dpkg-deb -c "$deb" | grep -q 'package-key'; then fail "the .deb holds build/package-key"; fi
if grep -rlq -- '-----BEGIN .*PRIVATE KEY-----' "$work/x"; then fail "the .deb holds a private key"; fi
xz -dc "$work/x/usr/lib/tarnwick/tarnwick/tarnwick.disk.img.xz" >"$work/efi.img"
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/efi.img" ::/ENROLL_THIS_KEY_IN_MOKMANAGER.cer "$work/shipped.cer"
if [ -s "$build/package-key/package-cert.pem" ] && [ -z "${TARNWICK_SIGNING_CERT:-}" ]; then
  openssl x509 -in "$build/package-key/package-cert.pem" -outform DER -out "$work/built.cer"
  cmp -s "$work/shipped.cer" "$work/built.cer" || fail "the EFI image's certificate is not the package key's"
fi

# Man pages: one per program, in its section, rendered by man and groff without a warning.
for page in man8/Tarnwick2Disk.8 man8/tarnwick-install.8 man8/tarncli.8 man1/boot-analyzer.1 man1/tarnwick-record.1; do
  f=$work/x/usr/share/man/$page.gz
  [ -f "$f" ] || fail "no man page $page"
  warnings=$(zcat "$f" | groff -ww -man -Tutf8 -z 2>&1)
  [ -z "$warnings" ] || fail "groff -ww on $page: $warnings"
  warnings=$(MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
  for section in NAME SYNOPSIS OPTIONS 'EXIT STATUS' EXAMPLES; do
    case $section in OPTIONS) zcat "$f" | grep -Eq '^\.SH (OPTIONS|COMMANDS)' ;; *) zcat "$f" | grep -q "^\.SH $section" ;; esac ||
      fail "$page has no $section"
  done
done

# Every long option a program's --help names is in its man page.
for page in man8/Tarnwick2Disk.8 man8/tarnwick-install.8 man8/tarncli.8 man1/boot-analyzer.1 man1/tarnwick-record.1; do
  program=$(basename "$page" | sed 's/\.[18]$//')
  text=$(zcat "$work/x/usr/share/man/$page.gz" | sed 's/\\-/-/g; s/\\f[BIR]//g')
  for option in $("$work/x/usr/bin/$program" --help | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u); do
    case $text in *"$option"*) ;; *) fail "$page does not name $option of $program --help" ;; esac
  done
done

# And the other way, with the examples as man shows them: the installed pages and programs.
python3 "$src/tests/deb/man_pages_test.py" "$work/x/usr/share/man/man8" "$src" "$work/x/usr/bin/Tarnwick2Disk" \
  "$work/x/usr/bin/tarnwick-install" "$work/x/usr/bin/tarncli" || fail "man pages of section 8"
python3 "$src/tests/deb/man_pages_test.py" "$work/x/usr/share/man/man1" "$src" "$work/x/usr/bin/boot-analyzer" \
  "$work/x/usr/bin/tarnwick-record" || fail "man pages of section 1"

# Desktop entry, AppStream metainfo, icon, polkit policy and launcher.
desktop=$work/x/usr/share/applications/org.tarnwick.Tarnwick2Disk.desktop
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'Exec=/usr/lib/tarnwick/tarnwick2disk-launcher' "$desktop" || fail "the desktop entry does not start the launcher"
appstreamcli validate --no-net --explain "$work/x/usr/share/metainfo/org.tarnwick.Tarnwick2Disk.metainfo.xml" \
  >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
[ -f "$work/x/usr/share/icons/hicolor/64x64/apps/org.tarnwick.Tarnwick2Disk.png" ] || fail "no hicolor icon"
policy=$work/x/usr/share/polkit-1/actions/org.tarnwick.Tarnwick2Disk.policy
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/Tarnwick2Disk</annotate>' "$policy" ||
  fail "the polkit policy does not name /usr/bin/Tarnwick2Disk"
grep -q 'exec pkexec "$program"' "$work/x/usr/lib/tarnwick/tarnwick2disk-launcher" || fail "the launcher does not run pkexec"

# Install into a fresh tree whose dpkg database is this machine's: Depends must be met as they stand.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" "$root/etc"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
find "$root" -mindepth 1 | sort >"$work/before.txt"
dpkg --root="$root" --force-script-chrootless --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i into a fresh tree"; }

cd "$work"
for program in Tarnwick2Disk tarnwick-install tarncli boot-analyzer tarnwick-record; do
  got=$("$root/usr/bin/$program" --version) || fail "$program --version exits non-zero"
  [ "$got" = "$program $version" ] || fail "$program --version says '$got'"
done
got=$("$root/usr/lib/tarnwick/tarnwick2disk-launcher" --version) || fail "the launcher as root"
[ "$got" = "Tarnwick2Disk $version" ] || fail "the launcher started '$got'"

# A loop device over a sparse file of ours: listed, installed and listed again, from the tree.
truncate -s 1G "$work/stick.img"
dev=$(losetup -f --show "$work/stick.img") || skip "no loop device could be attached"
out=$("$root/usr/bin/tarnwick-install" list --json --device "$dev" 2>&1) || fail "list --device: $out"
case $out in *"\"path\":\"$dev\""*'"tarn_valid":0'*) ;; *) fail "list --device did not show $dev as not installed: $out" ;; esac
out=$("$root/usr/bin/tarnwick-install" install --device "$dev" --gpt --yes </dev/null 2>&1) || fail "install --device: $out"
echo "$out" | tail -n 1
out=$("$root/usr/bin/tarnwick-install" list --json --device "$dev" 2>&1) || fail "list after the install: $out"
case $out in *"\"path\":\"$dev\""*"\"tarn_valid\":1,\"tarn_ver\":\"$version\""*) ;;
  *) fail "the installed disk is not listed with Tarnwick $version: $out" ;; esac
sgdisk -v "$work/stick.img" >"$work/sgdisk.log" 2>&1 || { cat "$work/sgdisk.log"; fail "sgdisk -v after the install"; }
losetup -d "$dev"
dev=

# The worker script of the installed package (the window's non-destructive install) finds tarncli
# in bin/: a GPT disk whose partition 1 leaves 40 MiB free behind it gets the EFI partition.
truncate -s 200M "$work/keep.img"
sgdisk -a 1 -n 1:2048:+150M -t 1:0700 "$work/keep.img" >/dev/null
dev=$(losetup -f --show "$work/keep.img") || skip "no loop device could be attached"
out=$(echo y | TARNWICK_SECURE_BOOT=0 sh "$root/usr/lib/tarnwick/tool/TarnwickWorker.sh" -i -n "${dev#/dev/}" 2>&1) ||
  fail "the installed worker script: $out"
out=$("$root/usr/bin/tarnwick-install" list --json --device "$dev" 2>&1) || fail "list after the worker script: $out"
case $out in *"\"tarn_valid\":1,\"tarn_ver\":\"$version\""*) ;; *) fail "the worker script's disk is not listed: $out" ;; esac
losetup -d "$dev"
dev=
log=$root/var/log/tarnwick/log.txt
grep -q "log file is <$log> lastsize:" "$log" || fail "the log's start-up entry does not name $log"
[ -f "$root/etc/tarnwick/Tarnwick2Disk.ini" ] || [ ! -e "$root/etc/tarnwick/Tarnwick2Disk.ini" ] || fail "settings not a file"
[ ! -e "$root/usr/lib/tarnwick/log.txt" ] || fail "the installed program wrote its log into the package directory"

# Completions: commands, options and subcommand words, as bash would offer them.
complete_words() { # file function words...
  local file=$1 fn=$2
  shift 2
  PATH=$PATH:$root/usr/bin bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; fn=$2; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; "$fn"; echo "${COMPREPLY[*]}"' \
    _ "$file" "$fn" "$@"
}
comp=$root/usr/share/bash-completion/completions
[ "$(complete_words "$comp/tarnwick-install" _tarnwick_install tarnwick-install "")" = \
  "list install update clean persist help --help --version" ] || fail "tarnwick-install commands"
case " $(complete_words "$comp/tarnwick-install" _tarnwick_install tarnwick-install install --) " in
  *" --gpt "*" --reserve "*" --yes "*) ;; *) fail "tarnwick-install install options" ;; esac
# The disk names come from list --json (here a stand-in that lists two USB disks).
mkdir -p "$work/fake"
cat >"$work/fake/tarnwick-install" <<'FAKE'
#!/bin/sh
echo '{"package_ver":"1","list":[{"name":"sdx","path":"/dev/sdx"},{"name":"sdy","path":"/dev/sdy"}]}'
FAKE
chmod +x "$work/fake/tarnwick-install"
got=$(PATH=$work/fake:$PATH complete_words "$comp/tarnwick-install" _tarnwick_install tarnwick-install install sd)
[ "$got" = "sdx sdy" ] || fail "tarnwick-install install offers '$got', not the disks of list --json"
[ "$(complete_words "$comp/tarncli" _tarncli tarncli pa)" = partresize ] || fail "tarncli subcommands"
[ "$(complete_words "$comp/Tarnwick2Disk" _tarnwick2disk Tarnwick2Disk "")" = "-l -i --help --version" ] ||
  fail "Tarnwick2Disk options"
[ "$(complete_words "$comp/tarnwick-record" _tarnwick_record tarnwick-record --until "")" = "login panic off" ] ||
  fail "tarnwick-record --until values"
case " $(complete_words "$comp/tarnwick-record" _tarnwick_record tarnwick-record --) " in
  *" --timeout "*" --until "*" --all-isos "*) ;; *) fail "tarnwick-record options" ;; esac
[ "$(complete_words "$comp/boot-analyzer" _boot_analyzer boot-analyzer trace t.bin --format "")" = "json csv text" ] ||
  fail "boot-analyzer --format values"

# Purge: the tree is as it was before, the log and the settings made by the programs included.
dpkg --root="$root" --force-script-chrootless --log=/dev/null --purge tarnwick >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg --purge"; }
find "$root" -mindepth 1 -not -path "$root/var/lib/dpkg/*" | sort >"$work/after.txt"
grep -v "^$root/var/lib/dpkg/" "$work/before.txt" | diff - "$work/after.txt" || fail "the purge left files behind"
echo "deb_test: all checks passed"
