// The assembled package directory: the first-sector template, the stage-1 image, the EFI partition
// image and the language table, each checked as the installer and the firmware will use it.
#include "test_util.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::string kPkg = TARN_PACKAGE_DIR;

uint64_t le64(const std::vector<unsigned char> &b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | b[at + i];
    return v;
}

bool all_zero(const std::vector<unsigned char> &b, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (b[i] != 0)
            return false;
    return true;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string package_version()
{
    std::vector<unsigned char> v = tarn_test::read_file(kPkg + "/tarnwick/version");
    return trimmed(std::string(v.begin(), v.end()));
}

// The EFI partition image, decoded once for all tests.
class EfiImage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new tarn_test::TempDir();
        path_ = dir_->file("efi.img");
        decode_rc_ = tarn_test::run("xz -dc '" + kPkg + "/tarnwick/tarnwick.disk.img.xz' > '" + path_ + "'");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string mtype(const std::string &file)
    {
        std::string out;
        int rc = tarn_test::run("MTOOLS_SKIP_CHECK=1 mtype -i '" + path_ + "' '::" + file + "'", &out);
        return rc == 0 ? out : std::string("<missing>");
    }
    static tarn_test::TempDir *dir_;
    static std::string path_;
    static int decode_rc_;
};
tarn_test::TempDir *EfiImage::dir_ = nullptr;
std::string EfiImage::path_;
int EfiImage::decode_rc_ = -1;

} // namespace

// The installer copies boot.img into sector 0, then writes the disk identity at 384..399, the
// signature at 440..443 and the partition entries; the stage-1 start sector lives at 92..99.
TEST(BootSector, MeetsTheInstallersLayoutRules)
{
    std::vector<unsigned char> b = tarn_test::read_file(kPkg + "/boot/boot.img");
    ASSERT_EQ(b.size(), 512u);
    EXPECT_EQ(le64(b, 92), 1u) << "stage-1 image of an MBR disk starts at sector 1";
    EXPECT_TRUE(all_zero(b, 384, 400)) << "code or text in the disk identity";
    EXPECT_TRUE(all_zero(b, 440, 510)) << "signature, reserved bytes and partition entries";
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
    EXPECT_EQ(b[0], 0xEB) << "starts with a short jump over the stage-1 sector field";
}

// Every instruction the boot code can reach lies before byte 384: disassemble from the entry and
// follow the jumps; the texts it prints lie between 400 and 439.
TEST(BootSector, CodeAndTextsStayOutOfTheDiskIdentity)
{
    if (!tarn_test::have_tool("ndisasm"))
        GTEST_SKIP() << "ndisasm (nasm) is not installed";
    std::string out;
    ASSERT_EQ(tarn_test::run("ndisasm -b 16 -o 0x7c00 '" + kPkg + "/boot/boot.img'", &out), 0);
    std::vector<unsigned char> b = tarn_test::read_file(kPkg + "/boot/boot.img");
    // The last non-zero byte in front of the identity ends the code; everything from there to 384
    // is padding.
    size_t code_end = 384;
    while (code_end > 100 && b[code_end - 1] == 0)
        code_end--;
    size_t text_start = 400;
    EXPECT_NE(b[text_start], 0) << "texts start right behind the identity";
    size_t text_end = 440;
    while (text_end > text_start && b[text_end - 1] == 0)
        text_end--;
    std::string texts(b.begin() + text_start, b.begin() + text_end);
    EXPECT_NE(texts.find("Tarnwick: "), std::string::npos);
    // No absolute reference of the code points into 384..399 (0x7d80..0x7d8f).
    for (unsigned addr = 0x7d80; addr < 0x7d90; addr++) {
        char hex[8];
        snprintf(hex, sizeof(hex), "0x%x", addr);
        EXPECT_EQ(out.find(hex), std::string::npos) << "the code refers to " << hex << "\n" << out;
    }
    EXPECT_LT(code_end, 384u);
}

