// Recognition of installed layouts on loop devices over disk images laid out with sfdisk,
// with a FAT16 EFI partition made by mkfs.fat and mtools; the package version file; the disk dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "boot_write.h"
#include "disk.h"
#include "frontend.h"
#include "log_capture.h"
#include "probe.h"
#include "startup.h"
#include "test_util.h"

using tarn_test::run;
using tarn_test::TempDir;

namespace {

// 32 MiB in 512-byte sectors.
const uint64_t kPart2Sectors = 65536;
const char kGptData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char kGptEsp[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

enum class Table { Mbr, Gpt };
enum class Efi { Fat, Zeros, Random, ScrambledFat, UpdateMark, UpdateMarkFlipped };

// The first fields say how make_disk_image builds the disk, the ones from installed on what the
// probe must report. RecognisesLayouts runs all rows, and two other tests pick single rows out of
// kCases by index.
struct ProbeCase {
    const char *label;
    Table table;
    uint64_t start2;
    uint64_t gap_after; // sectors free behind partition 2 (GPT: before the backup table)
    // Used for GPT alone, where it must not be null, since it is appended to the sfdisk script.
    const char *part2_name;
    Efi efi;
    const char *cfg;    // null: no /grub/grub.cfg
    bool secure_file;   // /EFI/BOOT/grubx64_real.efi present
    bool kill_signature;
    // expected
    int installed;
    // Null means that the version is not checked; "?" is what the probe reports for an install
    // whose version it cannot read.
    const char *version;
    // -1 means not checked, because noise in the FAT leaves the outcome open.
    int secure;
    // Searched for in the collected messages, so it may be part of a line or run over two entries.
    const char *log_line;
    // Needed where grub.cfg gives no version line and the disk is still to count as installed.
    bool boot_code;       // sector 0 carries the boot code of the package's template
    const char *type2;    // partition 2's type instead of Tarnwick's (0xEF, GPT basic data)
};

const uint64_t kStart2 = 2048 + 100000;

const ProbeCase kCases[] = {
    {"mbr_quoted_version", Table::Mbr, kStart2, 4096, nullptr, Efi::Fat,
     "set timeout=3\nexport TARNWICK_VERSION=\"1.0.09\"\n", false, false, 1, "1.0.09", 0,
     "tarnwick partition layout check OK: [2048 100000] [102048 65536]\n", false, nullptr},
    {"mbr_part2_shifted", Table::Mbr, kStart2 + 8, 4096, nullptr, Efi::Fat, "TARNWICK_VERSION=1\n", false, false, 0,
     "", 0, "Not valid tarnwick partition layout [2048 100000] [102056 65536]\n", false, nullptr},
    {"gpt_crlf_secure_boot", Table::Gpt, kStart2, 0, "RODAVEZ", Efi::Fat, "TARNWICK_VERSION=1.0.09\r\nmenuentry x {\r\n}\r\n",
     true, false, 1, "1.0.09", 1, "/EFI/BOOT/grubx64_real.efi find, secure boot in enabled\n", false, nullptr},
    {"gpt_one_mib_free", Table::Gpt, kStart2, 2048, "RODAVEZ", Efi::Fat, "TARNWICK_VERSION=\"2.1\"", false, false, 1,
     "2.1", 0, "/EFI/BOOT/grubx64_real.efi not exist\n", false, nullptr},
    {"gpt_name_rodavezx", Table::Gpt, kStart2, 0, "RODAVEZX", Efi::Fat, "TARNWICK_VERSION=1\n", false, false, 0, "", 0,
     "Invalid efi part2 name <RODAVEZX>\n", false, nullptr},
    {"gpt_name_tarnefi", Table::Gpt, kStart2, 0, "tarnefi", Efi::Fat, "TARNWICK_VERSION=1\n", false, false, 0, "", 0,
     "Invalid efi part2 name <tarnefi>\n", false, nullptr},
    {"no_boot_signature", Table::Mbr, kStart2, 0, nullptr, Efi::Fat, "TARNWICK_VERSION=1\n", false, true, 0, "", 0,
     "Invalid mbr magic 0x0 0x0\n", false, nullptr},
    {"no_grub_cfg", Table::Gpt, kStart2, 0, "RODAVEZ", Efi::Fat, nullptr, true, false, 1, "?", 1,
     "No grub.cfg found\nfatlib_get_tarnwick_version failed 1\n", true, nullptr},
    {"no_version_line", Table::Mbr, kStart2, 0, nullptr, Efi::Fat, "set default=0\n", true, false, 1, "?", 1,
     "fatlib_get_tarnwick_version failed 1\n", true, nullptr},
    {"empty_version", Table::Mbr, kStart2, 0, nullptr, Efi::Fat, "TARNWICK_VERSION=\"\"\n", true, false, 1, "?", 1,
     "fatlib_get_tarnwick_version failed 0\n", false, nullptr},
    {"long_version", Table::Gpt, kStart2, 0, "RODAVEZ", Efi::Fat,
     "TARNWICK_VERSION=\"0123456789abcdefghijklmnopqrstuvwxyz\"\n", false, false, 1, "0123456789abcdefghijklmnopqrst", 0,
     "Tarnwick:<0123456789abcdefghijklmnopqrst> GPT secureboot:0", false, nullptr},
    {"part2_not_fat", Table::Gpt, kStart2, 0, "RODAVEZ", Efi::Zeros, nullptr, false, false, 1, "?", 0,
     "FAT_FS: Error could not load FAT details (-3)!\r\nfl_attach_media failed\n", true, nullptr},
    {"part2_random", Table::Mbr, kStart2, 0, nullptr, Efi::Random, nullptr, false, false, 1, "?", 0,
     "fl_attach_media failed\n", true, nullptr},
    {"part2_scrambled_fat", Table::Gpt, kStart2, 0, "RODAVEZ", Efi::ScrambledFat, "TARNWICK_VERSION=1\n", false, false, 1,
     nullptr, -1, "now check secure boot for ", true, nullptr},
    // The three above keep their loader files: the secure-boot chain survives a lost version line.
    // The shape alone is not enough: partition 2 must be Tarnwick's, and something only an install
    // writes must be there.
    {"mbr_linux_type", Table::Mbr, kStart2, 0, nullptr, Efi::Fat, "TARNWICK_VERSION=1\n", false, false, 0, "", 0,
     "part2 type 0x83 is not 0xef: not a Tarnwick disk\n", true, "83"},
    {"gpt_esp_type", Table::Gpt, kStart2, 0, "RODAVEZ", Efi::Fat, "TARNWICK_VERSION=1\n", false, false, 0, "", 0,
     "part2 type GUID is not basic data: not a Tarnwick disk\n", true, kGptEsp},
    {"mbr_fat_without_marks", Table::Mbr, kStart2, 0, nullptr, Efi::Fat, "set default=0\n", true, false, 0, "", 0,
     " has no mark of a Tarnwick install: not a Tarnwick disk\n", false, nullptr},
    {"gpt_zeros_without_marks", Table::Gpt, kStart2, 0, "RODAVEZ", Efi::Zeros, nullptr, false, false, 0, "", 0,
     " has no mark of a Tarnwick install: not a Tarnwick disk\n", false, nullptr},
    // An update cut short while it rewrote the EFI partition (of a disk whose boot code and stage-1
    // image are another release's): its mark keeps the disk a Tarnwick disk, version "?". A mark
    // with one byte changed is none, and the mark does not make a foreign partition Tarnwick's.
    {"mbr_update_mark", Table::Mbr, kStart2, 0, nullptr, Efi::UpdateMark, nullptr, false, false, 1, "?", 0,
     "was being rewritten by an update that did not finish\n", false, nullptr},
    {"gpt_update_mark", Table::Gpt, kStart2, 0, "RODAVEZ", Efi::UpdateMark, nullptr, false, false, 1, "?", 0,
     "was being rewritten by an update that did not finish\n", false, nullptr},
    {"mbr_update_mark_changed", Table::Mbr, kStart2, 0, nullptr, Efi::UpdateMarkFlipped, nullptr, false, false, 0, "", 0,
     " has no mark of a Tarnwick install: not a Tarnwick disk\n", false, nullptr},
    {"mbr_update_mark_linux_type", Table::Mbr, kStart2, 0, nullptr, Efi::UpdateMark, nullptr, false, false, 0, "", 0,
     "part2 type 0x83 is not 0xef: not a Tarnwick disk\n", false, "83"},
};

// Records the failure with the command's output and goes on, so the helpers can return false and
// the calling test decides whether to stop.
bool sh(const std::string &cmd)
{
    std::string out;
    int rc = run(cmd, &out);
    if (rc != 0)
        ADD_FAILURE() << cmd << "\n" << out;
    return rc == 0;
}

// The fixed seed gives the same bytes on every run, which keeps the results for noisy partitions
// repeatable.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t r = gen();
        // The last copy is shortened when n is not a multiple of 4.
        memcpy(&v[i], &r, std::min<size_t>(4, n - i));
    }
    return v;
}

