// The format of the data partition: parameters, erase of every region, then the regions themselves.
#include "exfat_format.h"

#include "disk_io.h"
#include "exfat_regions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace tarn_exfat;

namespace {

const size_t erase_block_bytes = 1048576;
const char *const volume_label = "Tarnwick";

// Descriptors 0 to 2 must be taken before the disk is written, so that nothing printed by
// accident ends up on the disk.
bool ensure_standard_descriptors(const exfat_target *target)
{
    // The ascending order matters: once the lower numbers are in use, open returns the number
    // being tested. With 0 open and 1 closed, /dev/null lands on 1.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        // The lowest free number is taken, which is fd itself.
        int got = open("/dev/null", O_RDWR);
        if (got < 0) {
            exfat_log(target, 1, "failed to open /dev/null");
            return false;
        }
        // Another thread may have taken the number between the test and the open; the extra
        // descriptor is then of no use. Those on 0 to 2 stay open deliberately.
        if (got > 2)
            close(got);
    }
    return true;
}

bool check_descriptor(const exfat_target *target, const char *device_path)
{
    struct stat st;
    if (fstat(target->fd, &st) != 0) {
        exfat_log(target, 1, "failed to fstat '%s'", device_path);
        return false;
    }
    // Regions are written at given offsets, which a pipe or socket cannot do.
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode)) {
        exfat_log(target, 1, "'%s' is neither a device, nor a regular file", device_path);
        return false;
    }
    return true;
}

// One UTF-16 unit per byte; only plain ASCII is taken.
bool set_label(const exfat_target *target, const char *text)
{
    memset(param.label, 0, sizeof(param.label));
    size_t units = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p >= 0x80) {
            exfat_log(target, 1, "illegal UTF-8 sequence");
            return false;
        }
        // Tested before the store: the 15th unit goes to index 14 and a 16th is refused. Units
        // past the end of the text keep the zeros set above.
        if (units >= 15) {
            exfat_log(target, 1, "name is too long");
            return false;
        }
        param.label[units++] = *p;
    }
    return true;
}

bool set_serial(const exfat_target *target)
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        exfat_log(target, 1, "failed to form volume id");
        return false;
    }
    // Microseconds stay below 1000000 and so fit in the low 20 bits (1048576) without touching the
    // seconds. The cast keeps the low 12 bits of the seconds: 5 s and 3 us give 5 * 1048576 + 3 =
    // 5242883.
    param.serial = static_cast<uint32_t>((static_cast<uint64_t>(now.tv_sec) << 20) |
                                         static_cast<uint64_t>(now.tv_usec));
    return param.serial != 0;
}

// A region starts inside the volume: at its last byte at the latest, never at its end.
bool position_in_volume(const exfat_target *target, uint64_t position)
{
    if (position >= static_cast<uint64_t>(param.volume_bytes)) {
        exfat_log(target, 1, "seek to 0x%lx failed", static_cast<unsigned long>(position));
        return false;
    }
    return true;
}

// Zeroes the bytes of every region, and only those: through the target's zero callback when it
// has one, else from one zeroed block of 1 MiB.
bool erase_regions(const exfat_target *target)
{
    void *block = nullptr;
    if (!target->zero) {
        block = calloc(1, erase_block_bytes);
        if (!block) {
            exfat_log(target, 1, "failed to allocate erase block of %zu bytes", erase_block_bytes);
            return false;
        }
    }
    bool ok = true;
    // The list ends at a null entry. Positions and sizes follow from param, which must be filled
    // before this runs.
    for (int i = 0; ok && objects[i]; i++) {
        uint64_t position = get_entry_position(i);
        if (!position_in_volume(target, position)) {
            ok = false;
            break;
        }
        uint64_t size = objects[i]->size();
        if (target->zero) {
            // The callback gets offsets of the descriptor, not of the volume, hence the added
            // target->offset.
            if (target->zero(target->ctx, target->offset + position, size) != 0) {
                exfat_log(target, 1, "failed to erase region at 0x%lx", static_cast<unsigned long>(position));
                ok = false;
            }
            continue;
        }
        // Rounded up by the remainder, so a partial last block counts. A region of 2621440 bytes
        // gives 3 blocks: two full ones, then 524288 bytes from offset 2097152. The shortened
        // length keeps the zeros inside the region.
        uint64_t blocks = size / erase_block_bytes + (size % erase_block_bytes != 0);
        for (uint64_t b = 0; b < blocks; b++) {
            uint64_t done = b * erase_block_bytes;
            size_t len = size - done < erase_block_bytes ? static_cast<size_t>(size - done) : erase_block_bytes;
            if (tarn_pwrite_full(target->fd, block, len, target->offset + position + done) !=
                static_cast<ssize_t>(len)) {
                exfat_log(target, 1, "failed to erase block %lu/%lu at 0x%lx", static_cast<unsigned long>(b + 1),
                          static_cast<unsigned long>(blocks), static_cast<unsigned long>(position));
                ok = false;
                break;
            }
        }
    }
    // With a zero callback block is still null, which free accepts.
    free(block);
    return ok;
}

// Must follow erase_regions, which zeroes the same ranges and would wipe what is written here. The
// first region that fails ends the format, leaving the earlier ones on the disk.
bool write_regions(const exfat_target *target)
{
    for (int i = 0; objects[i]; i++) {
        uint64_t position = get_entry_position(i);
        if (!position_in_volume(target, position))
            return false;
        if (objects[i]->write(target, target->offset + position) != 0)
            return false;
    }
    return true;
}

bool format_target(const exfat_target *target, const char *device_path, int cluster_shift)
{
    if (!check_descriptor(target, device_path))
        return false;
    // Also keeps a negative size out of the later casts to uint64_t, where it would become a huge
    // volume.
    if (target->size < 1) {
        exfat_log(target, 1, "failed to get size of '%s'", device_path);
        return false;
    }

    // param is one shared record that the layout functions read, so it is filled before any of
    // them is called. exfat_volume_fits sets the same record for a while and puts it back; the two
    // must not run at the same time.
    param.sector_shift = 9;
    param.partition_offset = 0;
    param.volume_bytes = target->size;
    param.cluster_shift = setup_spc_bits(cluster_shift, target->size, target);
    if (param.cluster_shift == -1)
        return false;
    if (!set_label(target, volume_label) || !set_serial(target))
        return false;

    // The last refusal before the first write: up to here the volume is as it was. A volume that
    // ends exactly at the layout's end is accepted.
    if (static_cast<uint64_t>(param.volume_bytes) < get_layout_end()) {
        exfat_human_bytes vh;
        exfat_humanize_bytes(static_cast<uint64_t>(param.volume_bytes), &vh);
        exfat_log(target, 1, "too small device (%lu %s)", vh.value, vh.unit);
        return false;
    }

    exfat_log(target, 2, "Creating... ");
    // The || keeps the order and skips the writing when the erase failed.
    if (!erase_regions(target) || !write_regions(target))
        return false;

    exfat_log(target, 2, "Flushing... ");
    // Errors of writes that were only cached may first show up here, so the format counts as done
    // only after this succeeds.
    if (fsync(target->fd) != 0) {
        exfat_log(target, 1, "fsync failed: %s", strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int tarnwick_format_exfat(const exfat_target *target, int cluster_shift)
{
    if (!target)
        return 1;
    // Messages print the path with %s, which must not be given a null pointer.
    const char *device_path = target->device_path ? target->device_path : "";
    if (!ensure_standard_descriptors(target))
        return 1;
    return format_target(target, device_path, cluster_shift) ? 0 : 1;
}
