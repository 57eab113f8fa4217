#!/usr/bin/env bash
# Writes the small seed corpora of run_engine_fuzz.sh into fuzz/corpus/ (they are committed; run
# this again only to renew them). Needs sgdisk, sfdisk and mtools; makes its disks in image files.
set -eu
cd "$(dirname "$0")"
c=corpus
rm -rf "$c/engine_request" "$c/cli_tables" "$c/engine_probe" "$c/engine_settings"
mkdir -p "$c/engine_request" "$c/cli_tables" "$c/engine_probe" "$c/engine_settings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

n=0
req() { n=$((n + 1)); printf '%s' "$1" > "$c/engine_request/req$n.json"; }
req '{"method":"sysinfo"}'
req '{"method":"get_percent"}'
req '{"method":"get_dev_list","alldev":1}'
req '{"method":"sel_language","language":"English (English)"}'
req '{"method":"sel_partstyle","partstyle":1}'
req '{"method":"install","disk":"sdb","reserve_space":"1048576","partstyle":1,"secure_boot":0,"align_4kb":1,"fs_type":0,"cluster_sectors":0}'
req '{"method":"update","disk":"sdb","secure_boot":1}'
req '{"method":"clean","disk":"sdb"}'
req '{"a":[1,-1,18446744073709551616,true,false,null,"x\"",{"b":{}}],"method":"get_percent","a":2}'
req '[ { } , [ ] , "\u00e9" ]'

# Disk heads for tarncli: 8 bytes of size in sectors, then the first 17408 bytes of the disk (or
# as many as given).
head_seed() { # name sectors file [bytes]
    { python3 -c "import sys,struct; sys.stdout.buffer.write(struct.pack('<Q', $2))"; head -c "${4:-17408}" "$3"; } > "$c/cli_tables/$1"
}
truncate -s 64M "$work/gpt.img"
sgdisk -n1:2048:+20M -n2:0:+32M -c2:RODAVEZ -A2:set:63 "$work/gpt.img" >/dev/null
head_seed gpt-two-parts 131072 "$work/gpt.img"
truncate -s 64M "$work/gpt1.img"
sgdisk -n1:2048:+20M "$work/gpt1.img" >/dev/null
head_seed gpt-room-behind 131072 "$work/gpt1.img"
truncate -s 64M "$work/mbr.img"
printf 'start=2048, size=40960, type=7, bootable\nstart=43008, size=65536, type=ef\n' | sfdisk -q "$work/mbr.img"
head_seed mbr-two-parts 131072 "$work/mbr.img"
# Another tool's GPT: 256 entries, in sectors 2 to 65.
truncate -s 64M "$work/gpt256.img"
sgdisk --resize-table=256 -n1:2048:+20M "$work/gpt256.img" >/dev/null
head_seed gpt-256-entries 131072 "$work/gpt256.img" 33792

# Disks for the probe: the head, then the first 64 KiB of a FAT16 EFI partition with grub.cfg.
export MTOOLS_SKIP_CHECK=1
mkfs.fat -F 16 -C "$work/efi.img" 32768 >/dev/null
mmd -i "$work/efi.img" ::/EFI ::/EFI/BOOT ::/grub
printf 'TARNWICK_VERSION="1.0.09"\n' > "$work/grub.cfg"
mcopy -i "$work/efi.img" "$work/grub.cfg" ::/grub/grub.cfg
echo x > "$work/real"
mcopy -i "$work/efi.img" "$work/real" ::/EFI/BOOT/grubx64_real.efi
for style in gpt mbr; do
    truncate -s 96M "$work/p-$style.img"
    if [ $style = gpt ]; then
        sgdisk -n1:2048:129023 -n2:129024:194559 -c2:RODAVEZ "$work/p-$style.img" >/dev/null
    else
        printf 'start=2048, size=126976, type=7, bootable\nstart=129024, size=65536, type=ef\n' | sfdisk -q "$work/p-$style.img"
    fi
    { head -c 17408 "$work/p-$style.img"; head -c 65536 "$work/efi.img"; } > "$c/engine_probe/installed-$style"
done

printf '[Tarnwick]\nLanguage=English (English)\nPartStyle=1\nShowAllDevice=0\n' > "$c/engine_settings/plain.ini"
printf 'Language=\r\nPartStyle= -7 \t\r\nShowAllDevice=99999999999\nPartStyle=1\n' > "$c/engine_settings/odd.ini"
python3 -c "print('Language=' + 'x' * 300)" > "$c/engine_settings/long.ini"
