// Whole jobs started from the window on loop devices: install, update and clear through the
// engine, and the non-destructive install through the package's worker script, with the progress
// events of the worker thread and the result boxes.
#include <QLineEdit>
#include <QSignalSpy>
#include <QTimer>
#include <memory>

#include <QRegularExpression>

#include "gui_test_util.h"
#include "part_cfg_dialog.h"
#include "startup.h"
#include "worker_thread.h"

using namespace tarn_gui_test;
using tarn_test::LoopDevice;

namespace {

const uint64_t kMiB = 1048576ULL;

struct JobEvents {
    std::vector<int> percents;
    int final_msg = 0;
    int final_data = -1;
};

JobEvents events_of(const QSignalSpy &spy)
{
    JobEvents e;
    for (const QList<QVariant> &ev : spy) {
        if (ev[0].toInt() == 1) {
            e.percents.push_back(ev[1].toInt());
        } else {
            e.final_msg = ev[0].toInt();
            e.final_data = ev[1].toInt();
        }
    }
    return e;
}

} // namespace

class WindowJobs : public WindowTest {
protected:
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        WindowTest::SetUp();
        ASSERT_EQ(tarn_test::run("cp -r '" TARN_PACKAGE_FIXTURE "/.' " + pkg.path()), 0);
        tarnwick_load_mbr_template("boot/boot.img");
    }

    MyQThread *worker() const { return window->findChild<MyQThread *>(); }

    // The disk table holds the loop device only, as a USB disk, and the window lists and picks it.
    void show_only(const LoopDevice &loop)
    {
        g_disk_num = 0;
        tarnwick_get_disk_info(loop.name().c_str(), &g_disk_list[g_disk_num++]);
        g_disk_list[0].type = TARN_DEV_TYPE_USB;
        if (!window)
            open_window();
        window->FillDeviceList(QString::fromStdString(loop.name()));
        ASSERT_EQ(current_disk(), QString::fromStdString(loop.name()));
    }

    // Starts a job with start() and waits for its result box; returns its events.
    JobEvents run_job(const std::function<void()> &start, size_t boxes_before_result)
    {
        answerer.seen.clear();
        QSignalSpy spy(worker(), &MyQThread::thread_event);
        start();
        EXPECT_TRUE(wait_until(
            [&] { return answerer.seen.size() > boxes_before_result && !worker()->busy && !worker()->isRunning(); },
            300000));
        return events_of(spy);
    }

    tarnwick_disk probe(const LoopDevice &loop)
    {
        tarnwick_disk d;
        memset(&d, 0, sizeof(d));
        tarnwick_get_disk_info(loop.name().c_str(), &d);
        return d;
    }

    std::unique_ptr<LoopDevice> loop_disk(uint64_t bytes)
    {
        std::string file = pkg.file("disk.img");
        EXPECT_TRUE(tarn_test::make_sparse_file(file, bytes));
        auto loop = std::make_unique<LoopDevice>(file, "-P");
        EXPECT_TRUE(loop->ok());
        return loop;
    }
};