std::vector<uint8_t> read_at(const std::string &path, size_t len, uint64_t offset)
{
    std::vector<uint8_t> v(len);
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd >= 0 ? pread(fd, v.data(), len, static_cast<off_t>(offset)) : -1;
    if (fd >= 0)
        close(fd);
    // After a failure the result is empty, and at the end of the file it is shorter than asked, so
    // the size tells the caller what was read.
    v.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return v;
}

bool write_at(const std::string &path, const void *data, size_t len, uint64_t offset)
{
    // Opened without creating or truncating: the file must exist, and the bytes around the written
    // range stay.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, data, len, static_cast<off_t>(offset)) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

// The 32 MiB partition 2 as a file of its own.
bool make_efi_image(const TempDir &dir, const ProbeCase &c, const std::string &img)
{
    if (!tarn_test::make_sparse_file(img, kPart2Sectors * 512))
        return false;
    if (c.efi == Efi::Zeros)
        return true;
    if (c.efi == Efi::UpdateMark || c.efi == Efi::UpdateMarkFlipped) {
        uint8_t mark[512];
        tarnwick_efi_mark_sector(mark);
        if (c.efi == Efi::UpdateMarkFlipped)
            mark[3] ^= 1;
        return write_at(img, mark, sizeof(mark), 0);
    }
    if (c.efi == Efi::Random) {
        std::vector<uint8_t> r = random_bytes(1 << 20, 7);
        return write_at(img, r.data(), r.size(), 0);
    }
    if (!sh("mkfs.fat -F 16 -s 4 -n TARNEFI '" + img + "' >/dev/null"))
        return false;
    if (c.cfg) {
        std::string cfg = dir.file("grub.cfg");
        tarn_test::write_file(cfg, c.cfg, strlen(c.cfg));
        if (!sh("mmd -i '" + img + "' ::/grub && mcopy -i '" + img + "' '" + cfg + "' ::/grub/grub.cfg"))
            return false;
    }
    if (c.secure_file) {
        std::string efi = dir.file("grubx64_real.efi");
        tarn_test::write_file(efi, "MZ", 2);
        if (!sh("mmd -i '" + img + "' ::/EFI ::/EFI/BOOT && mcopy -i '" + img + "' '" + efi +
                "' ::/EFI/BOOT/grubx64_real.efi"))
            return false;
    }
    if (c.efi == Efi::ScrambledFat) {
        // Boot sector kept, so the volume mounts; FATs and directories become noise.
        std::vector<uint8_t> r = random_bytes(2 * 1024 * 1024, 11);
        return write_at(img, r.data(), r.size(), 512);
    }
    return true;
}

uint64_t disk_sectors_of(const ProbeCase &c)
{
    // Room for the backup GPT: 32 sectors of entries and the header. For gpt_one_mib_free the disk
    // has 102048 + 65536 + 2048 + 33 = 169665 sectors.
    uint64_t backup = c.table == Table::Gpt ? 33 : 0;
    return c.start2 + kPart2Sectors + c.gap_after + backup;
}

bool make_disk_image(const TempDir &dir, const ProbeCase &c, const std::string &disk)
{
    uint64_t sectors = disk_sectors_of(c);
    if (!tarn_test::make_sparse_file(disk, sectors * 512))
        return false;
    std::string part2 = "start=" + std::to_string(c.start2) + ", size=" + std::to_string(kPart2Sectors);
    // Without an override the type is the one the probe accepts: ef on MBR and basic data on GPT.
    std::string type2 = c.type2 ? c.type2 : c.table == Table::Mbr ? "ef" : kGptData;
    std::string text = c.table == Table::Mbr
                           ? "label: dos\nunit: sectors\nstart=2048, size=100000, type=7\n" + part2 + ", type=" + type2 + "\n"
                           : "label: gpt\nunit: sectors\nstart=2048, size=100000, type=" + std::string(kGptData) +
                                 "\n" + part2 + ", type=" + type2 + ", name=\"" + c.part2_name + "\"\n";
    std::string script = dir.file("layout.sfdisk");
    tarn_test::write_file(script, text.data(), text.size());
    // The target is a plain file, so sfdisk must not ask the kernel to read the table again.
    if (!sh("sfdisk --no-reread --no-tell-kernel -q '" + disk + "' < '" + script + "'"))
        return false;
    std::string efi = dir.file("efi.img");
    if (!make_efi_image(dir, c, efi))
        return false;
    // notrunc keeps what lies behind partition 2, on GPT the backup table. sparse skips blocks of
    // zeros, which is right because that part of the disk image is still zero.
    if (!sh("dd if='" + efi + "' of='" + disk + "' bs=512 seek=" + std::to_string(c.start2) +
            " conv=notrunc,sparse status=none"))
        return false;
    // Noise here lets the test tell a real copy in d.reserve_data from a buffer that was just left
    // zero.
    std::vector<uint8_t> reserve = random_bytes(TARN_RESERVE_DATA_SIZE, 3);
    if (!write_at(disk, reserve.data(), reserve.size(), TARN_RESERVE_DATA_OFFSET))
        return false;
    // Written after sfdisk and in two pieces. The gap from 384 to 399 is the identity, which
    // differs from disk to disk, and stopping at 440 leaves the disk signature and the partition
    // table as sfdisk wrote them.
    if (c.boot_code) {
        uint8_t code[440];
        memcpy(code, g_mbr_template, sizeof(code));
        // The same change that a GPT build makes to the template.
        if (c.table == Table::Gpt)
            code[92] = 34;
        if (!write_at(disk, code, 384, 0) || !write_at(disk, code + 400, 40, 400))
            return false;
    }
    // Bytes 510 and 511 hold the 55 AA signature of sector 0.
    if (c.kill_signature) {
        uint8_t zero[2] = {0, 0};
        return write_at(disk, zero, 2, 510);
    }
    return true;
}

// A 64-bit digest of everything the device holds, read through the device itself.
uint64_t checksum(const std::string &dev)
{
    int fd = open(dev.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    // 1 MiB per read, handled as 64-bit words.
    std::vector<uint64_t> buf(1 << 17);
    uint64_t h = 0xcbf29ce484222325ULL, off = 0;
    ssize_t n;
    while ((n = pread(fd, buf.data(), buf.size() * 8, static_cast<off_t>(off))) > 0) {
        for (size_t i = 0; i < static_cast<size_t>(n) / 8; i++)
            h = (h ^ buf[i]) * 0x100000001b3ULL + (h >> 29);
        off += static_cast<uint64_t>(n);
    }
    close(fd);
    // Mixing in the length tells apart devices that differ only in how much could be read.
    return h ^ off;
}

void expect_in_log(const LogCapture &log, const std::string &text, const char *label)
{
    std::string m = log.messages();
    EXPECT_NE(m.find(text), std::string::npos) << label << ": missing <" << text << ">\n" << m;
}

} // namespace

// Base for the tests that need a loop device. They are skipped, not failed, where loop devices or
// the tools are missing. The template loaded here is what make_disk_image copies in as boot code
// and what the probe compares with.
class ProbeOnLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = tarn_test::loop_unavailable_reason();
        if (why.empty())
            for (const char *tool : {"sfdisk", "mkfs.fat", "mcopy", "mmd"})
                if (!tarn_test::have_tool(tool))
                    why = std::string(tool) + " is not installed";
        if (!why.empty())
            GTEST_SKIP() << why;
        // A package's first-sector template with boot code in it.
        std::vector<uint8_t> code = random_bytes(512, 5);
        // Noise instead of zeros, because an image without boot code has zeros in that place and
        // would otherwise look the same as the template.
        std::string path = template_dir_.file("boot.img");
        ASSERT_TRUE(tarn_test::write_file(path, code.data(), code.size()));
        ASSERT_EQ(tarnwick_load_mbr_template(path.c_str()), 0);
    }
    // The template is global, so it must not stay behind for tests that expect it to be empty.
    void TearDown() override { memset(g_mbr_template, 0, sizeof(g_mbr_template)); }
    TempDir template_dir_;
};

