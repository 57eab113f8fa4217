// partresize -s cut short at each of the writes it makes, by a failed write or by SIGKILL (both
// injected by the io_fault library), and at random moments by SIGKILL from outside. Whatever
// the moment, a boot loader's only copy survives: either its "_real" file is still there or the
// new default loader holds its bytes. A failed write gives status 1, and a second run finishes
// the change with status 0 on a volume that fsck.fat accepts.
#include "fat_fixture.h"

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace tarn_cli_test;

namespace {

struct volume_file {
    const char *path;
    size_t size;
};

// The secure-boot chains and the files the edit must keep.
const volume_file CHAIN_FILES[] = {
    {"/EFI/BOOT/BOOTX64.EFI", 3000},      {"/EFI/BOOT/grubx64.efi", 2000},
    {"/EFI/BOOT/grubx64_real.efi", 6001}, {"/EFI/BOOT/MokManager.efi", 1500},
    {"/EFI/BOOT/mmx64.efi", 1400},        {"/ENROLL_THIS_KEY_IN_MOKMANAGER.cer", 800},
    {"/EFI/BOOT/BOOTIA32.EFI", 2500},     {"/EFI/BOOT/grubia32.efi", 1800},
    {"/EFI/BOOT/grubia32_real.efi", 4001}, {"/EFI/BOOT/mmia32.efi", 1200},
};
const char GRUB_CFG[] = "TARNWICK_VERSION=\"1.0.7\"\n";

// Contents of chain file i, its size scaled up for runs that must last a while.
std::vector<uint8_t> file_bytes(size_t i, unsigned scale)
{
    return random_bytes(CHAIN_FILES[i].size * scale, static_cast<unsigned>(100 + i));
}

void make_chain_volume(const tarn_test::TempDir &dir, const std::string &vol, int fat_bits, unsigned kib,
                       unsigned scale)
{
    make_fat_volume(vol, kib, fat_bits, "-s 1");
    fat_mkdir(vol, "/EFI");
    fat_mkdir(vol, "/EFI/BOOT");
    fat_mkdir(vol, "/grub");
    fat_put_text(vol, "/grub/grub.cfg", GRUB_CFG, dir.path());
    for (size_t i = 0; i < sizeof(CHAIN_FILES) / sizeof(CHAIN_FILES[0]); i++)
        fat_put(vol, CHAIN_FILES[i].path, file_bytes(i, scale), dir.path());
}

// Every directory and file of the volume, one path a line, sorted.
std::string listing(const std::string &vol)
{
    std::string out;
    tarn_test::run(mtools("mdir", vol, "-/ -b -a ::") + " | LC_ALL=C sort", &out);
    return out;
}

const std::string FINAL_LISTING =
    "::/EFI/\n::/EFI/BOOT/\n::/EFI/BOOT/BOOTIA32.EFI\n::/EFI/BOOT/BOOTX64.EFI\n::/grub/\n::/grub/grub.cfg\n";

// For each architecture: as long as its real loader is listed (names: the volume's listing), nothing
// is lost; once it is gone, the default loader must hold its bytes.
void expect_loaders_safe(const tarn_test::TempDir &dir, const std::string &vol, unsigned scale,
                         const std::string &names)
{
    const struct { size_t real, dflt; } arch[] = {{2, 0}, {8, 6}};
    for (const auto &a : arch) {
        if (names.find(std::string("::") + CHAIN_FILES[a.real].path + "\n") != std::string::npos)
            continue;
        bool found = false;
        EXPECT_TRUE(fat_get(vol, CHAIN_FILES[a.dflt].path, dir.path(), &found) == file_bytes(a.real, scale))
            << CHAIN_FILES[a.real].path << " is gone, " << CHAIN_FILES[a.dflt].path << " must hold it\n"
            << names;
    }
}

// A write cut short between the directory and the FAT, or between the two FAT copies, leaves
// clusters that no file owns or FAT copies that differ: fsck.fat gives them back without touching
// a file. Nothing else may be wrong, and after the repair nothing at all.
void expect_fsck_reclaimable(const std::string &vol)
{
    static const char *const reclaimable[] = {"fsck.fat ", "Reclaimed ", "FATs differ but appear to be intact.",
                                              "  Using first FAT.", "Free cluster summary ", "Leaving filesystem",
                                              "Performing changes."};
    std::string out;
    if (tarn_test::run("fsck.fat -n '" + vol + "'", &out) == 0)
        return;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        bool known = line.empty() || line.rfind(vol + ":", 0) == 0;
        for (const char *r : reclaimable)
            known = known || line.rfind(r, 0) == 0;
        EXPECT_TRUE(known) << "fsck.fat -n found more than unowned clusters:\n" << out;
    }
    // The repair keeps the clusters as FSCKnnnn.REC files; they held nothing of a file.
    tarn_test::run("fsck.fat -a '" + vol + "'; " + mtools("mdel", vol, "'::/FSCK*.REC'"));
    tarn_test::expect_checker_clean("fsck.fat -n '" + vol + "'");
}