TEST_F(WindowJobs, InstallUpdateAndClear)
{
    auto loop = loop_disk(512 * kMiB);
    ASSERT_TRUE(loop->ok());
    show_only(*loop);
    action("actionGPT")->trigger();
    PartCfgDialog *cfg = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (PartCfgDialog *d = qobject_cast<PartCfgDialog *>(w))
            cfg = d;
    ASSERT_NE(cfg, nullptr);
    cfg->reserve_enabled = true;
    cfg->reserve_value = 20;
    cfg->reserve_unit = 0;
    tarnwick_disk fresh = g_disk_list[0];

    // Install: two confirmations, progress from the worker thread, the success box. While it runs
    // the status names the step, with the rate under the bar: as the window shows it after each
    // progress event (this slot runs after the window's own, on the window's thread), not as a
    // timer happens to find it, which on a loaded machine may be never.
    QStringList titles, notes;
    QMetaObject::Connection shown = QObject::connect(worker(), &MyQThread::thread_event, window, [&](int msg, int) {
        if (msg != 1)
            return;
        titles << find<QGroupBox>("groupBoxStatus")->title();
        notes << find<QProgressBar>("progressBar")->format();
    });
    JobEvents install = run_job([&] { button("ButtonInstall")->click(); }, 2);
    QObject::disconnect(shown);
    ASSERT_FALSE(titles.isEmpty());
    for (const QString &t : titles) {
        EXPECT_FALSE(t.startsWith(english("STR_STATUS"))) << t.toStdString();
        EXPECT_TRUE(t.startsWith(english("STR_STATUS_RUNNING").arg(QString()))) << t.toStdString();
    }
    bool named_step = false;
    for (const char *key : {"STR_STEP_START", "STR_STEP_CHECK", "STR_STEP_DECODE", "STR_STEP_EFI", "STR_STEP_VERIFY",
                            "STR_STEP_FLUSH", "STR_STEP_TABLE"})
        named_step = named_step || titles.join(QLatin1Char('|')).contains(english(key));
    EXPECT_TRUE(named_step) << titles.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(notes.join(QLatin1Char('|')).contains(QString::fromUtf8(" MiB/s")))
        << notes.join(QLatin1Char('|')).toStdString();
    // The time left once it can be told, and no rate while the boot images are decoded in memory.
    EXPECT_TRUE(notes.join(QLatin1Char('|')).contains(QRegularExpression(QString::fromUtf8("\\d:\\d\\d"))))
        << notes.join(QLatin1Char('|')).toStdString();
    for (int i = 0; i < titles.size() && i < notes.size(); i++) {
        if (titles[i].contains(english("STR_STEP_DECODE"))) {
            EXPECT_FALSE(notes[i].contains(QString::fromUtf8("MiB/s"))) << notes[i].toStdString();
        }
    }
    ASSERT_EQ(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[2].text, english_success("STR_INSTALL_SUCCESS", "STR_NEXT_COPY", loop->path() + "p1", true))
        << log();
    EXPECT_EQ(answerer.seen[0].text, english_confirm("STR_INSTALL_TIP", fresh));
    EXPECT_EQ(answerer.seen[1].text, english_confirm("STR_INSTALL_TIP2", fresh));
    EXPECT_EQ(install.final_msg, 2);
    EXPECT_EQ(install.final_data, 0);
    ASSERT_FALSE(install.percents.empty());
    for (size_t i = 1; i < install.percents.size(); i++)
        EXPECT_LE(install.percents[i - 1], install.percents[i]);
    EXPECT_EQ(install.percents.back(), 100);
    tarnwick_disk d = probe(*loop);
    EXPECT_EQ(d.installed, 1);
    EXPECT_EQ(d.installed_partstyle, 1);
    EXPECT_EQ(d.installed_secure_boot, 1);
    EXPECT_STREQ(d.installed_ver, "9.9.9-test");
    // The 20 MB asked for stay free behind partition 2 (plus what the layout's alignment leaves).
    EXPECT_GE(d.preserve_space, 20 * kMiB);
    EXPECT_LT(d.preserve_space, 21 * kMiB);
    tarn_test::expect_checker_clean("sgdisk -v " + loop->path());
    // Idle again: buttons back, progress back to 0, and the list was rebuilt from the machine's
    // disks, which include loop devices over a file (not USB disks: listed with Show All).
    EXPECT_TRUE(button("ButtonRefresh")->isEnabled());
    EXPECT_EQ(find<QProgressBar>("progressBar")->value(), 0);
    int again = tarnwick_disk_table_find(loop->name().c_str());
    ASSERT_GE(again, 0);
    EXPECT_EQ(g_disk_list[again].type, 19);
    EXPECT_EQ(tarnwick_disk_is_image_loop(loop->name().c_str()), 1);

    // Update of the installed disk without secure boot.
    show_only(*loop);
    EXPECT_TRUE(button("ButtonUpdate")->isEnabled());
    EXPECT_TRUE(action("actionSecure_Boot_Support")->isChecked());
    action("actionSecure_Boot_Support")->trigger();
    tarnwick_disk installed = g_disk_list[0];
    JobEvents update = run_job([&] { button("ButtonUpdate")->click(); }, 1);
    ASSERT_EQ(answerer.seen.size(), 2u);
    // The update's confirmation names the disk and what is on it.
    EXPECT_EQ(answerer.seen[0].text, english_confirm("STR_UPDATE_TIP", installed));
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromStdString("Disk: " + loop->name() + " (")))
        << answerer.seen[0].text.toStdString();
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromUtf8("On it: GPT table, partitions: 2 (1: ")))
        << answerer.seen[0].text.toStdString();
    EXPECT_EQ(answerer.seen[1].text, english("STR_UPDATE_SUCCESS")) << log();
    EXPECT_EQ(update.final_msg, 3);
    EXPECT_EQ(update.final_data, 0);
    EXPECT_EQ(probe(*loop).installed_secure_boot, 0);

    // Clear, on the window's thread.
    show_only(*loop);
    answerer.seen.clear();
    action("actionClear_Tarnwick")->trigger();
    ASSERT_EQ(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[2].text, english("STR_CLEAR_SUCCESS")) << log();
    // The clear's confirmation tells what it removes and what is on the disk now.
    EXPECT_TRUE(answerer.seen[0].text.startsWith(english("STR_CLEAR_TIP").section(QLatin1Char('\r'), 0, 0)));
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromUtf8("On it: GPT table, partitions: 2 (1: ")))
        << answerer.seen[0].text.toStdString();
    EXPECT_EQ(probe(*loop).installed, 0);
}

