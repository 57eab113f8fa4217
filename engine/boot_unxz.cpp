// Decoding the XZ-compressed boot images of the package into their buffers.
#include "boot_unxz.h"

#include <cstdlib>
#include <cstring>
#include <lzma.h>

#include "log.h"
#include "probe.h"
#include "status.h"

namespace {

const size_t kSinkPiece = 4096;
const uint32_t kDecodeThreads = 4;
const uint64_t kDecodeThreadMemory = 16u << 20;

int xz_fail(const char *message)
{
    tarnwick_syslog_newline(1, "%s", message);
    return -1;
}

int xz_fail_status(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return xz_fail("XZ decompressor ran out of memory");
    case LZMA_FORMAT_ERROR:
        return xz_fail("Input is not in the XZ format (wrong magic bytes)");
    case LZMA_OPTIONS_ERROR:
    case LZMA_UNSUPPORTED_CHECK:
        return xz_fail("Input was encoded with settings that are not supported by this XZ decoder");
    // unxz offers all input at once and fresh output space each round, so LZMA_BUF_ERROR means the
    // input ended before the stream did: a truncated file is reported as corrupt.
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR:
        return xz_fail("XZ-compressed data is corrupt");
    default:
        return xz_fail("Bug in the XZ decompressor");
    }
}

} // namespace

int unxz(const uint8_t *in, size_t in_len, tarn_xz_sink_fn sink, uint8_t *out, size_t out_max,
         size_t *in_used, size_t *out_len)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    // The boot images carry no check or a CRC32; the decoder tells which before the first block.
    // A stream of several blocks (the package's EFI image) is decoded by a few threads at once,
    // within a bound of memory beyond which the decoder works on one block at a time.
    lzma_mt mt = {};
    mt.flags = LZMA_TELL_ANY_CHECK;
    mt.threads = lzma_cputhreads();
    if (mt.threads == 0)
        mt.threads = 1;
    if (mt.threads > kDecodeThreads)
        mt.threads = kDecodeThreads;
    mt.memlimit_threading = kDecodeThreadMemory;
    mt.memlimit_stop = UINT64_MAX;
    lzma_ret ret = lzma_stream_decoder_mt(&strm, &mt);
    if (ret != LZMA_OK)
        return xz_fail_status(ret);

    uint8_t piece[kSinkPiece];
    strm.next_in = in;
    strm.avail_in = in_len;
    size_t produced = 0;
    int rc = 0;
    for (;;) {
        strm.next_out = piece;
        strm.avail_out = sizeof(piece);
        ret = lzma_code(&strm, LZMA_FINISH);
        size_t got = sizeof(piece) - strm.avail_out;
        if (got) {
            // Output that does not fit, or a piece the sink did not take whole, ends decoding.
            bool taken = sink ? sink(piece, got) == static_cast<long>(got) : got <= out_max - produced;
            if (!taken) {
                rc = xz_fail("XZ-compressed data is corrupt");
                break;
            }
            if (!sink)
                memcpy(out + produced, piece, got);
            produced += got;
        }
        if (ret == LZMA_GET_CHECK) {
            lzma_check check = lzma_get_check(&strm);
            if (check != LZMA_CHECK_NONE && check != LZMA_CHECK_CRC32) {
                rc = xz_fail_status(LZMA_UNSUPPORTED_CHECK);
                break;
            }
            continue;
        }
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK) {
            rc = xz_fail_status(ret);
            break;
        }
    }
    if (in_used)
        *in_used += static_cast<size_t>(strm.total_in);
    if (out_len)
        *out_len = produced;
    lzma_end(&strm);
    return rc;
}