TEST_F(ProbeOnLoop, RecognisesLayouts)
{
    for (const ProbeCase &c : kCases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        TempDir dir;
        std::string image = dir.file("disk.img");
        ASSERT_TRUE(make_disk_image(dir, c, image));
        // Declared after dir and therefore destroyed before it, so the device goes before the
        // directory with its image.
        tarn_test::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        // Taken through the device before the probe and again after it, to show that probing
        // writes nothing.
        uint64_t before = checksum(loop.path());

        tarnwick_disk d;
        memset(&d, 0, sizeof(d));
        ASSERT_EQ(tarnwick_get_disk_info(loop.name().c_str(), &d), 0);

        EXPECT_EQ(checksum(loop.path()), before) << "the probe changed the disk";
        // The FAT code reads through these two globals. They must be back at their idle values on
        // every path, also after a failed mount.
        EXPECT_EQ(g_fatlib_media_fd, -1);
        EXPECT_EQ(g_fatlib_media_offset, 0u);
        expect_in_log(log, c.log_line, c.label);
        expect_in_log(log, "tarnwick_get_tarn_data " + loop.path() + "\n", c.label);
        EXPECT_EQ(d.installed, c.installed);
        if (c.version) {
            EXPECT_STREQ(d.installed_ver, c.version);
        }
        if (c.secure >= 0) {
            EXPECT_EQ(d.installed_secure_boot, c.secure);
        }
        // Style 1 is GPT and 0 is MBR; a disk without a boot signature also ends up with 0.
        EXPECT_EQ(d.found_partstyle, c.kill_signature ? 0 : (c.table == Table::Gpt ? 1 : 0));

        std::vector<uint8_t> disk = read_at(image, TARN_RESERVE_DATA_OFFSET + TARN_RESERVE_DATA_SIZE, 0);
        ASSERT_EQ(disk.size(), TARN_RESERVE_DATA_OFFSET + TARN_RESERVE_DATA_SIZE);
        // The head sectors are kept for disks with and without an install, unlike the reserve
        // data.
        EXPECT_EQ(memcmp(d.head_sectors, disk.data(), TARN_HEAD_SECTORS_SIZE), 0);
        if (c.installed) {
            // Sectors taken up to the end of partition 2, and on GPT also the 33 of the backup
            // table.
            uint64_t used = c.table == Table::Gpt ? c.start2 + kPart2Sectors + 33 : c.start2 + kPart2Sectors;
            EXPECT_EQ(d.preserve_space, d.size_in_byte - used * 512);
            // The same figure from the side of the test case: 2048 free sectors must give 1048576
            // bytes.
            EXPECT_EQ(d.preserve_space, c.gap_after * 512);
            EXPECT_EQ(d.part2_start_sector, c.start2);
            EXPECT_EQ(d.installed_partstyle, c.table == Table::Gpt ? 1 : 0);
            EXPECT_EQ(memcmp(d.reserve_data, disk.data() + TARN_RESERVE_DATA_OFFSET, TARN_RESERVE_DATA_SIZE), 0);
            // Built from the fields of the record, so the log line and the record have to agree.
            expect_in_log(log, loop.path() + " Tarnwick:<" + d.installed_ver + "> " +
                                   (c.table == Table::Gpt ? "GPT" : "MBR") + " secureboot:" +
                                   std::to_string(d.installed_secure_boot) + " preserve:" +
                                   std::to_string(d.preserve_space) + "\n", c.label);
        } else {
            // Without an install the fields that describe one stay empty, even if the layout was
            // right and only a mark was missing.
            EXPECT_STREQ(d.installed_ver, "");
            EXPECT_EQ(d.preserve_space, 0u);
            EXPECT_EQ(d.part2_start_sector, 0u);
            const uint8_t *r = d.reserve_data;
            EXPECT_TRUE(std::all_of(r, r + TARN_RESERVE_DATA_SIZE, [](uint8_t b) { return b == 0; }));
            expect_in_log(log, loop.path() + " NO Tarnwick detected\n", c.label);
        }
    }
}

