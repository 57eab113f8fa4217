#!/usr/bin/env bash
# Install and update on a loop device throttled like a real USB stick (20 MiB/s write, 30 MiB/s
# read), beside the floor of the same work done with standard tools on the same device in the
# same run, in alternating pairs; then the memory of installs on sparse disks up to 16 TiB.
#
# The throttled device: a loop device over a sparse file the script creates, limited by the
# block I/O controller of the machine's cgroups, for the processes the script puts into a cgroup
# of its own:
#   - cgroup v1: /sys/fs/cgroup/blkio/<new group>/blkio.throttle.write_bps_device and
#     blkio.throttle.read_bps_device get "MAJOR:MINOR BYTES_PER_SECOND" of the loop device;
#   - cgroup v2 (when the io controller is enabled): <new group>/io.max gets
#     "MAJOR:MINOR wbps=... rbps=...".
# Direct I/O and the writes a flush (fsync) pushes out are charged to the process that issues them,
# so both the install's and the peers' I/O are throttled alike. Without either controller the
# script says so and measures the unthrottled device.
#
# The floor is the least work that does the job and proves it: xz -dc of core.img.xz and
# tarnwick.disk.img.xz straight into dd oflag=direct at their places; for an install mkfs.exfat
# -L Tarnwick on partition 1 (through a loop device over partition 1, throttled the same) and the
# table written once (GPT: head and tail), for an update sector 0; one sync; then every byte
# written read back once with O_DIRECT (the 32 MiB of partition 2, the first MiB with stage 1 and
# the table, the GPT's tail, as many bytes of partition 1 as mkfs.exfat wrote); and the one-second
# pause the install makes when the disk's partition style changes (counted when the install's log
# shows it). Beside each case the bench prints what each step of the install or update read and
# wrote (install_tool --steps). The update compares the pages of the disk's first and last MiB with
# what it read there when it opened the disk and writes only those that differ: "update" runs it
# over the same release (those pages hold its bytes already), "update-other" over another release's
# stage-1 image and EFI partition tail (random bytes put there before the run), where it writes them
# all. Targets: install and update at most 1.10 of the floor, MBR and GPT.
# Memory target: peak RSS plus the memory files of the install at most 64 MiB at every disk size
# up to 16 TiB.
#
# Usage: sudo bash bench/install_bench.sh [BUILD_DIR [PACKAGE_DIR]]   (RUNS=5, WRITE_BPS, READ_BPS,
#   CASES="update 16G 0,update-other 16G 1" to run only those cases, MEMORY=0 to leave the memory rows out)
#   BUILD_DIR holds tests/engine/install_tool (default: build); PACKAGE_DIR defaults to
#   BUILD_DIR/package when it holds boot images, else to the engine tests' package fixture.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$(pwd)/$build/tests/engine/install_tool
[ -x "$tool" ] || { echo "missing $tool: build the tree first (cmake --build $build)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root for loop devices and cgroups" >&2; exit 2; }
for t in xz dd mkfs.exfat losetup /usr/bin/time; do
    command -v "$t" >/dev/null || { echo "$t is not installed" >&2; exit 2; }
done
pkg=${2:-}
if [ -z "$pkg" ]; then
    if [ -f "$build/package/tarnwick/tarnwick.disk.img.xz" ]; then pkg=$build/package
    else pkg=$build/tests/engine/package_fixture; fi
fi
pkg=$(cd "$pkg" && pwd)
runs=${RUNS:-5}
write_bps=${WRITE_BPS:-20971520}
read_bps=${READ_BPS:-31457280}
MiB=1048576

