// Power cuts for real: each disk edit runs once with the fault library recording every write and
// flush of the device; from the disk before the run the crash states of every flush epoch are
// built (crash_record.h) and each is classified by what a user would find on it:
//   not installed          the probe (which the window and `list` use) shows no Tarnwick disk;
//   complete               the probe shows the version, and everything is there: both GPT copies
//                          agree and verify (or the MBR does), partition 1 passes fsck and keeps its
//                          digest where it must, every file of the EFI partition equals the image's
//                          (with or without the secure-boot chain, as the probe says), the stage-1
//                          image and the boot code are the package's; "complete as before" is the
//                          same for the disk as it was before the run (the older release, for
//                          update);
//   incomplete, said so    the probe shows the version "?", or one GPT copy is damaged behind an
//                          intact one (every GPT reader says so and uses the other), or the re-run
//                          says what it finishes ("an earlier run was cut short");
// and anything else fails: a disk shown with a version whose partitions or files are not all
// there, a GPT whose primary is newer than its backup (written in the wrong order), a changed
// partition 1, a file of the EFI partition on a freed or foreign chain. Then the edit runs again
// on the state and must give the result of a clean run (an install may refuse once, then a second
// install must succeed).
//
// CI judges a seeded sample per operation, the seed taken from the commit (git rev-parse HEAD) so
// that other commits judge other states; tests/fault/crash_sweep.sh judges any number.
// Environment: TARN_CRASH_STATES (states per operation, 0 = all; default 10), TARN_CRASH_SEED
// (default: from the commit, else 21), TARN_CRASH_SHARD ("i/n": judge only every n-th of those
// states, from the i-th on, 0-based, so that n processes share one sweep),
// TARN_CRASH_REPORT (file that receives one summary line per operation), TARN_CRASH_DEDUP (0:
// judge every state built; by default a state whose bytes equal those of a state judged before in
// the same process takes its verdict without being judged again: a torn write over bytes that
// already held the same data gives the same disk at many cut points).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include "crash_record.h"
#include "disk_io.h"
#include "fault_harness.h"
#include "startup.h"

using namespace tarn_fault;
using namespace tarn_crash;

namespace {


const uint64_t kDisk = 96 * kMiB;
const uint64_t kFat32Disk = 160 * kMiB;  // partresize -s on FAT32: a 64 MiB partition 2 (FAT32 needs 65525 clusters)
const uint64_t kPart1Bytes = 40 * kMiB;    // partition 1 of the disks of partresize and gpt -f
const uint64_t kNewPart2 = 100000;         // sector of partition 2 for partresize -p and -s

enum op_kind { INSTALL, UPDATE, CLEAN, GPT_FIX, ADD_PART, SB_OFF, WORKER };

struct op_case {
    const char *name;
    op_kind kind;
    int gpt;
    int secure_boot; // install / update / worker script: the switch; partresize -s: 32 for FAT32, 16 for FAT16
};


const op_case kOps[] = {
    {"install_gpt_secure_boot", INSTALL, 1, 1},  {"install_gpt_no_secure_boot", INSTALL, 1, 0},
    {"install_mbr_secure_boot", INSTALL, 0, 1},  {"install_mbr_no_secure_boot", INSTALL, 0, 0},
    {"update_gpt_secure_boot", UPDATE, 1, 1},    {"update_gpt_no_secure_boot", UPDATE, 1, 0},
    {"update_mbr_secure_boot", UPDATE, 0, 1},    {"update_mbr_no_secure_boot", UPDATE, 0, 0},
    {"clean", CLEAN, 1, 0},                      {"gpt_fix", GPT_FIX, 1, 0},
    {"partresize_p_gpt", ADD_PART, 1, 0},        {"partresize_p_mbr", ADD_PART, 0, 0},
    {"partresize_s_fat16", SB_OFF, 0, 16},       {"partresize_s_fat32", SB_OFF, 0, 32},
    {"worker_script_gpt_secure_boot", WORKER, 1, 1}, {"worker_script_mbr_no_secure_boot", WORKER, 0, 0},
};

unsigned env_uint(const char *name, unsigned fallback)
{
    const char *v = getenv(name);
    return v && *v ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : fallback;
}

bool sh(const std::string &cmd)
{
    std::string out;
    int rc = tarn_test::run(cmd, &out);
    if (rc != 0)
        ADD_FAILURE() << cmd << "\n" << out;
    return rc == 0;
}


uint64_t disk_bytes(const op_case &op)
{
    return op.kind == SB_OFF && op.secure_boot == 32 ? kFat32Disk : kDisk;
}

uint64_t efi_bytes(const op_case &op)
{
    return op.kind == SB_OFF && op.secure_boot == 32 ? 64 * kMiB : 32 * kMiB;
}

// Where any write of the recording lands, merged into ranges: every other byte of every state is
// the byte of the disk before the run.
std::vector<std::pair<uint64_t, uint64_t>> written_ranges(const recording &rec)
{
    std::vector<std::pair<uint64_t, uint64_t>> r;
    for (const disk_write &w : rec.writes)
        r.push_back({w.offset, w.offset + w.data.size()});
    std::sort(r.begin(), r.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto &x : r) {
        if (!merged.empty() && x.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, x.second);
        else
            merged.push_back(x);
    }
    return merged;
}

// A 128-bit digest of the written ranges of a state image (two independent 64-bit mixes), or ""
// when the image cannot be read.
std::string state_digest(const std::string &image, const std::vector<std::pair<uint64_t, uint64_t>> &ranges)
{
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    uint64_t a = 0x9E3779B97F4A7C15ULL, b = 0xC2B2AE3D27D4EB4FULL;
    std::vector<uint8_t> buf(1 << 20);
    bool ok = true;
    for (const auto &r : ranges) {
        for (uint64_t at = r.first; ok && at < r.second;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), r.second - at));
            ok = tarn_pread_full(fd, buf.data(), want, at) == static_cast<ssize_t>(want);
            for (size_t i = 0; ok && i < want; i++) {
                a = (a ^ buf[i]) * 0x100000001B3ULL;
                b = (b + buf[i] + 1) * 0xFF51AFD7ED558CCDULL;
                b ^= b >> 29;
            }
            at += want;
        }
    }
    close(fd);
    char out[40];
    snprintf(out, sizeof(out), "%016llx%016llx", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    return ok ? out : "";
}

