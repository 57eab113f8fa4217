// The boot images: XZ decoding with its failure messages, the EFI image edit without secure boot,
// the memory callbacks' bounds and the stage-1 image's start sector byte.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "boot_efi_edit.h"
#include "boot_unxz.h"
#include "boot_write.h"
#include "engine_fixture.h"
#include "frontend.h"
#include "log_capture.h"

using tarn_test::TempDir;

namespace {

// read_file returns an empty vector for a file it cannot open, so a missing file arrives here as
// zero bytes and not as an error.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::vector<unsigned char> d = tarn_test::read_file(path);
    return std::vector<uint8_t>(d.begin(), d.end());
}

// Shared by take_all and the test that uses it. take_all only appends, so this has to be cleared
// before each decode or the bytes of two cases run together.
std::vector<uint8_t> taken;
// Accepts a piece by returning its full length and refuses it by returning 0, as take_none does. A
// piece above 4096 bytes is refused, so a decoder that hands over larger pieces fails the sink
// case instead of passing unnoticed.
long take_all(const uint8_t *piece, unsigned long len)
{
    if (len > 4096)
        return 0;
    taken.insert(taken.end(), piece, piece + len);
    return static_cast<long>(len);
}
long take_none(const uint8_t *, unsigned long) { return 0; }

// A job's boot images for the length of a scope.
struct JobImages {
    tarn_boot_images i = {nullptr, 0, nullptr};
    JobImages() = default;
    JobImages(const JobImages &) = delete;
    JobImages &operator=(const JobImages &) = delete;
    ~JobImages() { tarn_boot_images_free(&i); }
};

} // namespace

