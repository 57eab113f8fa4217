// partresize -s on EFI partitions made by mkfs.fat and mcopy inside a disk image: the secure-boot
// chain is replaced by the real boot loaders, the volume stays clean for fsck.fat, and a change
// that did not reach the medium is reported.
#include "fat_fixture.h"

using namespace tarn_cli_test;

namespace {

const uint64_t EFI_SECTOR = 4096;
const uint64_t DISK_BYTES = 80ULL << 20;

struct efi_layout {
    int fat_bits;
    unsigned kib;
    bool ia32;
    unsigned filler_kib; // a file put in front of the chain, so the chain lies higher up
};

const char *const X64_CHAIN[] = {"/EFI/BOOT/BOOTX64.EFI", "/EFI/BOOT/grubx64.efi", "/EFI/BOOT/grubx64_real.efi",
                                 "/EFI/BOOT/MokManager.efi", "/EFI/BOOT/mmx64.efi",
                                 "/ENROLL_THIS_KEY_IN_MOKMANAGER.cer"};
const char *const IA32_CHAIN[] = {"/EFI/BOOT/BOOTIA32.EFI", "/EFI/BOOT/grubia32.efi", "/EFI/BOOT/grubia32_real.efi",
                                  "/EFI/BOOT/mmia32.efi"};
const size_t X64_REAL_SIZE = 1300001;
const size_t IA32_REAL_SIZE = 700001;

// Contents of chain file i; index 2 is the real loader.
std::vector<uint8_t> chain_file(bool x64, size_t i)
{
    unsigned seed = static_cast<unsigned>((x64 ? 10 : 20) + i);
    if (i == 2)
        return random_bytes(x64 ? X64_REAL_SIZE : IA32_REAL_SIZE, seed);
    return random_bytes((x64 ? 400000 : 300000) + seed, seed);
}

// Builds the EFI volume, copies it into disk.img at EFI_SECTOR behind an MBR that names it as
// partition 2 (type 0xEF, partition 1 in front of it) and returns the disk's path.
std::string make_efi_disk(const tarn_test::TempDir &dir, const efi_layout &l, bool with_version = true)
{
    std::string vol = dir.file("efi.img");
    std::string disk = dir.file("disk.img");
    make_fat_volume(vol, l.kib, l.fat_bits, l.fat_bits == 32 ? "-s 1" : "");
    fat_mkdir(vol, "/EFI");
    fat_mkdir(vol, "/EFI/BOOT");
    fat_mkdir(vol, "/grub");
    fat_put_text(vol, "/grub/grub.cfg", with_version ? "TARNWICK_VERSION=\"1.0.7\"\n" : "set timeout=5\n",
                 dir.path());
    if (l.filler_kib != 0)
        fat_put(vol, "/filler.bin", random_bytes(l.filler_kib * 1024, 99), dir.path());
    for (size_t i = 0; i < sizeof(X64_CHAIN) / sizeof(X64_CHAIN[0]); i++)
        fat_put(vol, X64_CHAIN[i], chain_file(true, i), dir.path());
    for (size_t i = 0; l.ia32 && i < sizeof(IA32_CHAIN) / sizeof(IA32_CHAIN[0]); i++)
        fat_put(vol, IA32_CHAIN[i], chain_file(false, i), dir.path());
    EXPECT_TRUE(tarn_test::make_sparse_file(disk, DISK_BYTES));
    sh("printf 'start=2048, size=" + std::to_string(EFI_SECTOR - 2048) + ", type=7\\nstart=" +
       std::to_string(EFI_SECTOR) + ", size=" + std::to_string(l.kib * 2) + ", type=ef\\n' | sfdisk -q '" + disk +
       "'");
    sh("dd if='" + vol + "' of='" + disk + "' bs=512 seek=" + std::to_string(EFI_SECTOR) +
       " conv=notrunc,sparse status=none");
    return disk;
}

// Copies the EFI volume out of the disk image for mtools and fsck.fat.
std::string extract_volume(const tarn_test::TempDir &dir, const std::string &disk, unsigned kib)
{
    std::string out = dir.file("after.img");
    sh("dd if='" + disk + "' of='" + out + "' bs=512 skip=" + std::to_string(EFI_SECTOR) + " count=" +
       std::to_string(kib * 2) + " status=none");
    return out;
}

std::string file_digest(const std::string &path)
{
    std::string out;
    tarn_test::run("md5sum < '" + path + "'", &out);
    return out;
}

} // namespace

