// Power cuts for real: each disk edit runs once with the fault library recording every write and
// flush of the device; from the disk before the run the crash states of every flush epoch are
// built (prefixes, subsets, torn writes; crash_record.h) and each is judged with the probe,
// sgdisk -v / sfdisk -V, fsck.exfat -n and fsck.fat -n, the sha256 of partition 1 where it must be
// kept, and then by running the edit again on that state, which must give the result of a clean
// run (an install may refuse once, then a second install must succeed).
//
// Verdicts: "complete", "not installed, re-run installs", "re-run mends"; anything else fails.
// CI judges a seeded sample per operation; tests/fault/crash_sweep.sh judges every state.
// Environment: TARN_CRASH_STATES (states per operation, 0 = all; default 10), TARN_CRASH_SEED,
// TARN_CRASH_SHARD ("i/n": judge only every n-th of those states, from the i-th on, 0-based, so
// that n processes share one sweep),
// TARN_CRASH_REPORT (file that receives one summary line per operation), TARN_CRASH_DEDUP (0:
// judge every state built; by default a state whose bytes equal those of a state judged before in
// the same process takes its verdict without being judged again: a torn write over bytes that
// already held the same data gives the same disk at many cut points).
#include <chrono>
#include <iostream>
#include <map>

#include "crash_record.h"
#include "disk_io.h"
#include "fault_harness.h"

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

// The non-destructive install puts the EFI partition right behind partition 1 (40 MiB from 1 MiB).
const uint64_t kWorkerPart2 = 2048 + kPart1Bytes / 512;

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
            EXPECT_EQ(run_engine(*loop, install_request(loop->name(), op.gpt, sb, 1), nullptr, dir_).status, 0)
                << engine_log(dir_);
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

    // What the worker script leaves when it succeeds: a disk the probe takes for installed, with
    // clean tables, a clean EFI partition, the stage-1 image and the boot code.
    std::string worker_done_problems(const op_case &op, const LoopDevice &loop)
    {
        engine_use_disks({loop.name()});
        const tarnwick_disk &d = g_disk_list[0];
        if (!d.installed)
            return "not installed";
        std::string problems, out;
        if (d.installed_secure_boot != op.secure_boot || d.installed_partstyle != op.gpt)
            problems += "secure boot " + std::to_string(d.installed_secure_boot) + ", style " +
                        std::to_string(d.installed_partstyle) + "; ";
        if (op.gpt) {
            tarn_test::run("sgdisk -v " + loop.path(), &out);
            if (out.find("No problems found") == std::string::npos)
                problems += "sgdisk -v: " + out + "; ";
        } else if (tarn_test::run("sfdisk -V " + loop.path(), &out) != 0) {
            problems += "sfdisk -V: " + out + "; ";
        }
        LoopDevice p2(loop_backing_file(loop), range_options(kWorkerPart2 * 512, 32 * kMiB));
        if (!p2.ok() || tarn_test::run("fsck.fat -n " + p2.path(), &out) != 0)
            problems += "fsck.fat -n: " + out + "; ";
        std::vector<unsigned char> stage1 = package_images().stage1;
        if (op.gpt && stage1.size() > 500)
            stage1[500] = 35;
        if (read_bytes(loop.path(), op.gpt ? 17408 : 512, stage1.size()) !=
            std::vector<uint8_t>(stage1.begin(), stage1.end()))
            problems += "stage-1 image differs; ";
        // The boot code of the package, apart from the disk's identity (384-399) and, on GPT, the
        // sector of the stage-1 image (bytes 92-99).
        std::vector<unsigned char> code = tarn_test::read_file(TARN_PACKAGE_FIXTURE "/boot/boot.img");
        std::vector<uint8_t> sector0 = read_bytes(loop.path(), 0, 440);
        bool same = code.size() >= 440 && sector0.size() == 440;
        for (size_t i = 0; same && i < 440; i++)
            same = (i >= 384 && i < 400) || (op.gpt && i >= 92 && i < 100) || code[i] == sector0[i];
        if (!same)
            problems += "boot code differs; ";
        return problems;
    }

    // What must hold in every crash state: "" or the broken promise.
    std::string invariant_problems(const op_case &op, const LoopDevice &loop)
    {
        std::string problems;
        if (op.kind == UPDATE || op.kind >= GPT_FIX) {
            if (range_sha256(loop.path(), kMiB, kPart1Bytes) != p1_sum_)
                problems += "partition 1 changed; ";
            problems += table_problems(loop.path(), op.gpt);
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
        case UPDATE:
            return install_problems(loop, op.secure_boot);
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
        case WORKER:
            return worker_done_problems(op, loop);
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

    TempDir dir_;
    std::string p1_sum_;
    std::vector<unsigned char> real_loader_;
};

} // namespace

