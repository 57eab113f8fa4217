// Whether the formatter would take a volume, answered before anything is written.
#include "exfat_format.h"
#include "exfat_regions.h"

int exfat_volume_fits(int cluster_shift, int64_t volume_bytes, const exfat_target *log_to)
{
    int shift = setup_spc_bits(cluster_shift, volume_bytes, log_to);
    if (shift < 0)
        return 0;
    // The layout is computed from the parameter record alone; it is set anew by every format.
    tarn_exfat::exfat_param saved = tarn_exfat::param;
    tarn_exfat::param.sector_shift = 9;
    tarn_exfat::param.cluster_shift = shift;
    tarn_exfat::param.volume_bytes = volume_bytes;
    uint64_t end = tarn_exfat::get_layout_end();
    tarn_exfat::param = saved;
    return static_cast<uint64_t>(volume_bytes) >= end;
}