namespace {

// Decodes the stage-1 image into a buffer of TARN_STAGE1_BUF_SIZE bytes (allocated when *buf is
// null).
int unxz_stage1_into(uint8_t **buf, size_t *len)
{
    uint8_t *data = nullptr;
    size_t in_len = 0;
    int rc = tarnwick_read_file_to_buf("boot/core.img.xz", 0, &data, &in_len);
    tarnwick_syslog(2, "read core.img.xz rc:%d len:%d\n", rc, (int)in_len);
    if (rc != 0)
        return 1;
    if (!*buf)
        *buf = static_cast<uint8_t *>(calloc(1, TARN_STAGE1_BUF_SIZE));
    if (!*buf) {
        free(data);
        tarnwick_syslog_newline(1, "XZ decompressor ran out of memory");
        return 1;
    }
    // The gap is written whole: bytes a shorter image does not reach must be zero, not the tail
    // of an image decoded earlier in this run of the program.
    memset(*buf, 0, TARN_STAGE1_BUF_SIZE);
    size_t used = 0;
    *len = 0;
    rc = unxz(data, in_len, nullptr, *buf, TARN_STAGE1_BUF_SIZE, &used, len);
    tarnwick_syslog(2, "tarnwick_unxz_stg1_img len:%d rc:%d\n", (int)used, rc);
    free(data);
    return rc == 0 ? 0 : 1;
}

// Where the EFI sink puts the pieces: the image being decoded and the bytes it holds so far.
uint8_t *g_sink_image = nullptr;
uint32_t g_sink_bytes = 0;

// Decodes the EFI image into a buffer of TARN_EFI_IMG_SIZE bytes (allocated when *buf is null);
// *decoded gets the bytes the decoding produced. With progress the pieces go through the sink,
// which raises the engine's progress (one decoding at a time); without, straight into the buffer.
int unxz_efipart_into(uint8_t **buf, uint32_t *decoded, bool progress)
{
    uint8_t *data = nullptr;
    size_t len = 0;
    int rc = tarnwick_read_file_to_buf("tarnwick/tarnwick.disk.img.xz", 0, &data, &len);
    tarnwick_syslog(2, "read disk.img.xz rc:%d len:%d\n", rc, (int)len);
    if (rc != 0)
        return 1;
    if (!*buf)
        *buf = static_cast<uint8_t *>(malloc(TARN_EFI_IMG_SIZE));
    if (!*buf) {
        free(data);
        tarnwick_syslog_newline(1, "XZ decompressor ran out of memory");
        return 1;
    }
    size_t used = 0;
    if (progress) {
        g_sink_image = *buf;
        g_sink_bytes = 0;
        rc = unxz(data, len, tarnwick_disk_xz_flush, nullptr, 0, &used, nullptr);
        *decoded = g_sink_bytes;
        g_sink_image = nullptr;
    } else {
        size_t produced = 0;
        rc = unxz(data, len, nullptr, *buf, TARN_EFI_IMG_SIZE, &used, &produced);
        *decoded = static_cast<uint32_t>(produced);
    }
    tarnwick_syslog(2, "tarnwick_unxz_efipart_img len:%d rc:%d unxzlen:%u\n", (int)used, rc, *decoded);
    free(data);
    if (rc != 0)
        return 1;
    // Anything short of the whole partition would leave stale memory in the written image.
    if (*decoded != TARN_EFI_IMG_SIZE) {
        tarnwick_syslog(1, "EFI image is %u bytes, not %u\n", *decoded, (unsigned)TARN_EFI_IMG_SIZE);
        return 1;
    }
    return 0;
}

} // namespace

int tarnwick_unxz_stg1_img(void)
{
    return unxz_stage1_into(&g_grub_stg1_raw_img, &g_grub_stg1_len);
}

int tarnwick_unxz_job_stage1(tarn_boot_images *images)
{
    return unxz_stage1_into(&images->stage1, &images->stage1_len);
}

long tarnwick_disk_xz_flush(const uint8_t *piece, unsigned long len)
{
    if (!g_sink_image || len > TARN_EFI_IMG_SIZE - g_sink_bytes)
        return 0;
    memcpy(g_sink_image + g_sink_bytes, piece, len);
    g_sink_bytes += static_cast<uint32_t>(len);
    g_current_progress.store(5 + g_sink_bytes / 1048576);
    return static_cast<long>(len);
}

int tarnwick_unxz_efipart_img(void)
{
    g_efi_part_offset = 0;
    return unxz_efipart_into(&g_efi_part_raw_img, &g_efi_part_offset, true);
}

int tarnwick_unxz_job_efipart(tarn_boot_images *images)
{
    uint32_t decoded = 0;
    return unxz_efipart_into(&images->efi, &decoded, true);
}

int tarnwick_unxz_job_efipart_quiet(tarn_boot_images *images)
{
    uint32_t decoded = 0;
    return unxz_efipart_into(&images->efi, &decoded, false);
}