TEST(CoreImage, DecodesAsTheInstallerExpects)
{
    tarn_test::TempDir tmp;
    std::string core = tmp.file("core.img");
    std::string info;
    ASSERT_EQ(tarn_test::run("xz --robot -lvv '" + kPkg + "/boot/core.img.xz'", &info), 0) << info;
    EXPECT_NE(info.find("CRC32"), std::string::npos) << info;
    EXPECT_NE(info.find("--lzma2="), std::string::npos) << info;
    EXPECT_EQ(info.find("--delta"), std::string::npos) << info;
    EXPECT_EQ(info.find("--x86"), std::string::npos) << info;
    ASSERT_EQ(tarn_test::run("xz -dc '" + kPkg + "/boot/core.img.xz' > '" + core + "'"), 0);
    std::vector<unsigned char> b = tarn_test::read_file(core);
    ASSERT_GE(b.size(), 1024u);
    EXPECT_LE(b.size(), 1031168u) << "must fit between a GPT and partition 1";
    // diskboot's block list: the remainder starts in the next sector (2 on an MBR disk; the
    // installer writes 35 for GPT), with a non-zero sector count.
    EXPECT_EQ(le64(b, 500), 2u);
    unsigned count = b[508] | (b[509] << 8);
    EXPECT_EQ(count, (b.size() + 511) / 512 - 1);
    EXPECT_EQ(static_cast<unsigned>(b[510] | (b[511] << 8)), 0x820u) << "loaded behind diskboot at 0x8200";
}

TEST_F(EfiImage, IsACleanFatVolumeOf65536Sectors)
{
    ASSERT_EQ(decode_rc_, 0);
    EXPECT_EQ(tarn_test::read_file(path_).size(), 33554432u);
    tarn_test::expect_checker_clean("fsck.fat -n '" + path_ + "'");
}

TEST_F(EfiImage, HoldsBothBootChainsAndTheMenu)
{
    ASSERT_EQ(decode_rc_, 0);
    struct Case {
        const char *file;
        const char *same_as; // package source of the bytes, or null
    };
    const Case cases[] = {
        {"/EFI/BOOT/BOOTX64.EFI", "/usr/lib/shim/shimx64.efi.signed"},
        {"/EFI/BOOT/MokManager.efi", "/usr/lib/shim/mmx64.efi.signed"},
        {"/EFI/BOOT/mmx64.efi", "/usr/lib/shim/mmx64.efi.signed"},
        {"/EFI/BOOT/grubx64.efi", nullptr},
        {"/EFI/BOOT/grubx64_real.efi", nullptr},
        {"/EFI/BOOT/BOOTIA32.EFI", nullptr},
        {"/EFI/BOOT/grubia32.efi", nullptr},
        {"/EFI/BOOT/grubia32_real.efi", nullptr},
        {"/ENROLL_THIS_KEY_IN_MOKMANAGER.cer", nullptr},
        {"/grub/grub.cfg", nullptr},
        {"/grub/locale/tarnwick.mo", nullptr},
        {"/grub/memdisk", "/usr/lib/syslinux/memdisk"},
        {"/grub/fonts/unicode.pf2", "/usr/share/grub/unicode.pf2"},
    };
    for (const Case &c : cases) {
        std::string data = mtype(c.file);
        EXPECT_NE(data, "<missing>") << c.file;
        if (c.same_as) {
            std::vector<unsigned char> want = tarn_test::read_file(c.same_as);
            EXPECT_TRUE(data == std::string(want.begin(), want.end())) << c.file << " differs from " << c.same_as;
        }
    }
    EXPECT_TRUE(mtype("/EFI/BOOT/BOOTIA32.EFI") == mtype("/EFI/BOOT/grubia32.efi"));
}

// The installer's probe and tarncli read the version and the secure-boot state from the image.
TEST_F(EfiImage, CarriesThePackageVersionAndTheSecureBootMark)
{
    ASSERT_EQ(decode_rc_, 0);
    std::string cfg = mtype("/grub/grub.cfg");
    size_t at = cfg.find("TARNWICK_VERSION=");
    ASSERT_NE(at, std::string::npos);
    std::string line = "TARNWICK_VERSION=\"" + package_version() + "\"\n";
    EXPECT_EQ(cfg.substr(at, line.size()), line);
    std::string out;
    EXPECT_EQ(tarn_test::run("'" + kPkg + "/tarncli' fat '" + path_ + "'", &out), 0) << out;
    EXPECT_EQ(trimmed(out), package_version());
    EXPECT_EQ(tarn_test::run("'" + kPkg + "/tarncli' fat -s '" + path_ + "'", &out), 0) << out;
}

