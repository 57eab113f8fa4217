#!/usr/bin/env bash
# Makes fuzz/corpus/fs_extent: the first 4 KiB of volumes made by Debian's formatters (exFAT, NTFS,
# FAT16, FAT32, ext4 with 64-bit block numbers, XFS), and the first 68 KiB of a btrfs volume (its
# superblock at 64 KiB), where every length field the reader takes lies.
# Usage: fuzz/make_fs_extent_corpus.sh     (needs exfatprogs, ntfs-3g, dosfstools, e2fsprogs,
# xfsprogs, btrfs-progs)
set -eu
out=$(cd "$(dirname "$0")" && pwd)/corpus/fs_extent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
make() { # name size bytes-kept command...
  local name=$1 size=$2 keep=$3
  shift 3
  rm -f "$work/v"
  truncate -s "$size" "$work/v"
  "$@" "$work/v" >/dev/null 2>&1
  head -c "$keep" "$work/v" >"$out/$name"
}
make exfat 64M 4096 mkfs.exfat
make ntfs 64M 4096 mkntfs -q -F -Q
make fat16 64M 4096 mkfs.fat -F 16
make fat32 64M 4096 mkfs.fat -F 32
make ext4 64M 4096 mkfs.ext4 -q -F -O 64bit
make xfs 300M 4096 mkfs.xfs -q -f
make btrfs 128M 69632 mkfs.btrfs -q -f
