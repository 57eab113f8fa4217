#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages when any is missing.
# Idempotent and quiet when everything is there.
set -eu
packages=(
  cmake g++ make pkg-config libgtest-dev libgmock-dev liblzma-dev xz-utils
  qtbase5-dev qtbase5-dev-tools
  util-linux exfatprogs exfat-fuse fuse3 dosfstools mtools gdisk fdisk
  python3 jq clang libclang-rt-14-dev
  grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin shim-signed sbsigntool syslinux-common
  xorriso ovmf ovmf-ia32 qemu-system-x86 qemu-utils linux-image-amd64 busybox-static cpio openssl
  xvfb xauth nasm fonts-wqy-microhei ntfs-3g qttranslations5-l10n chromium
  dpkg-dev file scdoc gzip lintian man-db groff-base desktop-file-utils appstream bash-completion
  gettext isolinux tesseract-ocr ipxe memtest86+ debian-installer-12-netboot-amd64
  kmod binutils debootstrap squashfs-tools xfsprogs btrfs-progs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