// One random file is packed with each check type, and the cases feed those streams, or damaged
// forms of them, to unxz. Each case compares the return code and the whole log text, so an extra
// message fails a case just as a missing one does.
TEST(Unxz, DecodesWhatItSupportsAndNamesEveryFailure)
{
    TempDir dir;
    // Random bytes hardly compress, so the packed file stays about as long as the raw one and a
    // cut at half its length falls inside the data.
    ASSERT_EQ(tarn_test::run("head -c 300000 /dev/urandom > " + dir.file("raw")), 0);
    for (const char *check : {"none", "crc32", "crc64", "sha256"})
        ASSERT_EQ(tarn_test::run(std::string("xz --check=") + check + " -c " + dir.file("raw") + " > " +
                                 dir.file(check)),
                  0);
    std::vector<uint8_t> raw = file_bytes(dir.file("raw"));
    std::vector<uint8_t> crc32 = file_bytes(dir.file("crc32"));
    // The first half keeps the stream header, so the magic bytes are still accepted and the
    // failure has to come from the data.
    std::vector<uint8_t> truncated(crc32.begin(), crc32.begin() + crc32.size() / 2);
    std::vector<uint8_t> garbage(1000, 0x42);

    struct Case {
        const char *name;
        std::vector<uint8_t> input;
        // Null sends the output to the buffer; otherwise the sink receives it.
        tarn_xz_sink_fn sink;
        // The number of bytes at the start of the buffer that may be written. It is 0 for the sink
        // cases, so there the whole buffer must stay untouched.
        size_t out_max;
        int rc;
        const char *message;
    } cases[] = {
        {"no check", file_bytes(dir.file("none")), nullptr, raw.size(), 0, ""},
        {"crc32 into a buffer", crc32, nullptr, raw.size(), 0, ""},
        {"crc32 into a sink", crc32, take_all, 0, 0, ""},
        {"crc64", file_bytes(dir.file("crc64")), nullptr, raw.size(), -1,
         "Input was encoded with settings that are not supported by this XZ decoder\n"},
        {"sha256", file_bytes(dir.file("sha256")), nullptr, raw.size(), -1,
         "Input was encoded with settings that are not supported by this XZ decoder\n"},
        {"not xz", garbage, nullptr, raw.size(), -1, "Input is not in the XZ format (wrong magic bytes)\n"},
        {"truncated", truncated, nullptr, raw.size(), -1, "XZ-compressed data is corrupt\n"},
        {"output one byte too large", crc32, nullptr, raw.size() - 1, -1, "XZ-compressed data is corrupt\n"},
        {"sink refuses", crc32, take_none, 0, -1, "XZ-compressed data is corrupt\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        taken.clear();
        // The 16 extra bytes are a guard zone filled with a known value. With out_max one short of
        // 300000, the check below covers the 17 bytes from 299999 to 300015.
        std::vector<uint8_t> out(raw.size() + 16, 0xEE);
        size_t used = 0, produced = 0;
        int rc = unxz(c.input.data(), c.input.size(), c.sink, out.data(), c.out_max, &used, &produced);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(log.messages(), c.message) << c.name;
        // A fixed buffer is never written past its limit.
        for (size_t i = c.out_max; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << c.name << " byte " << i;
        if (c.rc == 0) {
            EXPECT_EQ(used, c.input.size()) << c.name;
            EXPECT_EQ(produced, raw.size()) << c.name;
            // out is 16 bytes longer than the raw data, so the comparison goes by raw.size() and
            // not by the vector's own size.
            const std::vector<uint8_t> &got = c.sink ? taken : out;
            EXPECT_EQ(memcmp(got.data(), raw.data(), raw.size()), 0) << c.name;
        }
    }
}

// The image is 32 MiB, which is 65536 sectors of 512 bytes, so 65535 is the last valid sector. The
// callbacks return 1 when they serve a request and 0 when they refuse it.
TEST(EfiImage, MemoryCallbacksServeOnlyTheImage)
{
    InPackageDir pkg;
    ASSERT_TRUE(pkg.ok());
    ASSERT_EQ(tarnwick_unxz_efipart_img(), 0);
    uint8_t buf[1024] = {};
    EXPECT_EQ(TarnwickFatMemRead(65535, buf, 1), 1);
    // Starts inside the image but ends one sector past it, so checking the start sector alone
    // would not be enough.
    EXPECT_EQ(TarnwickFatMemRead(65535, buf, 2), 0);
    EXPECT_EQ(TarnwickFatMemRead(65536, buf, 1), 0);
    EXPECT_EQ(TarnwickFatMemWrite(65536, buf, 1), 0);
    // In 32 bits 0xFFFFFFFF + 2 wraps round to 1, so a bound computed that way would accept this
    // request.
    EXPECT_EQ(TarnwickFatMemWrite(0xFFFFFFFFu, buf, 2), 0);
    EXPECT_EQ(TarnwickFatMemRead(0, buf, 0), 1);
}

TEST(EfiImage, WithoutSecureBootThePlainLoaderIsTheDefault)
{
    TempDir dir;
    ASSERT_TRUE(decode_fixture_efi_image(dir.file("shipped.img")));
    InPackageDir pkg;
    ASSERT_TRUE(pkg.ok());
    LogCapture log;
    JobImages images;
    ASSERT_EQ(tarnwick_unxz_job_efipart(&images.i), 0);
    int fd = open(dir.file("part2.img").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tarnwick_prepare_efipart(&images.i, 0), 0) << log.messages();
    ASSERT_EQ(tarnwick_write_efipart(&images.i, fd, 0, 0), 0) << log.messages();
    close(fd);
    std::string part2 = dir.file("part2.img");
    tarn_test::expect_checker_clean("fsck.fat -n '" + part2 + "'");
    std::string shipped = dir.file("shipped.img");
    EXPECT_EQ(mtools_cat(part2, "/EFI/BOOT/BOOTX64.EFI"), mtools_cat(shipped, "/EFI/BOOT/grubx64_real.efi"));
    EXPECT_EQ(mtools_cat(part2, "/EFI/BOOT/BOOTIA32.EFI"), mtools_cat(shipped, "/EFI/BOOT/grubia32_real.efi"));
    for (const char *gone : {"/EFI/BOOT/grubx64.efi", "/EFI/BOOT/grubx64_real.efi", "/EFI/BOOT/MokManager.efi",
                             "/EFI/BOOT/mmx64.efi", "/ENROLL_THIS_KEY_IN_MOKMANAGER.cer", "/EFI/BOOT/grubia32.efi",
                             "/EFI/BOOT/grubia32_real.efi", "/EFI/BOOT/mmia32.efi"})
        EXPECT_EQ(mtools_cat(part2, gone), "<missing>") << gone;
    EXPECT_EQ(mtools_cat(part2, "/grub/grub.cfg"), mtools_cat(shipped, "/grub/grub.cfg"));
    std::string m = log.messages();
    EXPECT_NE(m.find("TarnwickProcSecureBoot 0 ...\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Now delete all efi files ...\n"), std::string::npos) << m;
    EXPECT_NE(m.find("write disk writelen:1048576 datalen:1048576 [ success ]\n"), std::string::npos) << m;
}

TEST(EfiImage, AnEditThatCannotCreateTheDefaultLoaderWritesNothing)
{
    // /EFI/BOOT/BOOTX64.EFI is a directory here: it cannot be removed, so it cannot be created.
    TempDir dir;
    ASSERT_TRUE(copy_package_fixture(dir.path()));
    std::string img = dir.file("efi.img");
    ASSERT_TRUE(decode_fixture_efi_image(img));
    ASSERT_EQ(tarn_test::run("export MTOOLS_SKIP_CHECK=1; mdel -i '" + img + "' ::/EFI/BOOT/BOOTX64.EFI && mmd -i '" +
                             img + "' ::/EFI/BOOT/BOOTX64.EFI && mcopy -i '" + img + "' '" + dir.file("boot/boot.img") +
                             "' ::/EFI/BOOT/BOOTX64.EFI/keep && xz --check=crc32 -c '" + img + "' > '" +
                             dir.file("tarnwick/tarnwick.disk.img.xz") + "'"),
              0);
    InPackageDir pkg(dir.path());
    ASSERT_TRUE(pkg.ok());
    LogCapture log;
    JobImages images;
    ASSERT_EQ(tarnwick_unxz_job_efipart(&images.i), 0);
    EXPECT_EQ(tarnwick_prepare_efipart(&images.i, 0), 1);
    EXPECT_NE(log.messages().find("failed to format part2 EFI\n"), std::string::npos) << log.messages();
}

// Secure boot off needs the edit; an image the FAT library cannot open cannot get it, and the job
// must not go on with the shim chain in it. With secure boot on the image goes out as shipped.
TEST(EfiImage, AnImageThatCannotBeOpenedForTheEditFails)
{
    TempDir dir;
    ASSERT_TRUE(copy_package_fixture(dir.path()));
    ASSERT_EQ(tarn_test::run("head -c 33554432 /dev/zero | xz --check=crc32 -c > '" +
                             dir.file("tarnwick/tarnwick.disk.img.xz") + "'"),
              0);
    InPackageDir pkg(dir.path());
    ASSERT_TRUE(pkg.ok());
    LogCapture log;
    JobImages images;
    ASSERT_EQ(tarnwick_unxz_job_efipart(&images.i), 0);
    EXPECT_EQ(tarnwick_prepare_efipart(&images.i, 0), 1);
    EXPECT_NE(log.messages().find("failed to open the EFI image for the secure-boot-off edit\n"), std::string::npos)
        << log.messages();
    EXPECT_EQ(tarnwick_prepare_efipart(&images.i, 1), 0);
}

// The stage-1 image ends where the reserve area (the 4 KiB at 0xFF000) begins, at the latest.
TEST(BootImages, StageOneImageMustLeaveTheReserveArea)
{
    struct Case {
        int style;
        size_t bytes;
        int fits;
    } cases[] = {
        {0, 1043968, 1}, {0, 1043969, 0}, {1, 1027072, 1}, {1, 1027073, 0}, {1, 1043968, 0},
    };
    TempDir dir;
    ASSERT_TRUE(copy_package_fixture(dir.path()));
    InPackageDir pkg(dir.path());
    ASSERT_TRUE(pkg.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.style) + " " + std::to_string(c.bytes));
        ASSERT_EQ(tarn_test::run("head -c " + std::to_string(c.bytes) + " /dev/urandom | xz --check=crc32 -c > "
                                 "boot/core.img.xz"),
                  0);
        LogCapture log;
        JobImages images;
        ASSERT_EQ(tarnwick_unxz_job_stage1(&images.i), 0);
        EXPECT_EQ(tarnwick_stage1_fits(&images.i, c.style), c.fits ? 0 : 1);
        if (!c.fits) {
            EXPECT_NE(log.messages().find("reaches the reserve area"), std::string::npos) << log.messages();
        }
    }
}

