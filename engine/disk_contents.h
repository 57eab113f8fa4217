#pragma once
// What is on a disk, for the confirmations before it is written: its partitions as the table the
// probe read says (kept in the record's `partitions`) and whether a file system of it is mounted.
#include <cstddef>

struct tarnwick_disk;
struct tarn_table;

// The table the probe read, in parts a front end can put into its own words.
struct tarnwick_partitions {
    const char *style;  // "MBR", "GPT", or null when the disk has no partition table
    int readable;       // 0 for a GPT that has neither a valid primary nor a backup that stands in
    int count;          // used entries of the table, also those the list has no room for
    char list[400];     // "1: 7.4 GB, 2: 32 MB", GPT names in quotes
};
// The partitions of a table as tarn_table_read read it: GPT entries in the table's own entry size
// and place, sizes in the disk's logical sectors.
void tarnwick_list_partitions(const tarn_table *t, tarnwick_partitions *out);
void tarnwick_read_partitions(const tarnwick_disk *disk, tarnwick_partitions *out);
// In English: "MBR: 2 partitions (1: 7.4 GB, 2: 32 MB)", "GPT: 1 partition (1: 14.9 GB "Data")",
// "no partition table".
void tarnwick_describe_partitions(const tarnwick_disk *disk, char *out, size_t len);
// A byte count as "512 MB" below 1 GB, else "7.4 GB" (GiB and MiB, as the disk list counts).
void tarnwick_size_text(unsigned long long bytes, char *out, size_t len);
