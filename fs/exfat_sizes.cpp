// Cluster shift choice and readable byte figures for the formatter's messages.
#include "exfat_format.h"

#include <cstdarg>
#include <cstdio>

namespace {

const uint64_t max_cluster_count = 0xFFFFFFF6;
// Clusters of at most 32 MiB: sector shift 9 plus cluster shift 16.
const int max_cluster_shift = 16;

// Picks a shift from the volume size: 3 (4 KiB clusters) below 256 MiB, 6 (32 KiB) below 32 GiB,
// then 8 (128 KiB), and -1 when even the largest cluster leaves too many.
int default_shift(int64_t volume_bytes)
{
    if (volume_bytes < 268435456)
        return 3;
    if (volume_bytes < (int64_t(1) << 35))
        return 6;
    // The bound is exactly max_cluster_count clusters of 128 KiB: 0xFFFFFFF6 * 0x20000.
    if (volume_bytes <= int64_t(0x1FFFFFFEC0000))
        return 8;
    uint64_t v = static_cast<uint64_t>(volume_bytes);
    for (int shift = 9; shift <= max_cluster_shift; shift++) {
        uint64_t cluster = uint64_t(512) << shift;
        // A partial last cluster counts as a whole one here.
        if (v / cluster + (v % cluster != 0) <= max_cluster_count)
            return shift;
    }
    return -1;
}

} // namespace

void exfat_humanize_bytes(uint64_t value, exfat_human_bytes *out)
{
    static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    const unsigned last_unit = sizeof(units) / sizeof(units[0]) - 1;
    unsigned unit = 0;
    uint64_t figure = value;
    // Zero is divisible by 1024 at every step and would otherwise climb to "0 EB".
    if (value != 0) {
        // Moves up a unit while nothing is lost or the figure exceeds 10239: 1536 stays "1536
        // bytes", 20000 becomes "20 KB".
        while (unit < last_unit && (figure % 1024 == 0 || figure > 10239)) {
            unit++;
            uint64_t div = uint64_t(1) << (10 * unit);
            // Dividing the original value, not the last figure, keeps rounding errors from adding
            // up.
            figure = value / div + (value % div >= div / 2 ? 1 : 0);
        }
    }
    out->value = static_cast<unsigned long>(figure);
    out->unit = units[unit];
}

// A shift of -1 asks for the default; any other is checked and returned unchanged, or refused with
// a logged message and -1.
int setup_spc_bits(int shift, int64_t volume_bytes, const exfat_target *log_to)
{
    int fallback = default_shift(volume_bytes);
    if (shift == -1) {
        if (fallback < 0) {
            exfat_human_bytes vh;
            exfat_humanize_bytes(static_cast<uint64_t>(volume_bytes), &vh);
            exfat_log(log_to, 1, "too big device (%lu %s)", vh.value, vh.unit);
        }
        return fallback;
    }
    if (shift < 0 || shift > max_cluster_shift) {
        exfat_log(log_to, 1, "invalid cluster shift %d", shift);
        return -1;
    }
    uint64_t cluster = uint64_t(512) << shift;
    if (static_cast<uint64_t>(volume_bytes) / cluster <= max_cluster_count)
        return shift;
    exfat_human_bytes ch, vh;
    exfat_humanize_bytes(cluster, &ch);
    exfat_humanize_bytes(static_cast<uint64_t>(volume_bytes), &vh);
    // The hint is in sectors per cluster, not a shift: a fallback of 8 prints "-s 256".
    exfat_log(log_to, 1, "cluster size %lu %s is too small for %lu %s volume, try -s %d", ch.value, ch.unit,
                            vh.value, vh.unit, fallback < 0 ? 0 : 1 << fallback);
    return -1;
}

void exfat_log(const exfat_target *target, int level, const char *format, ...)
{
    if (!target || !target->log)
        return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 511 characters; the text lives only until the callback returns.
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    target->log(target->ctx, level, text);
}