TEST(BootImages, TruncatedOrMissingImagesFail)
{
    TempDir dir;
    ASSERT_TRUE(copy_package_fixture(dir.path()));
    // This cuts the file only while the packed fixture is longer than 4000000 bytes; truncate
    // would pad a shorter one with zeros.
    ASSERT_EQ(truncate(dir.file("tarnwick/tarnwick.disk.img.xz").c_str(), 4000000), 0);
    ASSERT_EQ(unlink(dir.file("boot/core.img.xz").c_str()), 0);
    InPackageDir pkg(dir.path());
    ASSERT_TRUE(pkg.ok());
    LogCapture log;
    EXPECT_EQ(tarnwick_unxz_efipart_img(), 1);
    EXPECT_NE(log.messages().find("XZ-compressed data is corrupt\n"), std::string::npos) << log.messages();
    EXPECT_EQ(tarnwick_unxz_stg1_img(), 1);
    EXPECT_NE(log.messages().find("read core.img.xz rc:1 len:0\n"), std::string::npos) << log.messages();
}

// The EFI image must decode to exactly the partition's 32 MiB, packed in one block or in many
// (decoded by several threads), by each of its decoders: the program's, a job's, and a job's
// beside its request (without progress).
TEST(BootImages, EfiImageOfOneOrManyBlocksDecodesToThePartitionOnly)
{
    TempDir dir;
    ASSERT_TRUE(copy_package_fixture(dir.path()));
    InPackageDir pkg(dir.path());
    ASSERT_TRUE(pkg.ok());
    const long kImage = 33554432;
    const struct {
        long bytes;
        const char *xz_options;
        bool ok;
    } cases[] = {
        {kImage, "", true},
        {kImage, "--block-size=1MiB -T2", true},
        {kImage - 4096, "--block-size=1MiB -T2", false},
        {kImage + 4096, "--block-size=1MiB -T2", false},
        {kImage + 4096, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " " + c.xz_options);
        // A pattern that differs per MiB, so that blocks put in the wrong place show.
        ASSERT_EQ(tarn_test::run("python3 -c 'import sys; sys.stdout.buffer.write(b\"\".join(bytes([i % 251]) * 4096 "
                                 "for i in range(" + std::to_string(c.bytes / 4096) + ")))' > " + dir.file("efi.img") +
                                 " && xz --check=crc32 " + c.xz_options + " -c " + dir.file("efi.img") +
                                 " > tarnwick/tarnwick.disk.img.xz"),
                  0);
        std::vector<uint8_t> want = file_bytes(dir.file("efi.img"));
        LogCapture log;
        EXPECT_EQ(tarnwick_unxz_efipart_img(), c.ok ? 0 : 1) << log.messages();
        JobImages job, quiet;
        EXPECT_EQ(tarnwick_unxz_job_efipart(&job.i), c.ok ? 0 : 1) << log.messages();
        EXPECT_EQ(tarnwick_unxz_job_efipart_quiet(&quiet.i), c.ok ? 0 : 1) << log.messages();
        if (c.ok) {
            ASSERT_TRUE(g_efi_part_raw_img && job.i.efi && quiet.i.efi);
            EXPECT_TRUE(memcmp(g_efi_part_raw_img, want.data(), kImage) == 0);
            EXPECT_TRUE(memcmp(job.i.efi, want.data(), kImage) == 0);
            EXPECT_TRUE(memcmp(quiet.i.efi, want.data(), kImage) == 0);
        }
    }
    tarnwick_boot_images_release();
}