TEST(PartresizeSecureBoot, ReplacesChainWithRealLoader)
{
    TARN_SKIP_WITHOUT_LOOP();
    struct sb_case {
        const char *name;
        efi_layout layout;
    } cases[] = {
        {"FAT16, both chains", {16, 32768, true, 0}},
        {"FAT32, x64 chain only", {32, 65536, false, 0}},
    };
    for (const sb_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string disk = make_efi_disk(dir, c.layout);
        std::string out;
        {
            tarn_test::LoopDevice loop(disk);
            ASSERT_TRUE(loop.ok());
            EXPECT_EQ(tarncli("partresize -s " + loop.path() + " " + std::to_string(EFI_SECTOR), &out), 0) << out;
        }
        expect_contains(out, "Open tarnwick efi file 0x");
        expect_contains(out, "tarnwick x64 efi file size 1300001 ...\n");
        expect_contains(out, "Open bootx64 efi file 0x");
        EXPECT_EQ(out.find("interrupted"), std::string::npos) << out;
        if (c.layout.ia32) {
            expect_contains(out, "Open tarnwick ia32 efi file 0x");
            expect_contains(out, "tarnwick efi file size 700001 ...\n");
            expect_contains(out, "Open bootia32 efi file 0x");
        } else {
            expect_contains(out, "Open tarnwick ia32 efi file (nil)\n");
            EXPECT_EQ(out.find("bootia32"), std::string::npos) << out;
        }

        std::string vol = extract_volume(dir, disk, c.layout.kib);
        tarn_test::expect_checker_clean("fsck.fat -n '" + vol + "'");
        bool found = false;
        EXPECT_EQ(fat_get(vol, "/EFI/BOOT/BOOTX64.EFI", dir.path(), &found), chain_file(true, 2));
        EXPECT_TRUE(found);
        for (size_t i = 1; i < sizeof(X64_CHAIN) / sizeof(X64_CHAIN[0]); i++) {
            fat_get(vol, X64_CHAIN[i], dir.path(), &found);
            EXPECT_FALSE(found) << X64_CHAIN[i];
        }
        fat_get(vol, "/EFI/BOOT/BOOTIA32.EFI", dir.path(), &found);
        if (c.layout.ia32) {
            EXPECT_EQ(fat_get(vol, "/EFI/BOOT/BOOTIA32.EFI", dir.path(), &found), chain_file(false, 2));
            for (size_t i = 1; i < sizeof(IA32_CHAIN) / sizeof(IA32_CHAIN[0]); i++) {
                fat_get(vol, IA32_CHAIN[i], dir.path(), &found);
                EXPECT_FALSE(found) << IA32_CHAIN[i];
            }
        } else {
            EXPECT_FALSE(found);
        }
        std::vector<uint8_t> cfg = fat_get(vol, "/grub/grub.cfg", dir.path(), &found);
        EXPECT_EQ(std::string(cfg.begin(), cfg.end()), "TARNWICK_VERSION=\"1.0.7\"\n");

        // A second run finds no real loader and changes nothing.
        std::string before = file_digest(disk);
        EXPECT_EQ(tarncli("partresize -s " + disk + " " + std::to_string(EFI_SECTOR), &out), 0) << out;
        EXPECT_EQ(out, "Open tarnwick efi file (nil)\nOpen tarnwick ia32 efi file (nil)\n");
        EXPECT_EQ(file_digest(disk), before);
    }
}

TEST(PartresizeSecureBoot, NoVolumeAtSector)
{
    tarn_test::TempDir dir;
    std::string disk = make_efi_disk(dir, {16, 32768, false, 0});
    // Partition 2 of the table, but its boot sector is gone.
    sh("dd if=/dev/zero of='" + disk + "' bs=512 seek=" + std::to_string(EFI_SECTOR) +
       " count=1 conv=notrunc status=none");
    std::string before = file_digest(disk);
    std::string out;
    EXPECT_EQ(tarncli("partresize -s " + disk + " " + std::to_string(EFI_SECTOR), &out), 1);
    EXPECT_EQ(out.rfind("FAT_FS: Error could not load FAT details (", 0), 0u) << out;
    EXPECT_EQ(file_digest(disk), before);
}