// A table whose partition 2 reaches past the end of the disk (an image written to a smaller disk)
// would give a wrapped-around preserved space; such a disk is not taken for an installed one.
TEST_F(ProbeOnLoop, PartitionPastDiskEndIsNotInstalled)
{
    // One MBR and one GPT disk, both recognised as installed when they are whole.
    for (const ProbeCase *c : {&kCases[0], &kCases[2]}) {
        SCOPED_TRACE(c->label);
        LogCapture log;
        TempDir dir;
        std::string image = dir.file("disk.img");
        ASSERT_TRUE(make_disk_image(dir, *c, image));
        uint64_t end2 = c->start2 + kPart2Sectors;
        // Cuts 8 sectors off the end of partition 2. On GPT the backup table goes with them, so
        // that disk has just its primary left.
        ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>((end2 - 8) * 512)), 0);
        tarn_test::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        tarnwick_disk d;
        memset(&d, 0, sizeof(d));
        tarnwick_get_disk_info(loop.name().c_str(), &d);
        EXPECT_EQ(d.installed, 0);
        EXPECT_EQ(d.preserve_space, 0u);
        // The numbers logged are those of a good layout; it is the disk size that rules it out.
        expect_in_log(log, "Not valid tarnwick partition layout [2048 100000] [102048 65536]\n", c->label);
    }
}

