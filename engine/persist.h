#pragma once
// A persistence file for a live ISO on the data partition of a Tarnwick disk: the request
// "persist" (disk, iso, size_mib) makes <folder>/<name without .iso>.persist beside the ISO, an
// ext4 file system that the ISO's family finds as its own (live-boot: label "persistence" with
// persistence.conf "/ union"; casper: label "casper-rw"; dracut: label "overlay" with
// /LiveOS/overlay and /LiveOS/ovlwork, for rd.live.overlay; archiso: label "overlay", for
// cow_device). The boot menu offers "live, with persistence" for an ISO with such a file.
//
// The file is written by the data partition's own file-system driver (the kernel's exfat, else
// exfat-fuse; ntfs-3g for NTFS), mounted by the engine on a loop device over its exclusive
// descriptor of the disk, in a private root-owned folder under /run: the disk stays held
// exclusively throughout, so nothing else can mount or write it meanwhile, and no second exFAT
// writer is kept in the engine. Afterwards the file is found again on the unmounted partition by
// the same readers the live add-on boots with.
#include <cstddef>
#include <cstdint>
#include <string>

// Sizes a persistence file may have, in MiB.
const uint32_t TARN_PERSIST_MIN_MIB = 64;
const uint32_t TARN_PERSIST_MAX_MIB = 65536;

// The family of live system an ISO file holds, by the folders of its root: "live-boot",
// "dracut", "casper", "archiso", or "" for none of them (or an unreadable ISO).
std::string tarnwick_iso_live_family(int fd);

// The persistence file's path for an ISO path ("/a/b.iso" -> "/a/b.persist"); "" when the path
// is not one of an ISO file the engine accepts (absolute, ending in .iso, no "." or ".."
// component, no control character, at most 1024 bytes).
std::string tarnwick_persist_path(const char *iso);

// Makes the file on the disk open as fd (exclusively, checked as the request's prologue does),
// raising the engine's progress as it goes (the steps below). 0, or 1 with the reason kept.
struct tarnwick_disk;
int tarnwick_run_persist(int fd, const tarnwick_disk *disk, const char *iso, uint32_t size_mib);
// The persist request's worker thread (a tarnwick_thread_data with persist_iso and persist_mib):
// the request returns once it has started, and front ends follow it as an install, by the progress.
void *tarnwick_persist_thread(void *arg);

// The steps of a persist job, by the engine's progress: the data partition's file system checked
// (up to 2), the file's bytes written (3 to 50, as they are written), its ext4 file system made
// (51 to 56), the file checked and found again by the live add-on's readers (57 to 61), the end
// (62). Every step reads or writes the disk.
enum tarnwick_persist_step {
    TARN_PERSIST_STEP_CHECK_PART,
    TARN_PERSIST_STEP_WRITE,
    TARN_PERSIST_STEP_MKFS,
    TARN_PERSIST_STEP_VERIFY,
    TARN_PERSIST_STEP_DONE,
};
const uint32_t TARN_PERSIST_PROGRESS_WRITE = 3;
const uint32_t TARN_PERSIST_PROGRESS_MKFS = 51;
const uint32_t TARN_PERSIST_PROGRESS_VERIFY = 57;
// The step a percentage shown to users (progress * 100 / 62) stands for.
tarnwick_persist_step tarnwick_persist_step_of_percent(int percent);
// Its short English name ("writing the persistence file").
const char *tarnwick_persist_step_name(tarnwick_persist_step step);