bool zero_range(const std::string &dev, uint64_t off, size_t len)
{
    std::vector<uint8_t> b = read_bytes(dev, off, len);
    return b.size() == len && std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The seed of a run: TARN_CRASH_SEED, else one taken from the commit of the source tree, so that
// each commit's CI run judges other states (fixed when git cannot tell).
unsigned run_seed()
{
    const char *v = getenv("TARN_CRASH_SEED");
    if (v && *v)
        return static_cast<unsigned>(strtoul(v, nullptr, 10));
    std::string head;
    if (tarn_test::run("git -C '" TARN_SOURCE_DIR "' rev-parse HEAD 2>/dev/null", &head) == 0 && head.size() >= 8)
        return static_cast<unsigned>(strtoul(head.substr(0, 7).c_str(), nullptr, 16));
    return 21;
}

// What a package puts on a disk: its version, its boot code, its stage-1 image, and the file trees
// of its EFI partition with and without the secure-boot chain (as the edit of the engine and of
// partresize -s leaves them).
struct package_parts {
    std::string dir, version, efi_image;
    std::vector<unsigned char> boot_code, stage1;
    std::string tree[2]; // [secure boot]
};

const package_parts &package_of(const std::string &dir)
{
    static std::map<std::string, package_parts> cache;
    static TempDir keep;
    auto found = cache.find(dir);
    if (found != cache.end())
        return found->second;
    package_parts &p = cache[dir];
    p.dir = dir;
    std::string tag = std::to_string(cache.size());
    std::vector<unsigned char> v = tarn_test::read_file(dir + "/tarnwick/version");
    p.version.assign(v.begin(), v.end());
    p.version = p.version.substr(0, p.version.find('\n'));
    p.boot_code = tarn_test::read_file(dir + "/boot/boot.img");
    std::string core = keep.file("core" + tag), efi = keep.file("efi" + tag);
    tarn_test::run("xz -dc '" + dir + "/boot/core.img.xz' > '" + core + "'");
    tarn_test::run("xz -dc '" + dir + "/tarnwick/tarnwick.disk.img.xz' > '" + efi + "'");
    p.stage1 = tarn_test::read_file(core);
    p.efi_image = efi;
    p.tree[1] = keep.file("tree-sb-" + tag);
    p.tree[0] = keep.file("tree-nosb-" + tag);
    std::string b0 = p.tree[0] + "/EFI/BOOT";
    tarn_test::run("mkdir -p '" + p.tree[1] + "' && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" + efi + "' '::/*' '" +
                   p.tree[1] + "/' && cp -a '" + p.tree[1] + "' '" + p.tree[0] + "' && cd '" + b0 +
                   "' && rm -f BOOTX64.EFI grubx64.efi MokManager.efi mmx64.efi ../../ENROLL_THIS_KEY_IN_MOKMANAGER.cer"
                   " BOOTIA32.EFI grubia32.efi mmia32.efi && mv grubx64_real.efi BOOTX64.EFI &&"
                   " { ! [ -f grubia32_real.efi ] || mv grubia32_real.efi BOOTIA32.EFI; }");
    return p;
}

// The files of the FAT volume on dev, copied into a fresh directory; "" when they cannot all be
// read.
std::string extract_tree(const std::string &dev, const std::string &to, std::string *why)
{
    tarn_test::run("rm -rf '" + to + "' && mkdir -p '" + to + "'");
    std::string out;
    if (tarn_test::run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" + dev + "' '::/*' '" + to + "/' 2>&1", &out) != 0) {
        *why = "the files cannot be read (mcopy: " + out.substr(0, 200) + ")";
        return "";
    }
    return to;
}

// "" when the trees hold the same files with the same bytes, else the first differences.
std::string tree_differences(const std::string &a, const std::string &b)
{
    std::string out;
    if (tarn_test::run("diff -r -q '" + a + "' '" + b + "' 2>&1 | sed 's|" + a + "|disk|g; s|" + b +
                           "|image|g' | head -4",
                       &out) != 0 ||
        !out.empty())
        return out.empty() ? "differ" : out;
    return "";
}

// The two GPT copies of a state, each against the disk before the run (old) and after it (new).
enum gpt_copy { COPY_OLD, COPY_NEW, COPY_OTHER };

struct gpt_copies {
    gpt_copy primary, backup;
};

std::vector<uint8_t> gpt_primary(const std::string &img) { return read_bytes(img, 512, 512 + 16384); }
std::vector<uint8_t> gpt_backup(const std::string &img, uint64_t disk)
{
    return read_bytes(img, disk - 33 * 512, 33 * 512);
}

gpt_copies gpt_compare(const std::string &state, const std::string &before, const std::string &after, uint64_t disk)
{
    auto which = [](const std::vector<uint8_t> &x, const std::vector<uint8_t> &old_bytes,
                    const std::vector<uint8_t> &new_bytes) {
        return x == new_bytes ? COPY_NEW : x == old_bytes ? COPY_OLD : COPY_OTHER;
    };
    return {which(gpt_primary(state), gpt_primary(before), gpt_primary(after)),
            which(gpt_backup(state, disk), gpt_backup(before, disk), gpt_backup(after, disk))};
}

const char *copy_name(gpt_copy c) { return c == COPY_OLD ? "as before" : c == COPY_NEW ? "new" : "damaged"; }

// The copies of a GPT rewritten in place lie on the one safe order, backup first: the primary is
// never newer than the backup. "" or the broken promise.
std::string gpt_order_problems(const gpt_copies &c)
{
    if (c.primary == COPY_NEW && c.backup != COPY_NEW)
        return std::string("the primary GPT is new while the backup is ") + copy_name(c.backup) +
               " (the primary was written first); ";
    if (c.primary == COPY_OTHER && c.backup != COPY_NEW)
        return std::string("the primary GPT is damaged while the backup is ") + copy_name(c.backup) +
               " (the primary was written before the backup was complete); ";
    return "";
}

// What fsck.fat -n says of a FAT volume beyond what the next partresize -s puts right first
// (clusters no file uses, FAT copies that differ, a wrong free count) and beyond the new default
// loader still being written (its entry goes out before its chain is whole: a size or a chain that
// does not match yet): "" when nothing.
std::string fat_damage(const std::string &dev)
{
    std::string out;
    if (tarn_test::run("fsck.fat -n '" + dev + "' 2>&1", &out) == 0)
        return "";
    static const char *const mendable[] = {"fsck.fat ", "Checking we can access", "Leaving filesystem",
                                            "FATs differ", "Using first FAT", "unused clusters", "Reclaim",
                                            "Free cluster summary", "Auto-correcting", "Perform changes",
                                            "  Set to", "/dev/loop", "files, ", "There are differences",
                                            "Differences encountered", "differences between boot sector"};
    static const char *const being_written[] = {"File size is ", "Truncating file to", "Contains a free cluster",
                                                 "Assuming EOF", "starts with free cluster"};
    std::string left, path;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        if (!line.empty() && line[0] == '/') {
            path = line; // the complaints about a file follow its path, indented
            continue;
        }
        if (line.compare(0, 2, "  ") != 0)
            path.clear();
        bool ok = line.empty();
        for (const char *m : mendable)
            ok = ok || line.find(m) != std::string::npos;
        bool loader = path == "/EFI/BOOT/BOOTX64.EFI" || path == "/EFI/BOOT/BOOTIA32.EFI";
        for (const char *m : being_written)
            ok = ok || (loader && line.find(m) != std::string::npos);
        if (!ok)
            left += (path.empty() ? "" : path + ": ") + line + "; ";
    }
    return left.empty() ? "" : "fsck.fat -n: " + left;
}

class CrashStates : public ::testing::TestWithParam<op_case> {
protected:
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        std::string why = preload_unavailable_reason();
        if (!why.empty())
            GTEST_SKIP() << "crash-state sweep skipped: " << why;
        for (const char *tool : {"sgdisk", "sfdisk", "fsck.exfat", "fsck.fat", "mkfs.fat", "mcopy", "mdir"})
            if (!tarn_test::have_tool(tool))
                GTEST_SKIP() << "crash-state sweep skipped: " << tool << " is not installed";
        if (GetParam().kind >= GPT_FIX && kCli[0] == '\0')
            GTEST_SKIP() << "crash-state sweep skipped: tarncli is not built";
    }

    std::unique_ptr<LoopDevice> attach(const std::string &file)
    {
        auto loop = std::make_unique<LoopDevice>(file);
        EXPECT_TRUE(loop->ok());
        return loop;
    }

    // The disk before the operation.
    std::string make_base(const op_case &op)
    {
        std::string file = dir_.file("base.img");
        EXPECT_TRUE(tarn_test::make_sparse_file(file, disk_bytes(op)));
        switch (op.kind) {
        case INSTALL:
            // An earlier install of the same style with the other switch, so the job finds the style
            // it is asked for and there is something to overwrite.
            if (op.gpt) {
                auto loop = attach(file);
                EXPECT_EQ(run_engine(*loop, install_request(loop->name(), 1, !op.secure_boot, 1), nullptr, dir_).status, 0);
            }
            break;
        case UPDATE:
        case CLEAN:
        case GPT_FIX: {
            auto loop = attach(file);
            int sb = op.kind == UPDATE ? !op.secure_boot : 1;
            // An update starts from a disk of the older release: its sector 0, stage-1 image and
            // EFI partition all change.
            std::string pkg = op.kind == UPDATE ? TARN_OLD_PACKAGE : TARN_PACKAGE_FIXTURE;
            child_run made = run_child({TARN_FAULT_DRIVER, pkg, dir_.file("engine.log"), loop->name(),
                                        install_request(loop->name(), op.gpt, sb, 1)},
                                       loop->path(), nullptr, dir_);
            EXPECT_EQ(made.status, 0) << made.output << engine_log(dir_);
            // The EFI attribute lost, so update and gpt -f rewrite both GPT copies.
            if (op.gpt && op.kind != CLEAN) {
                EXPECT_TRUE(sh("sgdisk -A 2:clear:63 " + loop->path()));
            }
            break;
        }
        case ADD_PART:
        case SB_OFF:
        case WORKER: {
            std::string part2 = op.kind == SB_OFF ? "start=" + std::to_string(kNewPart2) +
                                                        ", size=" + std::to_string(efi_bytes(op) / 512) + ", type=ef\\n"
                                                  : "";
            if (op.gpt) {
                EXPECT_TRUE(sh("sgdisk -n1:2048:+40M '" + file + "'"));
            } else {
                EXPECT_TRUE(sh("printf 'start=2048, size=81920, type=7\\n" + part2 + "' | sfdisk -q '" + file + "'"));
            }
            EXPECT_TRUE(sh("head -c " + std::to_string(kPart1Bytes) + " /dev/urandom | dd of='" + file +
                           "' bs=1M seek=1 conv=notrunc status=none"));
            if (op.kind == SB_OFF) {
                EXPECT_TRUE(make_efi_partition(file, op.secure_boot));
            }
            break;
        }
        }
        return file;
    }

    // Partition 2 of partresize -s: the package's EFI image (FAT16), or its files copied into a
    // FAT32 volume.
    bool make_efi_partition(const std::string &disk, int fat)
    {
        std::string efi = dir_.file("efi.img");
        const fixture_images &imgs = package_images();
        if (fat == 16) {
            if (!sh("cp '" + imgs.efi + "' '" + efi + "'"))
                return false;
        } else {
            std::string tree = dir_.file("tree");
            if (!sh("mkfs.fat -F 32 -s 1 -C '" + efi + "' 65536 >/dev/null") ||
                !sh("mkdir -p '" + tree + "' && mcopy -s -n -i '" + imgs.efi + "' '::/*' '" + tree + "/'") ||
                !sh("cd '" + tree + "' && mcopy -s -i '" + efi + "' * ::/"))
                return false;
        }
        return sh("dd if='" + efi + "' of='" + disk + "' bs=512 seek=" + std::to_string(kNewPart2) +
                  " conv=notrunc status=none");
    }

    // Runs the operation on the disk; with record, under the fault library's record mode.
    child_run run_op(const op_case &op, const LoopDevice &loop, const std::string &record = "")
    {
        fault_plan count;
        std::vector<std::string> env;
        if (!record.empty())
            env.push_back("TARN_FAULT_RECORD=" + record);
        const fault_plan *plan = record.empty() ? nullptr : &count;
        switch (op.kind) {
        case INSTALL:
            return run_engine(loop, install_request(loop.name(), op.gpt, op.secure_boot, 1), plan, dir_, -1, env);
        case UPDATE:
            return run_engine(loop, update_request(loop.name(), op.secure_boot), plan, dir_, -1, env);
        case CLEAN:
            return run_engine(loop, clean_request(loop.name()), plan, dir_, -1, env);
        case GPT_FIX:
            return run_child({kCli, "gpt", "-f", loop.path()}, loop.path(), plan, dir_, -1, env);
        case ADD_PART:
            return run_child({kCli, "partresize", "-p", loop.path(), std::to_string(kNewPart2)}, loop.path(), plan,
                             dir_, -1, env);
        case SB_OFF:
            return run_child({kCli, "partresize", "-s", loop.path(), std::to_string(kNewPart2)}, loop.path(), plan,
                             dir_, -1, env);
        case WORKER:
            // Every program the script runs on the disk is recorded (one record file, appended to
            // by each process in turn); the question is answered with y, as the window does.
            env.push_back(std::string("TARNWICK_SECURE_BOOT=") + (op.secure_boot ? "1" : "0"));
            return run_child({"/bin/sh", "-c", "echo y | exec /bin/sh \"$0\" -i -n \"$1\"", worker_package() + "/tool/TarnwickWorker.sh",
                              loop.name()},
                             loop.path(), plan, dir_, -1, env);
        }
        return child_run();
    }

    // A package directory for the worker script: the script of the source tree beside tarncli
    // and the boot images of the engine's package fixture.
    std::string worker_package()
    {
        std::string pkg = dir_.file("pkg");
        if (!tarn_test::run("test -d '" + pkg + "'"))
            return pkg;
        sh("mkdir -p '" + pkg + "/tool' && cp '" TARN_WORKER_SCRIPT "' '" + pkg + "/tool/' && ln -s '" +
           std::string(kCli) + "' '" + pkg + "/tarncli' && ln -s '" TARN_PACKAGE_FIXTURE "/boot' '" +
           TARN_PACKAGE_FIXTURE "/tarnwick' '" + pkg + "/'");
        return pkg;
    }

    // What must hold in every crash state: "" or the broken promise. With state_img (before the
    // re-run), a GPT rewritten in place must also lie on the safe order against the disk before
    // and after the recorded run.
    std::string invariant_problems(const op_case &op, const LoopDevice &loop, const std::string &state_img = "")
    {
        std::string problems;
        if (op.kind == UPDATE || op.kind >= GPT_FIX) {
            if (range_sha256(loop.path(), kMiB, kPart1Bytes) != p1_sum_)
                problems += "partition 1 changed; ";
            problems += table_problems(loop.path(), op.gpt);
            if (!state_img.empty() && rewrites_gpt(op))
                problems += gpt_order_problems(gpt_compare(state_img, pristine_, end_img_, disk_bytes(op)));
        }
        if (op.kind == UPDATE) {
            engine_use_disks({loop.name()});
            if (!g_disk_list[0].installed)
                problems += "not recognised as a Tarnwick disk; ";
        }
        return problems;
    }

    // "" when the disk holds the result of a clean run of the operation.
    std::string done_problems(const op_case &op, const LoopDevice &loop)
    {
        std::string out;
        switch (op.kind) {
        case INSTALL:
        case UPDATE: {
            findings f = complete_findings(op, loop, new_package(), op.secure_boot, true);
            return f.rest + f.tables;
        }
        case CLEAN:
            return zero_range(loop.path(), 0, 65536) && zero_range(loop.path(), disk_bytes(op) - 65536, 65536)
                       ? ""
                       : "first or last 64 KiB not zero";
        case GPT_FIX:
            tarn_test::run("sgdisk -v " + loop.path(), &out);
            if (out.find("No problems found") == std::string::npos)
                return "sgdisk -v: " + out;
            tarn_test::run("sgdisk -i 2 " + loop.path(), &out);
            return out.find("Attribute flags: 8000000000000000") != std::string::npos ? "" : "attribute not set";
        case ADD_PART:
            if (op.gpt) {
                tarn_test::run("sgdisk -v " + loop.path(), &out);
                if (out.find("No problems found") == std::string::npos)
                    return "sgdisk -v: " + out;
                tarn_test::run("sgdisk -i 2 " + loop.path(), &out);
                return out.find("First sector: " + std::to_string(kNewPart2)) != std::string::npos ? "" : "no partition 2";
            }
            if (tarn_test::run("sfdisk -V " + loop.path(), &out) != 0)
                return "sfdisk -V: " + out;
            tarn_test::run("sfdisk -d " + loop.path(), &out);
            return out.find("start=      " + std::to_string(kNewPart2)) != std::string::npos ? "" : "no partition 2";
        case WORKER: {
            findings f = complete_findings(op, loop, new_package(), op.secure_boot, false);
            return f.rest + f.tables;
        }
        case SB_OFF: {
            LoopDevice p2(loop_backing_file(loop), range_options(kNewPart2 * 512, efi_bytes(op)));
            if (!p2.ok())
                return "no loop device for partition 2";
            if (tarn_test::run("fsck.fat -n " + p2.path(), &out) != 0)
                return "fsck.fat -n: " + out;
            std::string loader = dir_.file("loader.efi");
            unlink(loader.c_str());
            if (tarn_test::run("mcopy -n -i " + p2.path() + " ::/EFI/BOOT/BOOTX64.EFI '" + loader + "'", &out) != 0)
                return "no BOOTX64.EFI";
            if (tarn_test::read_file(loader) != real_loader_)
                return "BOOTX64.EFI is not the real loader";
            if (tarn_test::run("mdir -i " + p2.path() + " ::/EFI/BOOT/grubx64_real.efi", &out) == 0)
                return "grubx64_real.efi still there";
            return "";
        }
        }
        return "unknown operation";
    }

    // What keeps a disk of the operation from being complete for the package with the switch:
    // its tables apart (so that a damaged GPT copy can be told from the rest). "" each when
    // nothing; rest "not installed" when the probe shows no Tarnwick disk.
    struct findings {
        std::string tables, rest;
        std::string version; // the probe's
        bool installed = false;
    };
    findings complete_findings(const op_case &op, const LoopDevice &loop, const package_parts &pkg, int sb,
                               bool p1_fsck)
    {
        findings f;
        engine_use_disks({loop.name()});
        tarnwick_disk d = g_disk_list[0];
        f.installed = d.installed != 0;
        f.version = d.installed_ver;
        if (!d.installed) {
            f.rest = "not installed";
            return f;
        }
        std::string out;
        if (pkg.version != d.installed_ver)
            f.rest += std::string("version <") + d.installed_ver + "> (the package's is " + pkg.version + "); ";
        if (d.installed_secure_boot != sb)
            f.rest += "secure boot " + std::to_string(d.installed_secure_boot) + "; ";
        if (d.installed_partstyle != op.gpt)
            f.rest += "style " + std::to_string(d.installed_partstyle) + "; ";
        if (op.gpt) {
            tarn_test::run("sgdisk -v " + loop.path(), &out);
            if (out.find("No problems found") == std::string::npos)
                f.tables = "sgdisk -v: " + out.substr(0, 300);
        } else if (tarn_test::run("sfdisk -V " + loop.path(), &out) != 0) {
            f.tables = "sfdisk -V: " + out.substr(0, 300);
        }
        uint64_t part2 = d.part2_start_sector * 512;
        if (p1_fsck) {
            LoopDevice p1(loop_backing_file(loop), range_options(kMiB, part2 - kMiB));
            if (!p1.ok() || tarn_test::run("fsck.exfat -n " + p1.path(), &out) != 0)
                f.rest += "partition 1: fsck.exfat -n: " + out.substr(0, 200) + "; ";
        }
        LoopDevice p2(loop_backing_file(loop), range_options(part2, 32 * kMiB));
        if (!p2.ok() || tarn_test::run("fsck.fat -n " + p2.path(), &out) != 0) {
            f.rest += "EFI partition: fsck.fat -n: " + out.substr(0, 200) + "; ";
        } else {
            std::string why, tree = extract_tree(p2.path(), dir_.file("state-tree"), &why);
            std::string diff = tree.empty() ? why : tree_differences(tree, pkg.tree[sb ? 1 : 0]);
            if (!diff.empty())
                f.rest += "EFI files differ from the image of " + pkg.version + (sb ? "" : " without secure boot") +
                          ": " + diff + "; ";
        }
        std::vector<unsigned char> stage1 = pkg.stage1;
        if (op.gpt && stage1.size() > 500)
            stage1[500] = 35;
        if (read_bytes(loop.path(), op.gpt ? 17408 : 512, stage1.size()) !=
            std::vector<uint8_t>(stage1.begin(), stage1.end()))
            f.rest += "the stage-1 image is not " + pkg.version + "'s; ";
        std::vector<uint8_t> sector0 = read_bytes(loop.path(), 0, 440);
        bool same = pkg.boot_code.size() >= 440 && sector0.size() == 440;
        for (size_t i = 0; same && i < 440; i++)
            same = (i >= 384 && i < 400) || (op.gpt && i >= 92 && i < 100) || pkg.boot_code[i] == sector0[i];
        if (!same)
            f.rest += "the boot code is not " + pkg.version + "'s; ";
        return f;
    }

    const package_parts &new_package() { return package_of(TARN_PACKAGE_FIXTURE); }
    const package_parts &old_package() { return package_of(TARN_OLD_PACKAGE); }

    // The operations that rewrite a GPT in place (its copies must lie on the safe order).
    static bool rewrites_gpt(const op_case &op)
    {
        return op.gpt && (op.kind == UPDATE || op.kind == GPT_FIX || op.kind == ADD_PART || op.kind == WORKER);
    }

    // The class of a crash state (see the top of the file): "not installed", "complete", "complete
    // as before", "incomplete, said so: ...", or "FAILED: ...". *rerun_says gets a text the re-run
    // must print for the state to count as said so ("" when none is needed).
    std::string classify(const op_case &op, const LoopDevice &loop, const std::string &state_img,
                         std::string *rerun_says)
    {
        rerun_says->clear();
        const std::string failed = "FAILED: ";
        switch (op.kind) {
        case INSTALL: {
            findings f = complete_findings(op, loop, new_package(), op.secure_boot, true);
            if (!f.installed)
                return "not installed";
            if (f.rest.empty() && f.tables.empty())
                return "complete";
            if (f.rest.empty() && op.gpt) {
                gpt_copies c = gpt_compare(state_img, pristine_, end_img_, disk_bytes(op));
                if (c.primary == COPY_OTHER && c.backup == COPY_NEW)
                    return "incomplete, said so: primary GPT damaged, the backup is read";
            }
            // The GPT disk of an earlier install (the other switch), before anything is cleared.
            if (op.gpt) {
                findings o = complete_findings(op, loop, new_package(), !op.secure_boot, true);
                if (o.rest.empty() && o.tables.empty())
                    return "complete as before";
            }
            return failed + "shown as a Tarnwick disk (version " + f.version + ") but: " + f.rest + f.tables;
        }
        case UPDATE: {
            findings f = complete_findings(op, loop, new_package(), op.secure_boot, false);
            if (!f.installed)
                return failed + "not recognised as a Tarnwick disk";
            if (f.version == "?")
                return "incomplete, said so: version ?";
            if (f.version == new_package().version) {
                if (f.rest.empty() && f.tables.empty())
                    return "complete";
                if (f.rest.empty())
                    return "incomplete, said so: one GPT copy damaged or older, the other is read";
                return failed + "shows version " + f.version + " but: " + f.rest + f.tables;
            }
            findings o = complete_findings(op, loop, old_package(), !op.secure_boot, false);
            if (f.version == old_package().version && o.rest.empty() && o.tables.empty())
                return "complete as before";
            return failed + "shows version " + f.version + " but: " + (f.version == old_package().version ? o.rest + o.tables : f.rest);
        }
        case CLEAN: {
            findings f = complete_findings(op, loop, new_package(), 1, true);
            if (!f.installed)
                return "not installed";
            if (f.rest.empty() && f.tables.empty())
                return "complete as before";
            return failed + "shown as a Tarnwick disk (version " + f.version + ") but: " + f.rest + f.tables;
        }
        case GPT_FIX:
        case ADD_PART: {
            if (done_problems(op, loop).empty())
                return "complete";
            if (op.gpt) {
                gpt_copies c = gpt_compare(state_img, pristine_, end_img_, disk_bytes(op));
                if (c.primary == COPY_OLD && c.backup == COPY_OLD)
                    return "complete as before";
                std::string order = gpt_order_problems(c);
                if (!order.empty())
                    return failed + order;
                // Every GPT reader takes the primary while it is intact (the table as before), else
                // the backup, and sgdisk -v names the copy that differs or is damaged.
                return std::string("incomplete, said so: primary ") + copy_name(c.primary) + ", backup " +
                       copy_name(c.backup);
            }
            return read_bytes(state_img, 0, 512) == read_bytes(pristine_, 0, 512) ? "complete as before"
                                                                                 : failed + "MBR neither as before nor new";
        }
        case SB_OFF:
            return classify_secure_boot_edit(op, loop);
        case WORKER: {
            findings f = complete_findings(op, loop, new_package(), op.secure_boot, false);
            if (!f.installed)
                return "not installed";
            if (f.version == "?") {
                *rerun_says = "an earlier run was cut short";
                return "incomplete, said so: version ?";
            }
            if (f.rest.empty() && f.tables.empty())
                return "complete";
            if (f.version != new_package().version || f.rest.find("EFI") != std::string::npos)
                return failed + "shows version " + f.version + " but: " + f.rest + f.tables;
            *rerun_says = "an earlier run was cut short";
            return "incomplete, said so by the re-run: " + std::string(f.rest.find("stage-1") != std::string::npos ? "stage-1 image" : "boot code or table") + " missing";
        }
        }
        return failed + "unknown operation";
    }

    // partresize -s: the volume keeps the real loader (the only copy of the boot loader) at every
    // moment, and every file on it is whole in the chain's old or new state, or is the new default
    // loader still being written; what fsck.fat finds beyond that must be what the next run puts
    // right first (clusters no file uses, FAT copies that differ).
    std::string classify_secure_boot_edit(const op_case &op, const LoopDevice &loop)
    {
        const std::string failed = "FAILED: ";
        LoopDevice p2(loop_backing_file(loop), range_options(kNewPart2 * 512, efi_bytes(op)));
        if (!p2.ok())
            return failed + "no loop device for partition 2";
        std::string damage = fat_damage(p2.path());
        if (!damage.empty())
            return failed + damage;
        std::string why, tree = extract_tree(p2.path(), dir_.file("state-tree"), &why);
        if (tree.empty())
            return failed + why;
        const package_parts &pkg = new_package();
        std::string listing;
        tarn_test::run("cd '" + tree + "' && find . -type f | sort", &listing);
        bool real_kept = false;
        std::string problems;
        size_t pos = 0;
        while (pos < listing.size()) {
            size_t end = listing.find('\n', pos);
            std::string rel = listing.substr(pos + 2, end - pos - 2);
            pos = end + 1;
            std::vector<unsigned char> got = tarn_test::read_file(tree + "/" + rel);
            std::vector<unsigned char> with = tarn_test::read_file(pkg.tree[1] + "/" + rel);
            std::vector<unsigned char> without = tarn_test::read_file(pkg.tree[0] + "/" + rel);
            bool whole = (!with.empty() && got == with) || (!without.empty() && got == without);
            bool being_written = !without.empty() && got.size() <= without.size() &&
                                 std::equal(got.begin(), got.end(), without.begin());
            if (got == real_loader_ && !got.empty())
                real_kept = true;
            if (!whole && !being_written)
                problems += rel + " is neither the old nor the new file; ";
        }
        if (!real_kept)
            problems += "the real loader is gone; ";
        if (!problems.empty())
            return failed + problems;
        if (done_problems(op, loop).empty())
            return "complete";
        if (tree_differences(tree, pkg.tree[1]).empty() && tarn_test::run("fsck.fat -n " + p2.path()) == 0)
            return "complete as before";
        return "incomplete, said so: the re-run finishes the edit";
    }

    TempDir dir_;
    std::string p1_sum_;
    std::vector<unsigned char> real_loader_;
    std::string pristine_, end_img_; // the disk before and after the recorded run
};

} // namespace

TEST_P(CrashStates, EveryStateIsNotInstalledCompleteOrSaidSoAndTheRerunFinishes)
{
    const op_case &op = GetParam();
    // The probe of this process sees disks as the package's programs do: from the package
    // directory, with its boot code as the template (its marks are the package's).
    ASSERT_EQ(chdir(TARN_PACKAGE_FIXTURE), 0);
    ASSERT_EQ(tarnwick_load_mbr_template("boot/boot.img"), 0);
    std::string base = make_base(op);
    p1_sum_ = range_sha256(base, kMiB, kPart1Bytes);
    if (op.kind == SB_OFF) {
        LoopDevice p2(base, range_options(kNewPart2 * 512, efi_bytes(op)));
        std::string loader = dir_.file("real.efi");
        ASSERT_TRUE(p2.ok());
        ASSERT_TRUE(sh("mcopy -n -i " + p2.path() + " ::/EFI/BOOT/grubx64_real.efi '" + loader + "'"));
        real_loader_ = tarn_test::read_file(loader);
    }

    // The recorded run.
    std::string record = dir_.file("run.record");
    pristine_ = dir_.file("pristine.img");
    end_img_ = dir_.file("end.img");
    ASSERT_TRUE(sh("cp --sparse=always '" + base + "' '" + pristine_ + "'"));
    {
        auto loop = attach(base);
        child_run r = run_op(op, *loop, record);
        // Every change of the device went through the calls the record follows (the fault
        // library refuses the others, which also fails the run).
        std::string refused;
        for (const std::string &call : read_recording(record).refused)
            refused += call + "; ";
        ASSERT_EQ(refused, "") << "the run changed the device by calls the record cannot follow";
        ASSERT_EQ(r.status, 0) << r.output << engine_log(dir_);
        ASSERT_EQ(done_problems(op, *loop), "");
    }
    ASSERT_TRUE(sh("cp --sparse=always '" + base + "' '" + end_img_ + "'"));
    recording rec = read_recording(record);
    ASSERT_TRUE(rec.ok) << "the record file is broken";
    ASSERT_FALSE(rec.writes.empty());

    unsigned seed = run_seed();
    std::vector<crash_state> all = all_states(rec, seed, changing_writes(rec, pristine_));
    // partresize -s flushes each of its thousands of FAT writes, and each state of the worker
    // script runs the whole script again: fewer of their states in CI.
    unsigned want = env_uint("TARN_CRASH_STATES", op.kind == SB_OFF ? 3 : op.kind == WORKER ? 5 : 10);
    std::vector<crash_state> states = want == 0 ? all : sample_states(all, want, seed);
    std::set<size_t> epochs_judged;
    for (const crash_state &s : states)
        if (s.epoch < rec.epochs.size())
            epochs_judged.insert(s.epoch);
    unsigned shard = 0, shards = 1;
    const char *shard_env = getenv("TARN_CRASH_SHARD");
    if (shard_env && sscanf(shard_env, "%u/%u", &shard, &shards) == 2 && shards > 1 && shard < shards) {
        std::vector<crash_state> mine;
        for (size_t i = shard; i < states.size(); i += shards)
            mine.push_back(states[i]);
        states.swap(mine);
    }

    std::map<std::string, int> verdicts;
    std::map<std::string, std::string> seen; // digest -> verdict of the state judged with it
    bool dedup = env_uint("TARN_CRASH_DEDUP", 1) != 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges = written_ranges(rec);
    size_t distinct = 0, failures = 0;
    auto started = std::chrono::steady_clock::now();
    std::string state_img = dir_.file("state.img");
    for (const crash_state &s : states) {
        SCOPED_TRACE(std::string(op.name) + ": " + s.label + " (TARN_CRASH_SEED=" + std::to_string(seed) + ")");
        unlink(state_img.c_str());
        ASSERT_TRUE(sh("cp --sparse=always '" + pristine_ + "' '" + state_img + "'"));
        ASSERT_TRUE(apply_state(rec, s, state_img));
        std::string digest = dedup ? state_digest(state_img, ranges) : "";
        if (!digest.empty() && seen.count(digest)) {
            verdicts[seen[digest]]++;
            continue;
        }
        distinct++;
        auto loop = attach(state_img);
        std::string rerun_says;
        std::string broken = invariant_problems(op, *loop, state_img);
        std::string cls = classify(op, *loop, state_img, &rerun_says);
        // Then the operation again, which must give the result of a clean run (partresize -p is not
        // run on a disk that has its partition 2 already: the worker script asks -c first).
        child_run again;
        again.status = 0;
        if (!(op.kind == ADD_PART && cls == "complete"))
            again = run_op(op, *loop);
        if (op.kind == INSTALL && again.status != 0)
            again = run_op(op, *loop); // a clean refusal, then a clean second install
        std::string after = again.status == 0 ? done_problems(op, *loop) : "re-run exits " + std::to_string(again.status);
        std::string broken_after = invariant_problems(op, *loop);
        if (!rerun_says.empty() && again.output.find(rerun_says) == std::string::npos)
            cls = "FAILED: " + cls + ", but the re-run does not say \"" + rerun_says + "\"";
        std::string verdict = cls.substr(0, cls.find(':'));
        if (cls.compare(0, 7, "FAILED:") == 0 || !broken.empty() || !broken_after.empty() || !after.empty())
            verdict = "FAILED";
        else if (cls.compare(0, 10, "incomplete") == 0)
            verdict = cls;
        verdicts[verdict]++;
        if (!digest.empty())
            seen[digest] = verdict;
        if (verdict == "FAILED") {
            failures++;
            // What a user would see on that disk, and what the re-run did.
            ADD_FAILURE() << "a crash state breaks a promise: " << cls << " | " << broken
                          << "| after the re-run: " << after << broken_after << "\n" << again.output.substr(0, 2000);
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string line = std::string("crash-states op=") + op.name + " epochs=" + std::to_string(rec.epochs.size()) +
                       " writes=" + std::to_string(rec.writes.size()) + " flushes=" + std::to_string(rec.flushes) +
                       " direct_writes=" + std::to_string(rec.direct_writes) + " states=" +
                       std::to_string(all.size()) + " seed=" + std::to_string(seed) + " epochs_judged=" +
                       std::to_string(epochs_judged.size()) + " judged=" + std::to_string(states.size()) +
                       " distinct=" + std::to_string(distinct) + " failed=" + std::to_string(failures);
    for (const auto &v : verdicts)
        line += " [" + v.first + "]=" + std::to_string(v.second);
    char t[32];
    snprintf(t, sizeof(t), " seconds=%.0f", secs);
    line += t;
    std::cout << line << std::endl;
    const char *report = getenv("TARN_CRASH_REPORT");
    if (report && *report) {
        FILE *f = fopen(report, "a");
        if (f) {
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashStates, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<op_case> &i) { return std::string(i.param.name); });

// Several processes of one run write the device at the same time (a script and the programs it
// starts): every record stays whole, so the recording reads to its end and each recorded write
// holds the bytes that reached the file.
TEST(CrashRecord, ProcessesAppendingAtOnceKeepEveryRecordWhole)
{
    std::string why = preload_unavailable_reason();
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    std::string file = dir.file("disk.img"), record = dir.file("run.record");
    ASSERT_TRUE(tarn_test::make_sparse_file(file, 64 * kMiB));
    const int writers = 6, blocks = 40;
    std::string cmd = "cd " + tarn_test::quote(dir.file("")) + " && LD_PRELOAD=" + tarn_test::quote(fault_lib()) +
                      " TARN_FAULT_PATH=" + tarn_test::quote(file) + " TARN_FAULT_RECORD=" + tarn_test::quote(record) +
                      " sh -c 'for i in $(seq 0 " + std::to_string(writers - 1) +
                      "); do dd if=/dev/urandom of=" + tarn_test::quote(file) +
                      " bs=65536 iflag=fullblock count=" + std::to_string(blocks) +
                      " seek=$((i * 128)) conv=notrunc,fsync status=none & done; wait'";
    ASSERT_EQ(tarn_test::run(cmd), 0) << cmd;
    recording rec = read_recording(record);
    ASSERT_TRUE(rec.ok) << "a record was broken";
    ASSERT_EQ(rec.writes.size(), static_cast<size_t>(writers * blocks));
    EXPECT_EQ(rec.flushes, static_cast<size_t>(writers));
    std::vector<unsigned char> disk = tarn_test::read_file(file);
    for (const disk_write &w : rec.writes) {
        ASSERT_LE(w.offset + w.data.size(), disk.size());
        EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), disk.begin() + static_cast<long>(w.offset)))
            << "the record of the write at " << w.offset << " does not hold its bytes";
    }
}

// The record follows write, pwrite, writev and pwritev only: every other way to change the
// watched device is refused (the call fails, the program sees the failure) and named in the
// record, so a run that used one can never pass for a complete recording. A write of dd is the
// control: recorded, not refused.
TEST(CrashRecord, CallsTheRecordCannotFollowAreRefusedAndNamed)
{
    std::string why = preload_unavailable_reason();
    if (!why.empty())
        GTEST_SKIP() << why;
    TARN_SKIP_WITHOUT_LOOP();
    TempDir dir;
    std::string file = dir.file("disk.img"), record = dir.file("run.record");
    ASSERT_TRUE(tarn_test::make_sparse_file(file, 64 * kMiB));
    ASSERT_EQ(tarn_test::run("head -c 1048576 /dev/urandom | dd of=" + tarn_test::quote(file) +
                             " conv=notrunc status=none"),
              0);
    LoopDevice loop(file);
    ASSERT_TRUE(loop.ok());
    struct refusal {
        const char *tool;
        std::string command; // DEV is the device
        const char *named;   // in the record; "" for the control
    };
    const refusal cases[] = {
        {"dd", "dd if=/dev/zero of=DEV bs=4096 count=1 conv=notrunc,fsync status=none", ""},
        {"fallocate", "fallocate -p -o 0 -l 4096 DEV", "fallocate"},
        {"python3", "python3 -c \"import mmap,os; fd=os.open('DEV', os.O_RDWR); m=mmap.mmap(fd, 4096); m[0]=1\"",
         "mmap"},
        {"blkdiscard", "blkdiscard -o 0 -l 65536 DEV", "ioctl BLKDISCARD"},
        {"blkdiscard", "blkdiscard -z -o 0 -l 65536 DEV", "ioctl BLKZEROOUT"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.command);
        if (!tarn_test::have_tool(c.tool))
            continue;
        unlink(record.c_str());
        std::string cmd = c.command;
        for (size_t at; (at = cmd.find("DEV")) != std::string::npos;)
            cmd.replace(at, 3, loop.path());
        std::string before = range_sha256(loop.path(), 0, kMiB);
        std::string out;
        int rc = tarn_test::run("LD_PRELOAD=" + tarn_test::quote(fault_lib()) + " TARN_FAULT_PATH=" + loop.path() +
                                    " TARN_FAULT_RECORD=" + tarn_test::quote(record) + " " + cmd + " 2>&1",
                                &out);
        recording rec = read_recording(record);
        EXPECT_TRUE(rec.ok);
        if (c.named[0] == '\0') {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_TRUE(rec.refused.empty());
            EXPECT_EQ(rec.writes.size(), 1u);
            continue;
        }
        EXPECT_NE(rc, 0) << "the refused call was not seen as a failure: " << out;
        EXPECT_EQ(range_sha256(loop.path(), 0, kMiB), before) << "the device was changed";
        ASSERT_EQ(rec.refused.size(), 1u) << out;
        EXPECT_EQ(rec.refused[0], c.named);
    }
}