// The change is complete: only the two default loaders are left of the chains, holding the real
// loaders' bytes, and the volume is clean (after giving back unowned clusters, when a fault struck).
void expect_change_complete(const tarn_test::TempDir &dir, const std::string &vol, unsigned scale, bool after_fault)
{
    if (after_fault)
        expect_fsck_reclaimable(vol);
    else
        tarn_test::expect_checker_clean("fsck.fat -n '" + vol + "'");
    EXPECT_EQ(listing(vol), FINAL_LISTING);
    bool found = false;
    EXPECT_TRUE(fat_get(vol, "/EFI/BOOT/BOOTX64.EFI", dir.path(), &found) == file_bytes(2, scale));
    EXPECT_TRUE(fat_get(vol, "/EFI/BOOT/BOOTIA32.EFI", dir.path(), &found) == file_bytes(8, scale));
    std::vector<uint8_t> cfg = fat_get(vol, "/grub/grub.cfg", dir.path(), &found);
    EXPECT_EQ(std::string(cfg.begin(), cfg.end()), GRUB_CFG);
}

int failures()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// tarncli partresize -s on the volume with the fault library loaded.
int run_with_fault(const std::string &vol, const std::string &fault, const std::string &mark, std::string *out)
{
    return tarn_test::run("TARN_FAULT=" + fault + " TARN_FAULT_MARK='" + mark + "' LD_PRELOAD=" IO_FAULT_LIB
                          " ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0\" " TARNCLI_BIN
                          " partresize -s '" + vol + "' 0",
                          out);
}

} // namespace

namespace {

struct sweep_case {
    const char *name;
    int fat_bits;
    unsigned kib;
    const char *mode;
    int status; // of the run that meets its fault
};

void PrintTo(const sweep_case &c, std::ostream *os)
{
    *os << c.name;
}

// One test per case, so that each sweep (hundreds of runs of tarncli, mtools and fsck.fat) has a
// time limit of its own and the four can run side by side.
class PartresizeSecureBootFaultSweep : public ::testing::TestWithParam<sweep_case> {};

} // namespace

TEST_P(PartresizeSecureBootFaultSweep, EveryWriteCutShort)
{
    const sweep_case &c = GetParam();
    tarn_test::TempDir dir;
    std::string base = dir.file("base.img");
    std::string vol = dir.file("vol.img");
    std::string mark = dir.file("fault-reached");
    make_chain_volume(dir, base, c.fat_bits, c.kib, 1);
    int failures_before = failures();
    int n = 1;
    for (; n < 1000; n++) {
        SCOPED_TRACE("fault at write " + std::to_string(n));
        sh("cp --sparse=always '" + base + "' '" + vol + "'");
        unlink(mark.c_str());
        std::string out;
        int rc = run_with_fault(vol, std::string(c.mode) + ":" + std::to_string(n), mark, &out);
        if (access(mark.c_str(), F_OK) != 0) {
            EXPECT_EQ(rc, 0) << out;
            expect_change_complete(dir, vol, 1, false);
            break;
        }
        EXPECT_EQ(rc, c.status) << out;
        std::string names = listing(vol);
        expect_loaders_safe(dir, vol, 1, names);
        bool cut_in_x64 = names.find("::/EFI/BOOT/grubx64_real.efi\n") != std::string::npos &&
                          names.find("::/EFI/BOOT/BOOTX64.EFI\n") == std::string::npos;
        EXPECT_EQ(tarncli("partresize -s '" + vol + "' 0", &out), 0) << out;
        if (cut_in_x64)
            expect_contains(out, "Finishing an interrupted change of /EFI/BOOT/BOOTX64.EFI\n");
        expect_change_complete(dir, vol, 1, true);
        if (failures() != failures_before)
            break;
    }
    EXPECT_GT(n, 20) << "the edit makes more writes than that";
}

INSTANTIATE_TEST_SUITE_P(Cases, PartresizeSecureBootFaultSweep,
                         ::testing::Values(sweep_case{"Fat16WriteFails", 16, 4096, "fail", 1},
                                           sweep_case{"Fat16KilledBeforeTheWrite", 16, 4096, "kill", 128 + SIGKILL},
                                           sweep_case{"Fat32WriteFails", 32, 34000, "fail", 1},
                                           sweep_case{"Fat32KilledBeforeTheWrite", 32, 34000, "kill", 128 + SIGKILL}),
                         [](const ::testing::TestParamInfo<sweep_case> &info) { return std::string(info.param.name); });

// SIGKILL from outside at seeded random moments of runs that move megabytes, so that a kill can
// also land inside a transfer.
TEST(PartresizeSecureBootFaults, KilledAtRandomMoments)
{
    const unsigned scale = 200;
    tarn_test::TempDir dir;
    std::string base = dir.file("base.img");
    std::string vol = dir.file("vol.img");
    make_chain_volume(dir, base, 32, 34000, scale);
    const std::string copy = "cp --sparse=always '" + base + "' '" + vol + "'";

    sh(copy);
    auto start = std::chrono::steady_clock::now();
    std::string out;
    ASSERT_EQ(tarncli("partresize -s '" + vol + "' 0", &out), 0) << out;
    long run_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    expect_change_complete(dir, vol, scale, false);

    std::mt19937 gen(20261221);
    std::uniform_int_distribution<long> moment(0, run_us);
    int killed = 0;
    for (int round = 0; round < 12; round++) {
        long delay = moment(gen);
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us of about " + std::to_string(run_us));
        sh(copy);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::string bin = TARNCLI_BIN;
        std::string mode = "partresize", flag = "-s", sector = "0";
        char *argv[] = {&bin[0], &mode[0], &flag[0], &vol[0], &sector[0], nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        killed += WIFSIGNALED(status) ? 1 : 0;
        expect_loaders_safe(dir, vol, scale, listing(vol));
        EXPECT_EQ(tarncli("partresize -s '" + vol + "' 0", &out), 0) << out;
        expect_change_complete(dir, vol, scale, true);
    }
    EXPECT_GT(killed, 0) << "every run ended before its kill";
}