// grubx64.efi is signed with the package key, whose certificate the image offers for enrolling;
// grubx64_real.efi is the same loader without a signature. No private key is in the package.
TEST_F(EfiImage, SignedWithThePackageKeyThatStaysOutOfThePackage)
{
    ASSERT_EQ(decode_rc_, 0);
    if (!tarn_test::have_tool("sbverify"))
        GTEST_SKIP() << "sbverify (sbsigntool) is not installed";
    tarn_test::TempDir tmp;
    std::string cer = tmp.file("key.cer"), pem = tmp.file("key.pem");
    std::string out;
    ASSERT_EQ(tarn_test::run("MTOOLS_SKIP_CHECK=1 mcopy -i '" + path_ + "' ::/ENROLL_THIS_KEY_IN_MOKMANAGER.cer '" +
                                 cer + "' && openssl x509 -inform DER -in '" + cer + "' -out '" + pem + "'",
                             &out),
              0)
        << out;
    for (const char *arch : {"x64", "ia32"}) {
        std::string signed_efi = tmp.file(std::string("grub") + arch + ".efi");
        std::string real_efi = tmp.file(std::string("grub") + arch + "_real.efi");
        std::string mcopy = "MTOOLS_SKIP_CHECK=1 mcopy -i '" + path_ + "' ::/EFI/BOOT/grub" + arch;
        ASSERT_EQ(tarn_test::run(mcopy + ".efi '" + signed_efi + "' && " + mcopy + "_real.efi '" + real_efi + "'"), 0);
        EXPECT_EQ(tarn_test::run("sbverify --cert '" + pem + "' '" + signed_efi + "'", &out), 0) << arch << out;
        EXPECT_NE(tarn_test::run("sbverify --cert '" + pem + "' '" + real_efi + "'", &out), 0) << arch << out;
    }
    EXPECT_NE(tarn_test::run("grep -rlE 'PRIVATE KEY' '" + kPkg + "'", &out), 0) << out;
}