TEST_P(CrashStates, EveryStateIsCompleteNotInstalledOrMendedByARerun)
{
    const op_case &op = GetParam();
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
    std::string pristine = dir_.file("pristine.img");
    ASSERT_TRUE(sh("cp --sparse=always '" + base + "' '" + pristine + "'"));
    {
        auto loop = attach(base);
        child_run r = run_op(op, *loop, record);
        ASSERT_EQ(r.status, 0) << r.output << engine_log(dir_);
        ASSERT_EQ(done_problems(op, *loop), "");
    }
    recording rec = read_recording(record);
    ASSERT_TRUE(rec.ok) << "the record file is broken";
    ASSERT_FALSE(rec.writes.empty());

    unsigned seed = env_uint("TARN_CRASH_SEED", 21);
    std::vector<crash_state> all = all_states(rec, seed);
    // partresize -s flushes each of its thousands of FAT writes, and each state of the worker
    // script runs the whole script again: fewer of their states in CI.
    unsigned want = env_uint("TARN_CRASH_STATES", op.kind == SB_OFF ? 3 : op.kind == WORKER ? 5 : 10);
    std::vector<crash_state> states = want == 0 ? all : sample_states(all, want, seed);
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
    size_t distinct = 0;
    auto started = std::chrono::steady_clock::now();
    std::string state_img = dir_.file("state.img");
    for (const crash_state &s : states) {
        SCOPED_TRACE(std::string(op.name) + ": " + s.label);
        unlink(state_img.c_str());
        ASSERT_TRUE(sh("cp --sparse=always '" + pristine + "' '" + state_img + "'"));
        ASSERT_TRUE(apply_state(rec, s, state_img));
        std::string digest = dedup ? state_digest(state_img, ranges) : "";
        if (!digest.empty() && seen.count(digest)) {
            verdicts[seen[digest]]++;
            continue;
        }
        distinct++;
        auto loop = attach(state_img);
        std::string verdict;
        std::string broken = invariant_problems(op, *loop);
        std::string done = done_problems(op, *loop);
        bool not_installed = false;
        if ((op.kind == INSTALL || op.kind == WORKER) && !done.empty()) {
            engine_use_disks({loop->name()});
            not_installed = !g_disk_list[0].installed;
        }
        // Then the operation again, which must give the result of a clean run (partresize -p is not
        // run on a disk that has its partition 2 already: the worker script asks -c first).
        child_run again;
        again.status = 0;
        if (!(op.kind == ADD_PART && done.empty()))
            again = run_op(op, *loop);
        if (op.kind == INSTALL && again.status != 0)
            again = run_op(op, *loop); // a clean refusal, then a clean second install
        std::string after = again.status == 0 ? done_problems(op, *loop) : "re-run exits " + std::to_string(again.status);
        std::string broken_after = invariant_problems(op, *loop);
        if (!broken.empty() || !broken_after.empty() || !after.empty())
            verdict = "FAILED";
        else if (done.empty())
            verdict = "complete";
        else if (not_installed)
            verdict = "not installed, re-run installs";
        else
            verdict = "re-run mends";
        verdicts[verdict]++;
        if (!digest.empty())
            seen[digest] = verdict;
        EXPECT_NE(verdict, "FAILED") << "state: " << broken << " | not done: " << done << " | after the re-run: "
                                     << after << broken_after << "\n" << again.output;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string line = std::string("crash-states op=") + op.name + " epochs=" + std::to_string(rec.epochs.size()) +
                       " writes=" + std::to_string(rec.writes.size()) + " flushes=" + std::to_string(rec.flushes) +
                       " direct_writes=" + std::to_string(rec.direct_writes) + " states=" +
                       std::to_string(all.size()) + " judged=" + std::to_string(states.size()) +
                       " distinct=" + std::to_string(distinct);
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