// A disk that is not Tarnwick's is refused before anything is written, however much its partition
// 2 looks like an EFI partition with the secure-boot chain: the table must name partition 2 at the
// sector with the entry an install writes, and the volume must carry Tarnwick's version.
TEST(PartresizeSecureBoot, NotATarnwickDiskIsRefused)
{
    const std::string efi = std::to_string(EFI_SECTOR);
    const std::string part2_end = std::to_string(EFI_SECTOR + 65535);
    struct refuse_case {
        const char *name;
        std::string change; // shell command on DISK after the disk was made
        bool with_version;  // grub.cfg carries the version
        std::string sector;
        const char *why;
    } cases[] = {
        {"the user's FAT partition behind partition 1 (type 0x0c)", "sfdisk -q --part-type DISK 2 c", true, efi,
         "part2 type 0x0c is not 0xef"},
        {"the user's ext4 behind partition 1", "sfdisk -q --part-type DISK 2 83 && mkfs.ext4 -q -F -E offset=" +
         std::to_string(EFI_SECTOR * 512) + " DISK 32M", true, efi, "part2 type 0x83 is not 0xef"},
        {"no partition table", "dd if=/dev/zero of=DISK bs=512 count=1 conv=notrunc status=none", true, efi,
         "its table has no partition 2"},
        {"a sector that is not partition 2's", "true", true, "2048", "partition 2 starts at sector 4096, not 2048"},
        {"an EFI partition of another tool (no Tarnwick version)", "true", false, efi,
         "the volume at sector 4096 has no Tarnwick version in /grub/grub.cfg"},
        {"GPT: an EFI system partition of another tool", "sgdisk -Z DISK >/dev/null; sgdisk -n 1:2048:4095 -n 2:" + efi +
         ":" + part2_end + " -t 2:ef00 -c 2:ESP DISK >/dev/null", true, efi, "part2 type GUID is not basic data"},
        {"GPT: basic data named otherwise", "sgdisk -Z DISK >/dev/null; sgdisk -n 1:2048:4095 -n 2:" + efi + ":" +
         part2_end + " -t 2:0700 -c 2:RODAVEZ2 DISK >/dev/null", true, efi, "part2 name is not RODAVEZ"},
        {"GPT: another attribute", "sgdisk -Z DISK >/dev/null; sgdisk -n 1:2048:4095 -n 2:" + efi + ":" + part2_end +
         " -t 2:0700 -c 2:RODAVEZ -A 2:set:0 DISK >/dev/null", true, efi, "part2 attribute 0x0000000000000001"},
    };
    for (const refuse_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change.find("mkfs.ext4") != std::string::npos && !tarn_test::have_tool("mkfs.ext4"))
            continue;
        tarn_test::TempDir dir;
        std::string disk = make_efi_disk(dir, {16, 32768, false, 0}, c.with_version);
        std::string cmd = c.change;
        for (size_t at; (at = cmd.find("DISK")) != std::string::npos;)
            cmd.replace(at, 4, "'" + disk + "'");
        sh(cmd);
        std::string before = file_digest(disk);
        std::string out;
        EXPECT_EQ(tarncli("partresize -s " + disk + " " + c.sector, &out), 1) << out;
        expect_contains(out, disk + " is not a Tarnwick disk (" + c.why);
        expect_contains(out, "nothing changed");
        EXPECT_EQ(file_digest(disk), before);
    }

    // The same volume behind a GPT as an install writes it is changed.
    tarn_test::TempDir dir;
    std::string disk = make_efi_disk(dir, {16, 32768, false, 0});
    sh("sgdisk -Z '" + disk + "' >/dev/null; sgdisk -n 1:2048:4095 -n 2:" + efi + ":" + part2_end +
       " -t 2:0700 -c 2:RODAVEZ -A 2:set:63 '" + disk + "' >/dev/null");
    std::string out;
    EXPECT_EQ(tarncli("partresize -s " + disk + " " + efi, &out), 0) << out;
    expect_contains(out, "Open bootx64 efi file 0x");
}