TEST(LanguageTable, HoldsEveryTextInEveryLanguage)
{
    const char *keys[] = {
        "STR_MENU_OPTION", "STR_MENU_SECURE_BOOT", "STR_MENU_PART_STYLE", "STR_MENU_PART_CFG",
        "STR_MENU_CLEAR", "STR_SHOW_ALL_DEV", "STR_MENU_PART_RESIZE", "STR_MENU_HELP", "STR_ABOUT",
        "STR_DEVICE", "STR_LOCAL_VER", "STR_DISK_VER", "STR_STATUS", "STR_INSTALL", "STR_UPDATE",
        "STR_PRESERVE_SPACE", "STR_PART_ALIGN_4KB", "STR_FS_TYPE", "STR_CLUSTER_SIZE", "STR_BTN_OK",
        "STR_BTN_CANCEL", "STR_SPACE_VAL_INVALID", "STR_ERROR", "STR_WARNING", "STR_INFO",
        "STR_WAIT_PROCESS", "STR_INSTALL_TIP", "STR_INSTALL_TIP2", "STR_UPDATE_TIP",
        "STR_PART_RESIZE_TIP", "STR_4KN_UNSUPPORTED", "STR_DISK_2TB_MBR_ERROR", "STR_INSTALL_SUCCESS",
        "STR_INSTALL_FAILED", "STR_UPDATE_SUCCESS", "STR_UPDATE_FAILED", "STR_CLEAR_SUCCESS",
        "STR_CLEAR_FAILED",
        // Confirmations that name the disk, reasons of failures, what to do next, the steps of a
        // running job, notes of the status line, marks, the About box.
        "STR_CLEAR_TIP", "STR_CLEAR_TIP2", "STR_DISK_DESC", "STR_DISK_MOUNTED", "STR_DISK_MOUNTED_KEPT",
        "STR_DISK_NOT_MOUNTED",
        "STR_NO_REASON", "STR_NEXT_COPY", "STR_NEXT_COPY_PART1", "STR_MOK_STEPS", "STR_STATUS_RUNNING",
        "STR_STATUS_RATE", "STR_STATUS_RATE_ONLY", "STR_STEP_START", "STR_STEP_CHECK", "STR_STEP_CLEAR",
        "STR_STEP_DECODE", "STR_STEP_DATA_FS", "STR_STEP_EFI", "STR_STEP_STAGE1", "STR_STEP_FLUSH",
        "STR_STEP_VERIFY", "STR_STEP_TABLE", "STR_STEP_DONE", "STR_STEP_SCRIPT", "STR_NO_USB_DISK",
        "STR_NO_DISK", "STR_SECURE_NOW_ON", "STR_SECURE_NOW_OFF", "STR_SECURE_TIP_LOCAL", "STR_SECURE_TIP_DISK",
        "STR_CLUSTER_INVALID", "STR_NTFS_NEEDS_MKNTFS", "STR_ABOUT_TITLE", "STR_ABOUT_VERSION", "STR_ABOUT_TEXT",
        "STR_ABOUT_PAGE", "STR_PARTS_NONE", "STR_PARTS_EMPTY", "STR_PARTS_UNREADABLE", "STR_PARTS_LIST",
        // A system disk refused, a disk whose secure-boot state cannot be read.
        "STR_SYSTEM_DISK", "STR_SECURE_BOOT_UNKNOWN",
        // The marks of the device list, the note of a list of system disks alone, the time left
        // without a rate, a disk too small, a space kept free that leaves too little.
        "STR_IMAGE_FILE", "STR_SYSTEM_DISK_MARK", "STR_ONLY_SYSTEM_DISK", "STR_STATUS_LEFT_ONLY",
        "STR_DISK_TOO_SMALL", "STR_SPACE_TOO_BIG",
        // The persistence file: its menu action, dialog, refusals, result and steps.
        "STR_MENU_PERSIST", "STR_PERSIST_TITLE", "STR_PERSIST_INTRO", "STR_PERSIST_ISO", "STR_PERSIST_SIZE",
        "STR_PERSIST_CREATE", "STR_PERSIST_BECOMES", "STR_PERSIST_BAD_CHARS", "STR_PERSIST_BAD_PATH",
        "STR_PERSIST_NO_TARNWICK", "STR_PERSIST_READY", "STR_PERSIST_FAILED", "STR_PERSIST_STEP_CHECK",
        "STR_PERSIST_STEP_WRITE", "STR_PERSIST_STEP_MKFS", "STR_PERSIST_STEP_VERIFY",
        // Not texts: the language named in itself (the Language menu) and Qt's locale of it.
        "native_name", "qt_locale"};
    const int kKeys = static_cast<int>(sizeof(keys) / sizeof(keys[0]));
    QJsonObject english_texts;

    // Read the way the window reads it: a text file parsed by Qt's JSON reader.
    QFile file(QString::fromStdString(kPkg + "/tool/languages.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    ASSERT_EQ(err.error, QJsonParseError::NoError) << err.errorString().toStdString();
    ASSERT_TRUE(doc.isArray());
    QJsonArray langs = doc.array();
    EXPECT_GE(langs.size(), 4);

    QSet<QString> names;
    for (const QJsonValue &v : langs) {
        ASSERT_TRUE(v.isObject());
        QJsonObject o = v.toObject();
        ASSERT_TRUE(o.value("name").isString());
        QString name = o.value("name").toString();
        EXPECT_FALSE(names.contains(name)) << name.toStdString();
        names.insert(name);
        EXPECT_EQ(o.size(), kKeys + 1) << name.toStdString() << ": name and the window's texts, nothing else";
        if (name == QString::fromUtf8("English (English)"))
            english_texts = o;
        for (const char *key : keys) {
            QJsonValue text = o.value(key);
            EXPECT_TRUE(text.isString() && !text.toString().trimmed().isEmpty())
                << name.toStdString() << " has no text for " << key;
        }
    }
    EXPECT_TRUE(names.contains(QString::fromUtf8("English (English)")));
    EXPECT_TRUE(names.contains(QString::fromUtf8("Chinese Simplified (简体中文)")));

    // Every translation takes the same %1, %2 ... as the English text, and the failure boxes keep
    // the note on log.txt as their last line.
    QRegularExpression placeholder(QString::fromUtf8("%[1-9]"));
    for (const QJsonValue &v : langs) {
        QJsonObject o = v.toObject();
        for (const char *key : keys) {
            QStringList want, got;
            for (auto m = placeholder.globalMatch(english_texts.value(key).toString()); m.hasNext();)
                want << m.next().captured();
            for (auto m = placeholder.globalMatch(o.value(key).toString()); m.hasNext();)
                got << m.next().captured();
            want.sort();
            got.sort();
            EXPECT_EQ(got, want) << o.value("name").toString().toStdString() << " " << key;
        }
        for (const char *key : {"STR_INSTALL_FAILED", "STR_UPDATE_FAILED", "STR_CLEAR_FAILED", "STR_PERSIST_FAILED"})
            EXPECT_TRUE(o.value(key).toString().section(QString::fromUtf8("#@"), -1).contains(QString::fromUtf8("log.txt")))
                << o.value("name").toString().toStdString() << " " << key;
    }
}