TEST_F(ProbeOnLoop, SmallDiskIsNotProbed)
{
    LogCapture log;
    TempDir dir;
    ASSERT_TRUE(tarn_test::make_sparse_file(dir.file("stick.img"), 32ULL << 20));
    tarn_test::LoopDevice loop(dir.file("stick.img"));
    ASSERT_TRUE(loop.ok());
    tarnwick_disk d;
    memset(&d, 0, sizeof(d));
    // Starts the result fields with junk, so the zeros expected below must have been written by
    // the probe.
    memset(&d.installed, 0x5A, sizeof(d) - offsetof(tarnwick_disk, installed)); // the probe clears its fields
    // the rest of the record is filled before the probe runs
    tarnwick_fill_disk_names(&d, loop.name().c_str());
    d.size_in_byte = 32ULL << 20;
    // Called directly and not through tarnwick_get_disk_info, which is why the names and the size
    // are filled in by hand above.
    tarnwick_get_tarn_data(&d);
    EXPECT_EQ(d.installed, 0);
    EXPECT_STREQ(d.installed_ver, "");
    EXPECT_EQ(d.head_sectors[0], 0);
    EXPECT_EQ(d.reserve_data[4095], 0);
    std::string m = log.messages();
    EXPECT_NE(m.find("disk " + loop.path() + " is too small 33554432\n"), std::string::npos) << m;
    // An empty disk would give this message once sector 0 was examined, so its absence shows that
    // the size check comes first.
    EXPECT_EQ(m.find("Invalid mbr magic"), std::string::npos) << m;
    EXPECT_NE(m.find(loop.path() + " NO Tarnwick detected\n"), std::string::npos);
}

