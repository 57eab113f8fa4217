#pragma once
// The four commands of tarnwick-install. Each returns the program's exit status: 0 success,
// 1 failure (with the reason printed).
#include <cstddef>

#include "args.h"
#include "session.h"

struct tarnwick_disk;

int inst_run_list(inst_session *s, const inst_args *args);
int inst_run_install(inst_session *s, const inst_args *args, int disk_index);
int inst_run_update(inst_session *s, const inst_args *args, int disk_index);
int inst_run_clean(inst_session *s, const inst_args *args, int disk_index);
int inst_run_persist(inst_session *s, const inst_args *args, int disk_index);

// The checks the installer window makes before it asks the engine to install: 4K-native sectors,
// MBR on more than 2 TiB, space to keep free. Returns 1 with the refusal in why, or 0.
int inst_check_install_rules(const tarnwick_disk *d, uint32_t partstyle, const inst_args *args, char *why,
                             size_t why_len);
// Shows the disk on standard error: kernel name and path, model, size, the Tarnwick on it, its
// partitions, whether it is mounted.
void inst_show_disk(const tarnwick_disk *d);
// Shows the disk and what will happen to it, then asks for the disk's name to be typed back on
// standard input. Returns 0 when it was, else 1 (after saying that nothing was changed).
int inst_confirm_disk(const tarnwick_disk *d, const char *what);