TEST_F(WindowJobs, NonDestructiveInstallWithThePackageScript)
{
    std::string script = TARN_SOURCE_DIR "/package/tool/TarnwickWorker.sh";
    if (access(script.c_str(), F_OK) != 0)
        GTEST_SKIP() << "the package has no tool/TarnwickWorker.sh yet";
    if (access(TARN_CLI_PROGRAM, X_OK) != 0)
        GTEST_SKIP() << "tarncli is not built";
    ASSERT_EQ(tarn_test::run("cp -r '" TARN_SOURCE_DIR "/package/tool/.' " + pkg.path() + "/tool/ && cp '" +
                             std::string(TARN_CLI_PROGRAM) + "' " + pkg.path() + "/ && cp '" TARN_GUI_FIXTURES
                             "/languages.json' " + pkg.path() + "/tool/"),
              0);
    // A disk with one exFAT partition from 1 MiB and free room behind it.
    auto loop = loop_disk(512 * kMiB);
    ASSERT_TRUE(loop->ok());
    // The volume goes through a loop device of its own at the partition's offset: not every
    // kernel scans partitions on loop devices. It is gone before the job starts (a loop device
    // over the disk makes the disk in use, and a detach waits for the device's last close).
    ASSERT_EQ(tarn_test::run("echo 'start=2048, size=800000, type=7' | sfdisk -q " + loop->path()), 0);
    {
        tarn_test::LoopDevice p1(loop->path(), "-o 1048576 --sizelimit 409600000");
        ASSERT_TRUE(p1.ok());
        ASSERT_EQ(tarn_test::run("mkfs.exfat " + p1.path() + " >/dev/null"), 0);
    }
    show_only(*loop);
    tarnwick_disk shown = g_disk_list[0];
    JobEvents job = run_job([&] { action("actionInstall_Non_Destructive")->trigger(); }, 1);
    ASSERT_EQ(answerer.seen.size(), 2u);
    // Its confirmation names the disk and the partition that keeps its files.
    EXPECT_EQ(answerer.seen[0].text, english_confirm("STR_PART_RESIZE_TIP", shown));
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromStdString("Disk: " + loop->name() + " (")))
        << answerer.seen[0].text.toStdString();
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromUtf8("On it: MBR table, partitions: 1 (1: ")))
        << answerer.seen[0].text.toStdString();
    EXPECT_EQ(job.final_msg, 4);
    EXPECT_EQ(job.final_data, 0) << log();
    EXPECT_EQ(answerer.seen[1].text,
              english_success("STR_INSTALL_SUCCESS", "STR_NEXT_COPY_PART1", loop->path() + "p1", true));
    EXPECT_EQ(probe(*loop).installed, 1) << log();
}