TEST(ProbeRules, VersionOfGrubCfg)
{
    // A value ends at a quote, a line end or the end of the text, and the first matching line
    // wins. Return code 0 means that a line was found, even with an empty value. With 1 the output
    // buffer keeps its old content.
    struct {
        const char *text;
        int rc;
        const char *version;
    } cases[] = {
        {"TARNWICK_VERSION=\"1.0.09\"\n", 0, "1.0.09"},
        {"x\nTARNWICK_VERSION=1.0.09\r\n", 0, "1.0.09"},
        {"TARNWICK_VERSION=1.0.09", 0, "1.0.09"},
        {"TARNWICK_VERSION=1.0\"junk\n", 0, "1.0"},
        {"TARNWICK_VERSION=\"\"", 0, ""},
        {"TARNWICK_VERSION=", 0, ""},
        {"TARNWICK_VERSION=a\nTARNWICK_VERSION=b\n", 0, "a"},
        {"TARNWICK_VERSION=0123456789012345678901234567890123\n", 0, "012345678901234567890123456789"},
        {"tarnwick_version=1\n", 1, "untouched"},
        {"", 1, "untouched"},
    };
    for (const auto &c : cases) {
        char out[32] = "untouched";
        EXPECT_EQ(tarnwick_parse_cfg_version(c.text, out, sizeof(out)), c.rc) << c.text;
        EXPECT_STREQ(out, c.version) << c.text;
    }
}

