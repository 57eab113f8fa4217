#pragma once
// What tarncli reads of a mounted EFI volume: its /grub/grub.cfg and the installed version in it,
// which only a Tarnwick install writes there.
#include <cstddef>

// The whole of /grub/grub.cfg of the mounted volume as text (owned by the caller, freed with
// free); 0, or 1 when there is none or it cannot be read whole (a size no EFI partition holds is
// reported).
int cli_read_grub_cfg(char **text);
// The value of the first "TARNWICK_VERSION=" in text (one opening double quote skipped, ending at a
// double quote or a line end) and its length, or nullptr when there is no such key.
const char *cli_version_value(const char *text, size_t *len);