TEST(BootImages, StageOneStartSectorByteFollowsTheStyle)
{
    TempDir dir;
    InPackageDir pkg;
    ASSERT_TRUE(pkg.ok());
    ASSERT_EQ(tarn_test::run("xz -dc boot/core.img.xz > " + dir.file("core.img")), 0);
    std::vector<uint8_t> core = file_bytes(dir.file("core.img"));
    ASSERT_GT(core.size(), 512u);
    int fd = open(dir.file("disk.img").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    JobImages gpt, mbr;
    ASSERT_EQ(tarnwick_unxz_job_stage1(&gpt.i), 0);
    ASSERT_EQ(tarnwick_write_legacy_grub(&gpt.i, fd, 1), 0);
    EXPECT_EQ(gpt.i.stage1[500], 35);
    ASSERT_EQ(tarnwick_unxz_job_stage1(&mbr.i), 0);
    ASSERT_EQ(tarnwick_write_legacy_grub(&mbr.i, fd, 0), 0);
    close(fd);
    std::vector<uint8_t> disk = file_bytes(dir.file("disk.img"));
    ASSERT_EQ(disk.size(), 1048576u);
    // MBR: the image as shipped from sector 1 on, zeros behind it up to sector 2047.
    EXPECT_EQ(memcmp(disk.data() + 512, core.data(), core.size()), 0);
    for (size_t i = 512 + core.size(); i < disk.size(); i++)
        ASSERT_EQ(disk[i], 0) << i;
}

namespace {

// Bytes read from a block device so far, from the read-sectors field of its stat file.
// The bytes this thread made the storage read (the kernel's per-task account, /proc/thread-self/io):
// reads of the same loop device by other processes of the machine (a parallel test's disk scan)
// are not counted.
unsigned long long thread_bytes_read()
{
    std::vector<unsigned char> io = tarn_test::read_file("/proc/thread-self/io");
    std::string text(io.begin(), io.end());
    size_t at = text.find("\nread_bytes: ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 13));
}

} // namespace

// Partition 2 starts off the 4 KiB alignment on GPT (sector 2048 + count1, with count1 odd
// there): every 1 MiB block of the read-back must cost one aligned read of it and its partial
// pages, not two whole aligned megabytes.
TEST(BootImages, PartitionTwoReadBackReadsEachBlockOnce)
{
    TARN_SKIP_WITHOUT_LOOP();
    struct Case {
        const char *what;
        uint64_t sector;   // start of partition 2
    } cases[] = {
        {"4 KiB aligned", 2048 + 2048},
        {"GPT-like, 7 sectors past the alignment", 2048 + 2055},
        {"one sector past the alignment", 2048 + 2049},
    };
    TempDir dir;
    ASSERT_TRUE(tarn_test::make_sparse_file(dir.file("disk.img"), 40ull << 20));
    tarn_test::LoopDevice loop(dir.file("disk.img"));
    ASSERT_TRUE(loop.ok());
    std::vector<uint8_t> image(TARN_EFI_IMG_SIZE);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    tarn_boot_images images = {nullptr, 0, image.data()};
    for (const Case &c : cases) {
        int fd = open(loop.path().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, image.data(), image.size(), static_cast<off_t>(c.sector * 512)),
                  static_cast<ssize_t>(image.size()));
        ASSERT_EQ(fsync(fd), 0);
        unsigned long long before = thread_bytes_read();
        EXPECT_EQ(tarnwick_check_part2_data(&images, fd, loop.path().c_str(), c.sector * 512), 0) << c.what;
        unsigned long long read = thread_bytes_read() - before;
        // Each page once: at most the partial 4 KiB pages at the partition's two ends on top.
        EXPECT_GE(read, TARN_EFI_IMG_SIZE) << c.what;
        EXPECT_LE(read, TARN_EFI_IMG_SIZE + 8192) << c.what;
        close(fd);
    }
}