work=$(mktemp -d "${WORK_PARENT:-/tmp}/tarn-install-bench-XXXXXX")
loops=()
cg=
cleanup() {
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    [ -z "$cg" ] || rmdir "$cg" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# --- the throttle ---------------------------------------------------------------------------
mode=none
if [ -w /sys/fs/cgroup/blkio/cgroup.procs ] && [ -e /sys/fs/cgroup/blkio/blkio.throttle.write_bps_device ]; then
    mode=v1
    cg=$(mktemp -d /sys/fs/cgroup/blkio/tarn-install-bench-XXXXXX 2>/dev/null || true)
    if [ -z "$cg" ]; then cg=/sys/fs/cgroup/blkio/tarn-install-bench-$$; mkdir "$cg"; fi
else
    for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
        if [ -f "$root/cgroup.controllers" ] && grep -qw io "$root/cgroup.controllers"; then
            mode=v2
            cg=$root/tarn-install-bench-$$
            mkdir "$cg"
            grep -qw io "$root/cgroup.subtree_control" || echo +io > "$root/cgroup.subtree_control"
            break
        fi
    done
fi
throttle() { # throttle DEVICE: the limits for the loop device in the script's cgroup
    local mm
    mm=$(cat "/sys/block/$(basename "$1")/dev")
    case $mode in
        v1) echo "$mm $write_bps" > "$cg/blkio.throttle.write_bps_device"
            echo "$mm $read_bps" > "$cg/blkio.throttle.read_bps_device" ;;
        v2) echo "$mm wbps=$write_bps rbps=$read_bps" > "$cg/io.max" ;;
    esac
}
in_group() { # in_group CMD...: runs the command inside the throttled cgroup
    if [ "$mode" = none ]; then "$@"; else bash -c 'echo $$ > "$0/cgroup.procs"; exec "$@"' "$cg" "$@"; fi
}
attach() { # attach FILE [LOSETUP OPTIONS]: a throttled loop device, detached at the end
    local l
    l=$(losetup -f --show "${@:2}" "$1")
    loops+=("$l")
    throttle "$l"
    echo "$l"
}
detach() {
    local l keep=()
    losetup -d "$1"
    for l in "${loops[@]}"; do [ "$l" = "$1" ] || keep+=("$l"); done
    loops=("${keep[@]+"${keep[@]}"}")
}
sectors() { awk -v f="$2" '{print $f}' "/sys/block/$(basename "$1")/stat"; } # 3 read, 7 written
now_us() { echo $(( $(date +%s%N) / 1000 )); }
ddw_once() { # ddw_once DEVICE OFFSET BYTES: O_DIRECT write of BYTES of zeros at OFFSET, not flushed
    in_group dd if=/dev/zero of="$1" bs="$3" count=1 seek="$2" iflag=fullblock \
        oflag=direct,seek_bytes conv=notrunc status=none
}
ddr() { # ddr DEVICE OFFSET BYTES: O_DIRECT read of BYTES at OFFSET
    in_group dd if="$1" of=/dev/null bs="$3" count=1 skip="$2" iflag=direct,skip_bytes,fullblock status=none
}

case $mode in
    v1) echo "throttle: cgroup v1 blkio.throttle, $((write_bps / MiB)) MiB/s write, $((read_bps / MiB)) MiB/s read ($cg)" ;;
    v2) echo "throttle: cgroup v2 io.max, $((write_bps / MiB)) MiB/s write, $((read_bps / MiB)) MiB/s read ($cg)" ;;
    *) echo "throttle: neither cgroup v1 blkio.throttle nor v2 io.max is available here; the device is NOT throttled" ;;
esac
echo "package: $pkg"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- one install or update and its floor ------------------------------------------------------
# ours KIND SIZE STYLE: runs install_tool on a fresh disk; sets ours_us, ours_w, ours_r, p1, c1, p2, paused.
ours() {
    local kind=$1 size=$2 style=$3 img=$work/disk.img loop r0 w0 t0 t1 opts=(--no-align)
    rm -f "$img"
    truncate -s "$size" "$img"
    loop=$(attach "$img")
    if [ "$kind" != install ]; then
        TARN_INSTALL_TOOL_LOG=$work/prep.log in_group "$tool" --no-align "$pkg" "$(basename "$loop")" "$style" 0 >/dev/null
        opts=(--update)
    fi
    if [ "$kind" = update-other ]; then
        # Another release's bytes where the update compares before it writes: the stage-1 image
        # behind its first sector, and the disk's last MiB of the EFI partition (unthrottled).
        local at=512 core efi_end
        [ "$style" = 1 ] && at=17408
        core=$(xz -dc "$pkg/boot/core.img.xz" | wc -c)
        efi_end=$(grep -ho 'Part2StartSector:[0-9]*' "$work/prep.log" | tail -n 1 | cut -d: -f2)
        efi_end=$(( efi_end * 512 + 32 * MiB ))
        head -c $((core - 512)) /dev/urandom | dd of="$loop" bs=64K oflag=seek_bytes seek=$((at + 512)) conv=notrunc status=none
        head -c $((MiB - 16896)) /dev/urandom | dd of="$loop" bs=64K oflag=seek_bytes seek=$((efi_end - MiB + 16896)) conv=notrunc status=none
        sync "$loop"
    fi
    : > "$work/ours.log"
    r0=$(sectors "$loop" 3); w0=$(sectors "$loop" 7)
    t0=$(now_us)
    TARN_INSTALL_TOOL_LOG=$work/ours.log in_group "$tool" --steps "${opts[@]}" "$pkg" "$(basename "$loop")" "$style" 0 >"$work/out" ||
        { cat "$work/out"; exit 1; }
    t1=$(now_us)
    ours_us=$((t1 - t0))
    ours_r=$(( ($(sectors "$loop" 3) - r0) * 512 )); ours_w=$(( ($(sectors "$loop" 7) - w0) * 512 ))
    local layout
    layout=$(grep -ho 'Part1StartSector:[0-9]* Part1SectorCount:[0-9]* Part2StartSector:[0-9]*' "$work/ours.log" "$work/prep.log" 2>/dev/null | tail -n 1)
    p1=$(echo "$layout" | sed 's/.*Part1StartSector:\([0-9]*\).*/\1/')
    c1=$(echo "$layout" | sed 's/.*Part1SectorCount:\([0-9]*\).*/\1/')
    p2=$(echo "$layout" | sed 's/.*Part2StartSector:\([0-9]*\).*/\1/')
    paused=0
    grep -q 'Wait for format part1 (partstyle changed)' "$work/ours.log" && paused=1
    detach "$loop"
    rm -f "$img" "$work/prep.log"
}

