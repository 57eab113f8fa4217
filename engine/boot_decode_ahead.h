#pragma once
// A job's boot images decoded while its request still checks the disk (the identity proofs, the
// unmount, the table): the decoding runs in a thread of its own from just before the disk is
// opened, and the job takes the images over before its first write. The thread touches nothing but
// the images it decodes: no progress, no failure reason, no program-wide buffer.
#include "boot_buffers.h"

struct tarn_decode_ahead;

// Starts decoding both images of the package (the current directory), and without secure boot
// the EFI image's edit (tarnwick_edit_efi_image); nullptr when no thread could be started, and the
// job then does it all itself.
tarn_decode_ahead *tarnwick_decode_ahead_start(int secure_boot);
// Waits for the decoding to end and moves the images into *images (which must hold none);
// *stage1_rc and *efi_rc get 0 when that image was decoded whole, 1 otherwise (logged); *edit_rc
// the edit's result (0 with secure boot; -1 when the EFI image was not decoded). Releases ahead.
void tarnwick_decode_ahead_take(tarn_decode_ahead *ahead, tarn_boot_images *images, int *stage1_rc, int *efi_rc,
                                int *edit_rc);
// Waits for the decoding to end and releases it with its images (a refused request, a job that
// ended before its first write). Null is allowed.
void tarnwick_decode_ahead_drop(tarn_decode_ahead *ahead);
