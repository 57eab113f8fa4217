#!/usr/bin/env bash
# bash completion of every program, from the completion files of the source tree, as bash would
# offer the words (the programs of BIN_DIRS first on PATH, for completions that ask them).
# Usage: completion_test.sh SOURCE_DIR BIN_DIR...   Exit 77: skipped (the reason is printed).
set -eu
src=$(cd "$1" && pwd)
shift
bins=
for dir in "$@"; do bins=$bins$(cd "$dir" && pwd):; done
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; failed=1; }
[ -r /usr/share/bash-completion/bash_completion ] || skip "bash-completion is not installed"
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
complete_words() { # program function words...
  local file=$src/package/completion/$1 fn=$2
  shift 2
  (cd "$work" && PATH=$bins$PATH bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; fn=$2; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; "$fn"; echo "${COMPREPLY[*]}"' \
    _ "$file" "$fn" "$@")
}
expect() { # what wanted got
  [ "$2" = "$3" ] || fail "$1: offered '$3', wanted '$2'"
}
expect_has() { # what word got
  case " $3 " in *" $2 "*) ;; *) fail "$1: '$2' not among '$3'" ;; esac
}
mkdir -p "$work/logs"
touch "$work/debian.iso"

for program in Tarnwick2Disk tarnwick-install tarncli boot-analyzer tarnwick-record; do
  [ -f "$src/package/completion/$program" ] || fail "no completion file for $program"
done

expect "Tarnwick2Disk options" "-l -i --help --version" "$(complete_words Tarnwick2Disk _tarnwick2disk Tarnwick2Disk "")"
expect "Tarnwick2Disk -l FILE" "debian.iso" "$(complete_words Tarnwick2Disk _tarnwick2disk Tarnwick2Disk -l deb)"

got=$(complete_words tarnwick-record _tarnwick_record tarnwick-record --)
for option in --timeout --until --uefi --iso --all-isos --bios --force --quiet --qemu --firmware-dir --convert-trace \
              --help --version; do
  expect_has "tarnwick-record options" "$option" "$got"
done
expect "tarnwick-record --until" "login panic off" "$(complete_words tarnwick-record _tarnwick_record tarnwick-record --until "")"
expect "tarnwick-record TARGET" "debian.iso" "$(complete_words tarnwick-record _tarnwick_record tarnwick-record deb)"
expect "tarnwick-record --firmware-dir" "logs" "$(complete_words tarnwick-record _tarnwick_record tarnwick-record --firmware-dir lo)"
expect "tarnwick-record after --" "" "$(complete_words tarnwick-record _tarnwick_record tarnwick-record x.iso log -- -m)"
expect "tarnwick-record --timeout" "" "$(complete_words tarnwick-record _tarnwick_record tarnwick-record --timeout "")"

expect "tarncli subcommands" "partresize" "$(complete_words tarncli _tarncli tarncli pa)"
expect "tarncli partresize modes" "-c -t -p -s -g -b" "$(complete_words tarncli _tarncli tarncli partresize -)"
expect "boot-analyzer --format" "json csv text" "$(complete_words boot-analyzer _boot_analyzer boot-analyzer trace t.bin --format "")"
expect_has "tarnwick-install install options" "--reserve" "$(complete_words tarnwick-install _tarnwick_install tarnwick-install install --)"

[ $failed = 0 ] || exit 1
echo "completion_test: all checks passed"