TEST(ProbeRules, MediaReadOnlyWithDisk)
{
    uint8_t buf[512];
    EXPECT_EQ(g_fatlib_media_fd, -1);
    // Without an open medium a read must fail; 0 is failure here and 1 success.
    EXPECT_EQ(fatlib_media_sector_read(0, buf, 1), 0);

    TempDir dir;
    std::vector<uint8_t> data = random_bytes(8 * 512, 5);
    ASSERT_TRUE(tarn_test::write_file(dir.file("media"), data.data(), data.size()));
    int fd = open(dir.file("media").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    g_fatlib_media_fd = fd;
    // Counted in sectors and added to each sector number, as partition 2 is addressed from its own
    // start.
    g_fatlib_media_offset = 2;
    uint8_t two[1024];
    EXPECT_EQ(fatlib_media_sector_read(3, two, 2), 1); // disk sectors 5 and 6
    EXPECT_EQ(memcmp(two, data.data() + 5 * 512, 1024), 0);
    // Sector 2 + 5 = 7 is the last of the eight, so the second one asked for does not exist.
    EXPECT_EQ(fatlib_media_sector_read(5, two, 2), 0); // would end past the last sector
    // Reset before the descriptor is closed, so that no later read can reach a number that is
    // reused for another file.
    g_fatlib_media_fd = -1;
    g_fatlib_media_offset = 0;
    close(fd);
}

// tarnwick_get_local_version reads tarnwick/version relative to the current directory and caches
// it in LocalVersion. Both belong to the whole process, so the fixture moves into a directory of
// its own, empties the cache and undoes both afterwards.
class PackageVersion : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        LocalVersion[0] = '\0';
    }
    void TearDown() override
    {
        LocalVersion[0] = '\0';
        // Goes back before dir_ is destroyed, so the process is not left in a removed directory.
        EXPECT_EQ(chdir(old_cwd_), 0);
    }
    void write_version(const std::string &text)
    {
        ASSERT_EQ(run("mkdir -p tarnwick"), 0);
        ASSERT_TRUE(tarn_test::write_file("tarnwick/version", text.data(), text.size()));
    }
    TempDir dir_;
    char old_cwd_[4096];
};

TEST_F(PackageVersion, ReadOnceAndCached)
{
    LogCapture log;
    // The missing file must come first: once a version has been read, the cache hides the file.
    EXPECT_STREQ(tarnwick_get_local_version(), "");
    EXPECT_NE(log.messages().find("Failed to open file tarnwick/version"), std::string::npos);
    write_version("1.0.10\r\nsecond line\n");
    EXPECT_STREQ(tarnwick_get_local_version(), "1.0.10"); // a missing file was not cached
    write_version("2.0\n");
    EXPECT_STREQ(tarnwick_get_local_version(), "1.0.10"); // read once per run
}