// The new default loader lands in the clusters freed above the filler; writes there fail (EFBIG
// beyond the file size limit), while the FAT and directory sectors below it are written.
TEST(PartresizeSecureBoot, FailedLoaderWriteExitsOne)
{
    tarn_test::TempDir dir;
    std::string disk = make_efi_disk(dir, {16, 32768, false, 16384});
    uint64_t limit = EFI_SECTOR * 512 + (12ULL << 20);
    std::string out;
    int rc = tarn_test::run("sh -c \"trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " " +
                                TARNCLI_BIN + " partresize -s " + disk + " " + std::to_string(EFI_SECTOR) + "\"",
                            &out);
    EXPECT_EQ(rc, 1) << out;
    expect_contains(out, "Open bootx64 efi file 0x");
    expect_contains(out, "Failed to write /EFI/BOOT/BOOTX64.EFI");
}

// Whatever would make the new default loader impossible to create is found before anything is
// removed: status 1 and the volume unchanged, byte for byte.
TEST(PartresizeSecureBoot, RefusesBeforeRemovingAnything)
{
    struct mtools_step {
        const char *tool;
        const char *args;
    };
    struct refuse_case {
        const char *name;
        size_t real_size;
        mtools_step steps[2]; // done on the volume once the chain is in place
        bool fill;            // leave only 8 KiB free
        const char *message;
    } cases[] = {
        {"hidden default loader", 6001, {{"mattrib", "+h ::/EFI/BOOT/BOOTX64.EFI"}, {}}, false, "no plain file"},
        {"system default loader", 6001, {{"mattrib", "+s ::/EFI/BOOT/BOOTX64.EFI"}, {}}, false, "no plain file"},
        {"directory in place of the default loader", 6001,
         {{"mdel", "::/EFI/BOOT/BOOTX64.EFI"}, {"mmd", "::/EFI/BOOT/BOOTX64.EFI"}}, false, "no plain file"},
        {"no room beside the real loader", 40000, {{}, {}}, true, "Not enough room on the EFI partition"},
    };
    for (const refuse_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string vol = dir.file("efi.img");
        make_fat_volume(vol, 4096, 16, "-s 1");
        fat_mkdir(vol, "/EFI");
        fat_mkdir(vol, "/EFI/BOOT");
        for (size_t i = 0; i < sizeof(X64_CHAIN) / sizeof(X64_CHAIN[0]); i++)
            fat_put(vol, X64_CHAIN[i], random_bytes(i == 2 ? c.real_size : 1000, static_cast<unsigned>(i)), dir.path());
        fat_put(vol, IA32_CHAIN[2], random_bytes(3000, 7), dir.path());
        fat_mkdir(vol, "/grub");
        fat_put_text(vol, "/grub/grub.cfg", "TARNWICK_VERSION=\"1.0.7\"\n", dir.path());
        for (const mtools_step &step : c.steps) {
            if (step.tool != nullptr)
                sh(mtools(step.tool, vol, step.args));
        }
        if (c.fill) {
            std::string free_line;
            tarn_test::run(mtools("mdir", vol, "::") + " | sed -n 's/ *\\([0-9 ]*\\) bytes free.*/\\1/p' | tr -d ' '",
                           &free_line);
            size_t free_bytes = std::stoul(free_line);
            ASSERT_GT(free_bytes, 8192u);
            fat_put(vol, "/filler.bin", std::vector<uint8_t>(free_bytes - 8192, 0x5A), dir.path());
        }
        std::string before = file_digest(vol);
        std::string out;
        EXPECT_EQ(tarncli("partresize -s " + vol + " 0", &out), 1) << out;
        expect_contains(out, c.message);
        expect_contains(out, "nothing changed");
        EXPECT_EQ(out.find("Open bootx64"), std::string::npos) << out;
        EXPECT_EQ(file_digest(vol), before);
    }
}