# floor KIND SIZE STYLE: the least work that does the job and proves it, with standard tools on a
# fresh disk of the same size; uses p1, c1, p2, paused of the install; sets floor_us, floor_w,
# floor_r. Both images decoded by xz straight into dd with O_DIRECT at their places; for an install
# mkfs.exfat -L Tarnwick on partition 1 and the table written once (GPT: head and tail); sector 0
# for an update; one sync; then every byte written read back once with O_DIRECT: partition 2, the
# stage-1 area with the table, and partition 1's metadata (as many bytes as mkfs.exfat wrote).
floor() {
    local kind=$1 size=$2 style=$3 img=$work/disk.img loop part r0 w0 t0 t1 bytes
    local stage1_at=512 efi_at=$((p2 * 512)) efi_len=$((32 * MiB))
    [ "$style" = 1 ] && stage1_at=17408
    rm -f "$img"
    truncate -s "$size" "$img"
    bytes=$(stat -c %s "$img")
    loop=$(attach "$img")
    r0=$(sectors "$loop" 3); w0=$(sectors "$loop" 7)
    local mk_w=0 mk_r=0 pr0=0
    t0=$(now_us)
    in_group bash -c 'xz -dc "$1" | dd of="$2" bs=64K iflag=fullblock oflag=direct,seek_bytes seek="$3" conv=notrunc status=none' \
        _ "$pkg/boot/core.img.xz" "$loop" "$stage1_at"
    in_group bash -c 'xz -dc "$1" | dd of="$2" bs=1M iflag=fullblock oflag=direct,seek_bytes seek="$3" conv=notrunc status=none' \
        _ "$pkg/tarnwick/tarnwick.disk.img.xz" "$loop" "$efi_at"
    if [ "$kind" = install ]; then
        part=$(attach "$img" -o $((p1 * 512)) --sizelimit $((c1 * 512)))
        local pw0
        pw0=$(sectors "$part" 7); pr0=$(sectors "$part" 3)
        in_group mkfs.exfat -L Tarnwick "$part" >/dev/null
        if [ "$style" = 1 ]; then
            ddw_once "$loop" 0 17408
            ddw_once "$loop" $((bytes - 16896)) 16896
        else
            ddw_once "$loop" 0 512
        fi
        [ "$paused" = 1 ] && sleep 1
        in_group sync "$part" "$loop"
        mk_w=$(( ($(sectors "$part" 7) - pw0) * 512 ))
        [ "$mk_w" -gt 0 ] && ddr "$part" 0 "$mk_w"
        mk_r=$(( ($(sectors "$part" 3) - pr0) * 512 ))
        [ "$style" = 1 ] && ddr "$loop" $((bytes - 16896)) 16896
    else
        ddw_once "$loop" 0 512
        in_group sync "$loop"
    fi
    ddr "$loop" "$efi_at" "$efi_len"
    ddr "$loop" 0 "$MiB"
    t1=$(now_us)
    floor_us=$((t1 - t0))
    floor_r=$(( ($(sectors "$loop" 3) - r0) * 512 + mk_r ))
    floor_w=$(( ($(sectors "$loop" 7) - w0) * 512 + mk_w ))
    [ "$kind" = install ] && detach "$part"
    detach "$loop"
    rm -f "$img"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%s-%s", v[1], v[NR] }'; }

# update: the same release again, so the pages it compares at the disk's ends hold its bytes
# already; update-other: another release's bytes there, so it writes them all.
cases=("install 16G 0" "install 16G 1" "install 256G 1" "update 16G 0" "update 16G 1" "update 256G 1"
       "update-other 16G 0" "update-other 16G 1")
[ -z "${CASES:-}" ] || IFS=, read -r -a cases <<< "$CASES"
for c in "${cases[@]}"; do
    set -- $c
    kind=$1 size=$2 style=$3
    name="$kind $size $([ "$style" = 1 ] && echo GPT || echo MBR)"
    : > "$work/t.ours"; : > "$work/t.floor"; : > "$work/t.ratio"
    for ((r = 0; r < runs; r++)); do
        ours "$kind" "$size" "$style"
        floor "$kind" "$size" "$style"
        echo $((ours_us / 1000)) >> "$work/t.ours"
        echo $((floor_us / 1000)) >> "$work/t.floor"
        awk -v a="$ours_us" -v b="$floor_us" 'BEGIN { printf "%.3f\n", a / b }' >> "$work/t.ratio"
    done
    echo "== $name, $runs alternating pairs (load now $(cut -d' ' -f1-3 /proc/loadavg))"
    echo "  ours:  $tool $([ "$kind" = install ] && echo --no-align || echo --update) $pkg LOOP $style 0$([ "$kind" = update-other ] && echo " (over another release's stage-1 image and EFI partition tail)")"
    echo "         median $(median < "$work/t.ours") ms (spread $(spread < "$work/t.ours") ms), written $((ours_w / MiB)) MiB, read $((ours_r / MiB)) MiB$([ "$paused" = 1 ] && echo ", with the 1 s pause of the style change")"
    echo "  floor: xz -dc core.img.xz and tarnwick.disk.img.xz | dd oflag=direct at their places$([ "$kind" = install ] && echo "; mkfs.exfat -L Tarnwick of partition 1; the table once" || echo "; sector 0")$([ "$paused" = 1 ] && echo "; sleep 1"); one sync; every byte written read back once (iflag=direct)"
    echo "         median $(median < "$work/t.floor") ms (spread $(spread < "$work/t.floor") ms), written $((floor_w / MiB)) MiB, read $((floor_r / MiB)) MiB"
    echo "  ours, step by step (the last run; the device's counters beside the engine's progress):"
    grep '^step ' "$work/out" | sed 's/^step /         /'
    echo "  ours / floor per pair: median $(median < "$work/t.ratio") (spread $(spread < "$work/t.ratio")), target at most 1.10"
done

# --- memory at every size --------------------------------------------------------------------
# Peak RSS of the install, and the most its memory files (memfd, or any file on tmpfs/ramfs: the
# staged volume, and for NTFS the volume mkntfs writes, when they are kept in memory) held at one
# time, sampled from /proc/PID/fd of the install and its children while it runs (each file counted once); unthrottled, since memory does not depend on
# speed.
memory_row() { # memory_row SIZE [--ntfs]
    local size=$1 img=$work/disk.img loop pid memfd_max=0 held rss procs child p
    rm -f "$img"
    truncate -s "$size" "$img"
    loop=$(losetup -f --show "$img")
    loops+=("$loop")
    /usr/bin/time -f %M -o "$work/peak" "$tool" ${2:-} "$pkg" "$(basename "$loop")" 1 0 >"$work/out" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        procs="$pid"
        for child in $(pgrep -P "$pid" 2>/dev/null); do   # the install, and what it runs (mkntfs)
            procs="$procs $child $(pgrep -P "$child" 2>/dev/null | tr '\n' ' ')"
        done
        held=$(for p in $procs; do
                   for f in /proc/"$p"/fd/*; do
                       # Memory files, and files on tmpfs or ramfs (memory too, whatever their name).
                       case $(readlink "$f" 2>/dev/null) in
                           /memfd:*) stat -L -c '%i %b' "$f" 2>/dev/null ;;
                           /*) case $(stat -f -L -c %T "$f" 2>/dev/null) in
                                   tmpfs|ramfs) stat -L -c '%i %b' "$f" 2>/dev/null ;;
                               esac ;;
                       esac
                   done
               done | sort -u | awk '{ s += $2 * 512 } END { print s + 0 }')
        [ "$held" -gt "$memfd_max" ] && memfd_max=$held
        sleep 0.01
    done
    wait "$pid" || { cat "$work/out"; exit 1; }
    rss=$(( $(cat "$work/peak") * 1024 ))
    echo "  $size${2:+ $2}: $tool ${2:+$2 }$pkg LOOP 1 0: peak RSS $((rss / MiB)) MiB + memory files $((memfd_max / 1024)) KiB = $(( (rss + memfd_max) / MiB )) MiB"
    detach "$loop"
    rm -f "$img"
}
[ "${MEMORY:-1}" = 0 ] && exit 0
echo "== memory: peak RSS plus the memory files of the install at one time (target at most 64 MiB)"
for size in 16G 2T $((16 * 1024 * 1024 * 1024 * 1024 - 4096)); do
    memory_row "$size"
done
if command -v mkntfs >/dev/null; then
    for size in 16G 2T; do
        memory_row "$size" --ntfs
    done
else
    echo "  (NTFS left out: mkntfs is not installed, package ntfs-3g)"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