// A mounted disk: the non-destructive install's confirmation says that it must be unmounted first
// (the worker script refuses it), not that it is unmounted.
TEST_F(WindowJobs, NonDestructiveConfirmationOfAMountedDisk)
{
    if (!tarn_test::have_tool("mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    auto loop = loop_disk(64 * kMiB);
    ASSERT_TRUE(loop->ok());
    std::string mnt = pkg.file("mnt");
    ASSERT_EQ(tarn_test::run("mkfs.ext4 -q " + loop->path() + " && mkdir '" + mnt + "'"), 0);
    if (tarn_test::run("mount " + loop->path() + " '" + mnt + "'") != 0)
        GTEST_SKIP() << "cannot mount an ext4 file system here";
    show_only(*loop);
    answerer.seen.clear();
    answerer.answers = {QMessageBox::No};
    action("actionInstall_Non_Destructive")->trigger();
    QString expected = english_confirm("STR_PART_RESIZE_TIP", g_disk_list[0]);
    tarn_test::run("umount '" + mnt + "'");
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, expected);
    EXPECT_TRUE(answerer.seen[0].text.contains(english("STR_DISK_MOUNTED_KEPT"))) << answerer.seen[0].text.toStdString();
    EXPECT_FALSE(worker()->busy);
}

// A disk whose GPT neither copy of can be read: the confirmation says so, not that the table is
// empty.
TEST_F(WindowJobs, AConfirmationNamesATableThatCannotBeRead)
{
    auto loop = loop_disk(64 * kMiB);
    ASSERT_TRUE(loop->ok());
    ASSERT_EQ(tarn_test::run("sgdisk -n 1:2048:+16M " + loop->path() + " >/dev/null 2>&1"), 0);
    // Both headers' CRC fields broken.
    int fd = open(loop->path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t bad[4] = {1, 2, 3, 4};
    ASSERT_EQ(pwrite(fd, bad, 4, 512 + 16), 4);
    ASSERT_EQ(pwrite(fd, bad, 4, static_cast<off_t>(64 * kMiB - 512 + 16)), 4);
    close(fd);
    show_only(*loop);
    answerer.seen.clear();
    answerer.answers = {QMessageBox::No};
    button("ButtonInstall")->click();
    ASSERT_GE(answerer.seen.size(), 1u);
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromUtf8("On it: GPT table that cannot be read")))
        << answerer.seen[0].text.toStdString();
    EXPECT_FALSE(worker()->busy);
}

// NTFS with 16-sector clusters chosen in the Partition Configuration dialog is what the install
// makes: partition 1 is NTFS with 8 KiB clusters and the label "Tarnwick" (judged by blkid and
// ntfsinfo of ntfs-3g), with the MBR type of a data partition.
TEST_F(WindowJobs, NtfsChosenInTheDialogIsInstalled)
{
    for (const char *tool : {"mkntfs", "ntfsinfo", "blkid"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed (packages ntfs-3g, util-linux)";
    auto loop = loop_disk(512 * kMiB);
    ASSERT_TRUE(loop->ok());
    show_only(*loop);
    int dialogs = 0;
    answerer.on_dialog = [&](QDialog *d) {
        if (dialogs++ > 0) {
            d->reject();
            return;
        }
        d->findChild<QComboBox *>(QString::fromUtf8("comboBoxFsType"))->setCurrentIndex(1);
        d->findChild<QLineEdit *>(QString::fromUtf8("lineEditClusterSize"))->setText(QString::fromUtf8("16"));
        QPushButton *ok = d->findChild<QPushButton *>(QString::fromUtf8("pushButtonOK"));
        QTimer::singleShot(0, ok, &QPushButton::click);
    };
    action("actionPartition_Configuration")->trigger();
    answerer.on_dialog = nullptr;
    ASSERT_EQ(dialogs, 1) << "the dialog did not close on OK";

    JobEvents job = run_job([&] { button("ButtonInstall")->click(); }, 2);
    ASSERT_EQ(answerer.seen.size(), 3u) << log();
    EXPECT_EQ(job.final_msg, 2);
    EXPECT_EQ(job.final_data, 0) << log();
    EXPECT_EQ(answerer.seen[2].text, english_success("STR_INSTALL_SUCCESS", "STR_NEXT_COPY", loop->path() + "p1", true))
        << log();
    tarnwick_disk d = probe(*loop);
    ASSERT_EQ(d.installed, 1) << log();
    EXPECT_EQ(d.installed_partstyle, 0);
    std::string out;
    ASSERT_EQ(tarn_test::run("sfdisk --part-type " + pkg.file("disk.img") + " 1", &out), 0) << out;
    EXPECT_EQ(QString::fromStdString(out).trimmed(), QString::fromUtf8("7")) << "MBR type of partition 1";

    uint64_t part1_bytes = d.part2_start_sector * 512 - kMiB;
    LoopDevice part1(pkg.file("disk.img"), "-r -o 1048576 --sizelimit " + std::to_string(part1_bytes));
    ASSERT_TRUE(part1.ok());
    ASSERT_EQ(tarn_test::run("blkid -p -o export " + part1.path(), &out), 0) << out;
    EXPECT_NE(out.find("TYPE=ntfs\n"), std::string::npos) << out;
    EXPECT_NE(out.find("LABEL=Tarnwick\n"), std::string::npos) << out;
    ASSERT_EQ(tarn_test::run("ntfsinfo -m " + part1.path(), &out), 0) << out;
    EXPECT_NE(out.find("Cluster Size: 8192\n"), std::string::npos) << out;
}