TEST_F(PackageVersion, LongVersionCutTo62)
{
    write_version(std::string(80, 'v'));
    EXPECT_EQ(std::string(tarnwick_get_local_version()), std::string(62, 'v'));
}

TEST_F(PackageVersion, FileToBuffer)
{
    write_version("abc");
    uint8_t *buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(tarnwick_read_file_to_buf("tarnwick/version", 0, &buf, &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    // The buffer belongs to the caller and is released with free.
    free(buf);
    write_version("");
    ASSERT_EQ(tarnwick_read_file_to_buf("tarnwick/version", 1, &buf, &len), 0);
    // The second argument does not count towards the reported length, which stays 0 for an empty
    // file.
    EXPECT_EQ(len, 0u);
    free(buf);
    EXPECT_EQ(tarnwick_read_file_to_buf("tarnwick", 0, &buf, &len), 1); // a directory has no content to read
    EXPECT_EQ(tarnwick_read_file_to_buf("missing", 0, &buf, &len), 1);
}

// The probe trusts a GPT copy only when its header CRC and its entry-array CRC hold; a damaged
// primary gives way to an intact backup, and a disk without an intact copy is not installed.
TEST_F(ProbeOnLoop, GptCrcsDecideAndTheBackupStandsIn)
{
    const ProbeCase &c = kCases[3]; // GPT, 1 MiB free behind partition 2
    struct damage_case {
        const char *name;
        uint64_t offset_from_start; // byte to change, from the disk's start (UINT64_MAX: none)
        bool backup_header_too;     // also break the backup header's CRC
        int installed;
        const char *log_line;
        const char *sgdisk;         // sgdisk options applied to the image first, or none
    } cases[] = {
        // Partition 2 of the primary moved by 8 sectors without a new CRC.
        {"primary entries stale", 1024 + 128 + 32, false, 1, "Primary GPT of", nullptr},
        {"primary header CRC broken", 512 + 40, false, 1, "(header CRC mismatch), the backup is used", nullptr},
        {"both headers broken", 512 + 8, true, 0, "No intact GPT on", nullptr},
        // Both tables rewritten by another tool with 256 entries: valid, and no table an install
        // writes, whatever its entries say.
        {"tables of 256 entries", UINT64_MAX, false, 0,
         "its GPT has 256 entries of 128 bytes from sector 2; Tarnwick changes only a GPT of 128 entries of 128 "
         "bytes right behind its header: not a Tarnwick disk",
         "--resize-table=256"},
    };
    for (const damage_case &dc : cases) {
        SCOPED_TRACE(dc.name);
        LogCapture log;
        TempDir dir;
        std::string image = dir.file("disk.img");
        ASSERT_TRUE(make_disk_image(dir, c, image));
        uint64_t sectors = disk_sectors_of(c);
        if (dc.sgdisk != nullptr) {
            if (!tarn_test::have_tool("sgdisk"))
                GTEST_SKIP() << "sgdisk is not installed";
            ASSERT_TRUE(sh("sgdisk " + std::string(dc.sgdisk) + " '" + image + "'"));
        }
        if (dc.offset_from_start != UINT64_MAX) {
            std::vector<uint8_t> b = read_at(image, 1, dc.offset_from_start);
            ASSERT_EQ(b.size(), 1u);
            b[0] ^= 8;
            ASSERT_TRUE(write_at(image, b.data(), 1, dc.offset_from_start));
        }
        if (dc.backup_header_too) {
            uint64_t at = (sectors - 1) * 512 + 8;
            std::vector<uint8_t> v = read_at(image, 1, at);
            v[0] ^= 1;
            ASSERT_TRUE(write_at(image, v.data(), 1, at));
        }
        tarn_test::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        tarnwick_disk d;
        memset(&d, 0, sizeof(d));
        ASSERT_EQ(tarnwick_get_disk_info(loop.name().c_str(), &d), 0);
        EXPECT_EQ(d.installed, dc.installed);
        EXPECT_EQ(d.part2_start_sector, dc.installed ? c.start2 : 0u);
        expect_in_log(log, dc.log_line, dc.name);
    }
}
