// A job's boot images decoded in a thread of their own while the request checks the disk.
#include "boot_decode_ahead.h"

#include <cstdlib>
#include <pthread.h>

#include "boot_efi_edit.h"
#include "boot_unxz.h"
#include "log.h"

struct tarn_decode_ahead {
    pthread_t thread;
    tarn_boot_images images;
    int secure_boot;
    int stage1_rc;
    int efi_rc;
    int edit_rc;
};

namespace {

void *decode_images(void *arg)
{
    tarn_decode_ahead *ahead = static_cast<tarn_decode_ahead *>(arg);
    ahead->stage1_rc = tarnwick_unxz_job_stage1(&ahead->images);
    ahead->efi_rc = tarnwick_unxz_job_efipart_quiet(&ahead->images);
    ahead->edit_rc = -1;
    if (ahead->efi_rc == 0)
        ahead->edit_rc = ahead->secure_boot ? 0 : tarnwick_edit_efi_image(ahead->images.efi);
    return nullptr;
}

} // namespace

tarn_decode_ahead *tarnwick_decode_ahead_start(int secure_boot)
{
    tarn_decode_ahead *ahead = static_cast<tarn_decode_ahead *>(calloc(1, sizeof(tarn_decode_ahead)));
    if (!ahead)
        return nullptr;
    ahead->secure_boot = secure_boot;
    int rc = pthread_create(&ahead->thread, nullptr, decode_images, ahead);
    if (rc != 0) {
        tarnwick_syslog(1, "boot images are decoded by the job itself (no thread: %d)\n", rc);
        free(ahead);
        return nullptr;
    }
    return ahead;
}

void tarnwick_decode_ahead_take(tarn_decode_ahead *ahead, tarn_boot_images *images, int *stage1_rc, int *efi_rc,
                                int *edit_rc)
{
    pthread_join(ahead->thread, nullptr);
    *images = ahead->images;
    *stage1_rc = ahead->stage1_rc;
    *efi_rc = ahead->efi_rc;
    *edit_rc = ahead->edit_rc;
    free(ahead);
}

void tarnwick_decode_ahead_drop(tarn_decode_ahead *ahead)
{
    if (!ahead)
        return;
    pthread_join(ahead->thread, nullptr);
    tarn_boot_images_free(&ahead->images);
    free(ahead);
}
