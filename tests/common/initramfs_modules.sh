# initramfs_add_modules ROOT MODULES_DIR MODULE...: copies each kernel MODULE (its name as in
# modules.dep, "-" or "_" alike) from MODULES_DIR (/lib/modules/RELEASE) into ROOT's tree of the
# same name, with every module modules.dep says it needs, and indexes them there (depmod), as a
# distribution's initramfs holds them. Source it from bash; returns non-zero with a message when a
# module is not there.
initramfs_add_modules() {
  local root=$1 mods=$2 m line f release
  shift 2
  release=$(basename "$mods")
  mkdir -p "$root$mods"
  for m in "$@"; do
    line=$(grep -E "/${m//_/[-_]}\.ko(\.[a-z]+)?:" "$mods/modules.dep") ||
      { echo "initramfs_add_modules: $m is not a module of $release" >&2; return 1; }
    for f in ${line//:/}; do
      mkdir -p "$root$mods/$(dirname "$f")"
      cp "$mods/$f" "$root$mods/$f"
    done
  done
  cp "$mods"/modules.builtin* "$mods/modules.order" "$root$mods/" 2>/dev/null
  depmod -b "$root${mods%/lib/modules/*}" "$release"
}
