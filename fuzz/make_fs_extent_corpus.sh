#!/usr/bin/env bash
# Makes fuzz/corpus/fs_extent: the first 4 KiB of volumes made by Debian's formatters (exFAT, NTFS,
# FAT16, FAT32, ext4 with 64-bit block numbers), where every length field the reader takes lies.
# Usage: fuzz/make_fs_extent_corpus.sh     (needs exfatprogs, ntfs-3g, dosfstools, e2fsprogs)
set -eu
out=$(cd "$(dirname "$0")" && pwd)/corpus/fs_extent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
make() { # name command...
  local name=$1
  shift
  rm -f "$work/v"
  truncate -s 64M "$work/v"
  "$@" "$work/v" >/dev/null 2>&1
  head -c 4096 "$work/v" >"$out/$name"
}
make exfat mkfs.exfat
make ntfs mkntfs -q -F -Q
make fat16 mkfs.fat -F 16
make fat32 mkfs.fat -F 32
make ext4 mkfs.ext4 -q -F -O 64bit
