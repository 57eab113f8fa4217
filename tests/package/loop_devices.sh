# Loop devices of a test script over files it made: every device attached here is detached by
# loop_detach_all, which the script calls from its EXIT trap, also when a check fails.
# Source it from bash.
loop_devices=()

loop_attach() { # VAR FILE [losetup options]: attaches a free loop device and stores it in VAR
  # own names unlike any caller's variable, which printf -v must reach
  local loop_attach_var=$1 loop_attach_dev
  shift
  loop_attach_dev=$(losetup -f --show "$@") || return 1
  loop_devices+=("$loop_attach_dev")
  printf -v "$loop_attach_var" '%s' "$loop_attach_dev"
}

loop_detach() { # DEVICE
  losetup -d "$1"
  local keep=() l
  for l in "${loop_devices[@]}"; do [ "$l" = "$1" ] || keep+=("$l"); done
  loop_devices=("${keep[@]}")
}

loop_detach_all() {
  local l
  for l in "${loop_devices[@]}"; do losetup -d "$l" 2>/dev/null; done
  loop_devices=()
}
