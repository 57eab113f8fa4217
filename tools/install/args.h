#pragma once
// The command line of tarnwick-install, parsed into one plain record before anything else runs.
#include <cstdint>
#include <cstdio>

enum inst_command {
    INST_CMD_NONE = 0,
    INST_CMD_HELP,
    INST_CMD_VERSION,
    INST_CMD_LIST,
    INST_CMD_INSTALL,
    INST_CMD_UPDATE,
    INST_CMD_CLEAN,
    INST_CMD_PERSIST,
};

const int INST_MAX_DEVICES = 16;

struct inst_args {
    inst_command command;
    const char *disk;                       // DISK as given (kernel name or /dev path), or null
    const char *devices[INST_MAX_DEVICES];  // --device paths, in order given
    int device_num;
    int all;                                // list: every disk, not only USB disks
    int json;                               // list: one JSON object; jobs: JSON lines
    int partstyle;                          // install: -1 from the settings, 0 MBR, 1 GPT
    int secure_boot;                        // install/update: -1 default, 0 off, 1 on
    int reserve_set;                        // install: --reserve given
    uint64_t reserve_mib;                   // install: space to keep free at the disk's end, MiB
    int align_4k;                           // install: align the partitions to 4 KiB (default on)
    int fs_type;                            // install: partition 1 exFAT (0, the default) or NTFS (1)
    uint32_t cluster_sectors;               // install: cluster size of partition 1, 0 for the default
    int yes;                                // skip the typed-name confirmation
    const char *log_file;                   // -l FILE: the log, instead of its default place
    const char *ini_file;                   // -i FILE: the settings file
    const char *persist_iso;                // persist: the ISO's path on the data partition
    uint64_t persist_mib;                   // persist: size of the persistence file, MiB
};

// Fills args from argv. Returns 0, or 1 after printing what is wrong to err.
int inst_parse_args(int argc, char **argv, inst_args *args, FILE *err);
// A size for --reserve: digits with an optional unit M, MB, MiB (the default) or G, GB, GiB
// (1024 MiB). Returns 0 and the size in MiB, or 1 when the text is no such size.
int inst_parse_size_mib(const char *text, uint64_t *mib);
// A size for --cluster: a power of two from 1 to 65536 sectors. Returns 0, or 1 for anything else.
int inst_parse_cluster(const char *text, uint32_t *sectors);
void inst_print_usage(FILE *out);
