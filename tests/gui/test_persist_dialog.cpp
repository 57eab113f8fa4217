// Option > Persistence File: which paths the dialog refuses before the engine is asked, what the
// window refuses without a dialog, and that a failing request is reported with the engine's reason.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <fstream>
#include <set>
#include <sstream>

#include "gui_test_util.h"
#include "persist_dialog.h"
#include "worker_thread.h"

using namespace tarn_gui_test;

class PersistDialogTest : public WindowTest {
protected:
    // Opens the dialog from the menu with path and size, presses Create. Returns true when the
    // dialog was still open after the press (an error box came first and was answered).
    bool create(const char *path, int size_mib)
    {
        int calls = 0;
        bool still_open = false;
        answerer.on_dialog = [&](QDialog *d) {
            if (!qobject_cast<PersistDialog *>(d))
                return;
            if (calls++ > 0) {
                still_open = true;
                d->reject();
                return;
            }
            d->findChild<QLineEdit *>(QString::fromUtf8("lineEditIso"))->setText(QString::fromUtf8(path));
            d->findChild<QSpinBox *>(QString::fromUtf8("spinBoxSize"))->setValue(size_mib);
            QPushButton *b = d->findChild<QPushButton *>(QString::fromUtf8("pushButtonOK"));
            QTimer::singleShot(0, b, &QPushButton::click);
        };
        action("actionPersistence_File")->trigger();
        answerer.on_dialog = nullptr;
        return still_open;
    }
};

TEST_F(PersistDialogTest, RefusesPathsTheEngineCannotTake)
{
    add_disk({"sdb", 2, 1, 16 * kGiB});
    open_window();
    const char *bad[] = {"", "relative.iso", "/a/../b.iso", "/Live ISOs/debian.img", "/x\"y.iso", "/x\\y.iso",
                         "/folder/"};
    for (const char *path : bad) {
        answerer.seen.clear();
        EXPECT_TRUE(create(path, 512)) << path << ": the dialog closed";
        ASSERT_FALSE(answerer.seen.empty()) << path;
        EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical) << path;
    }
    EXPECT_EQ(log().find("func handler persist"), std::string::npos) << "a refused path reached the engine";
}

TEST_F(PersistDialogTest, AcceptedPathGoesToTheEngineAndItsFailureIsShown)
{
    // a disk of the table that is no real device: the engine refuses it, and the window says why
    add_disk({"sdzz", 2, 1, 16 * kGiB});
    open_window();
    answerer.seen.clear();
    EXPECT_FALSE(create("/Live ISOs/D\xc3\xa9""bian live.iso", 1024));
    // the window's worker thread hands the request on; the box comes when it has ended
    MyQThread *worker = window->findChild<MyQThread *>();
    ASSERT_NE(worker, nullptr);
    EXPECT_TRUE(wait_until([&] { return !answerer.seen.empty() && !worker->busy; }));
    ASSERT_FALSE(answerer.seen.empty());
    const tarn_seen_box &box = answerer.seen.back();
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_TRUE(box.text.contains(QString::fromUtf8("could not be made"))) << box.text.toStdString();
    EXPECT_NE(log().find("func handler persist"), std::string::npos);
}

TEST_F(PersistDialogTest, NoDialogForADiskWithoutTarnwick)
{
    add_disk({"sdb", 2, 0, 16 * kGiB});
    open_window();
    answerer.seen.clear();
    bool opened = false;
    answerer.on_dialog = [&](QDialog *d) {
        if (qobject_cast<PersistDialog *>(d)) {
            opened = true;
            d->reject();
        }
    };
    action("actionPersistence_File")->trigger();
    answerer.on_dialog = nullptr;
    EXPECT_FALSE(opened);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromUtf8("holds no Tarnwick layout"))) << answerer.seen[0].text.toStdString();
}

// The dialog, its refusal and the window's own box about a disk without Tarnwick speak the
// window's language, and follow a switch of it.
TEST_F(PersistDialogTest, TheDialogSpeaksTheWindowsLanguage)
{
    add_disk({"sdb", 2, 1, 16 * kGiB});
    add_disk({"sdc", 2, 0, 16 * kGiB});
    open_window();
    QJsonObject chinese;
    QFile f(QString::fromUtf8(TARN_GUI_FIXTURES "/languages.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    for (const QJsonValue &v : QJsonDocument::fromJson(f.readAll()).array())
        if (v.toObject().value(QLatin1String("name")).toString().startsWith(QLatin1String("Chinese")))
            chinese = v.toObject();
    ASSERT_FALSE(chinese.isEmpty());
    auto zh = [&](const char *key) {
        return chinese.value(QLatin1String(key)).toString().replace(QLatin1String("#@"), QLatin1String("\r\n"));
    };
    for (QAction *a : find<QMenu>("menuLanguage")->actions())
        if (a->data().toString().startsWith(QString::fromUtf8("Chinese")))
            a->trigger();
    EXPECT_EQ(action("actionPersistence_File")->text(), zh("STR_MENU_PERSIST"));

    QStringList seen;
    answerer.on_dialog = [&](QDialog *d) {
        if (!qobject_cast<PersistDialog *>(d))
            return;
        seen << d->windowTitle();
        for (const char *name : {"labelIntro", "labelIso", "labelSize"})
            seen << d->findChild<QLabel *>(QString::fromUtf8(name))->text();
        seen << d->findChild<QPushButton *>(QString::fromUtf8("pushButtonOK"))->text()
             << d->findChild<QPushButton *>(QString::fromUtf8("pushButtonCancel"))->text();
        d->findChild<QLineEdit *>(QString::fromUtf8("lineEditIso"))->setText(QString::fromUtf8("/a/live.iso"));
        seen << d->findChild<QLabel *>(QString::fromUtf8("labelFile"))->text();
        d->findChild<QLineEdit *>(QString::fromUtf8("lineEditIso"))->setText(QString::fromUtf8("live.img"));
        answerer.on_dialog = [](QDialog *d2) { d2->reject(); }; // after the refusal's box
        QPushButton *b = d->findChild<QPushButton *>(QString::fromUtf8("pushButtonOK"));
        QTimer::singleShot(0, b, &QPushButton::click);
    };
    answerer.seen.clear();
    window->FillDeviceList(QString::fromUtf8("sdb"));
    action("actionPersistence_File")->trigger();
    answerer.on_dialog = nullptr;
    QStringList want = {zh("STR_PERSIST_TITLE"), zh("STR_PERSIST_INTRO"), zh("STR_PERSIST_ISO"), zh("STR_PERSIST_SIZE"),
                        zh("STR_PERSIST_CREATE"), zh("STR_BTN_CANCEL"),
                        zh("STR_PERSIST_BECOMES").arg(QString::fromUtf8("/a/live.persist"))};
    EXPECT_EQ(seen, want);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].title, zh("STR_ERROR"));
    EXPECT_EQ(answerer.seen[0].text,
              zh("STR_PERSIST_BAD_PATH").replace(QLatin1Char('/'), QString::fromUtf8("/\u2060")));

    answerer.seen.clear();
    window->FillDeviceList(QString::fromUtf8("sdc"));
    action("actionPersistence_File")->trigger();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, zh("STR_PERSIST_NO_TARNWICK").arg(QString::fromUtf8("sdc")));
}

namespace {

// The engine's private mount of the data partition while it makes a persistence file: a mount
// under /run/tarnwick-persist- whose loop device lies over the disk (its backing file is the
// disk's node).
bool persist_mount_over(const std::string &disk_path)
{
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream f(line);
        std::string id, parent, numbers, root, point;
        f >> id >> parent >> numbers >> root >> point;
        if (point.rfind("/run/tarnwick-persist-", 0) != 0 || point.rfind("/run/tarnwick-persist-tree-", 0) == 0)
            continue;
        size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        if (source.rfind("/dev/loop", 0) != 0)
            continue;
        std::vector<unsigned char> backing =
            tarn_test::read_file("/sys/block/" + source.substr(5) + "/loop/backing_file");
        std::string b(backing.begin(), backing.end());
        while (!b.empty() && b.back() == '\n')
            b.pop_back();
        if (b == disk_path)
            return true;
    }
    return false;
}

} // namespace

// A persistence file made from the window on an installed loop disk: the engine's worker thread
// writes it while the window's thread goes on answering (its timer fires and the progress and the
// step are shown while the data partition is mounted for the job; the engine refuses another job
// meanwhile), and the result box names it.
TEST_F(PersistDialogTest, TheWindowAnswersWhileTheFileIsWritten)
{
    TARN_SKIP_WITHOUT_LOOP();
    for (const char *tool : {"xorriso", "mkfs.ext4", "e2fsck", "mount.exfat-fuse", "fsck.exfat"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    if (access("/dev/fuse", F_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse";
    ASSERT_EQ(tarn_test::run("cp -r '" TARN_PACKAGE_FIXTURE "/.' " + pkg.path()), 0);
    tarnwick_load_mbr_template("boot/boot.img");
    const uint64_t kMiB = 1048576;
    ASSERT_TRUE(tarn_test::make_sparse_file(pkg.file("disk.img"), 640 * kMiB));
    tarn_test::LoopDevice disk(pkg.file("disk.img"));
    ASSERT_TRUE(disk.ok());

    // Tarnwick installed through the engine, and a live ISO copied onto its data partition.
    g_disk_num = 0;
    tarnwick_get_disk_info(disk.name().c_str(), &g_disk_list[g_disk_num++]);
    g_disk_list[0].type = TARN_DEV_TYPE_USB;
    std::string request = "{\"method\":\"install\",\"disk\":\"" + disk.name() +
                          "\",\"reserve_space\":\"0\",\"partstyle\":0,\"secure_boot\":0,\"align_4kb\":0,"
                          "\"fs_type\":0,\"cluster_sectors\":0}";
    char reply[256] = "";
    tarnwick_func_handler(request.c_str(), reply);
    ASSERT_NE(strstr(reply, "success"), nullptr) << reply;
    while (!tarnwick_status_wait_idle(100)) {
    }
    ASSERT_EQ(g_cur_process_result.load(), 0) << log();
    tarnwick_disk_table_refresh();
    g_disk_num = 0;
    tarnwick_get_disk_info(disk.name().c_str(), &g_disk_list[g_disk_num++]);
    g_disk_list[0].type = TARN_DEV_TYPE_USB;
    ASSERT_TRUE(g_disk_list[0].installed);
    uint32_t part1_sectors = 0;
    memcpy(&part1_sectors, g_disk_list[0].head_sectors + 446 + 12, 4);
    ASSERT_EQ(tarn_test::run("mkdir -p " + pkg.file("tree/live") + " " + pkg.file("mnt") + " && echo x > " +
                             pkg.file("tree/live/x") + " && xorriso -as mkisofs -quiet -R -J -o " +
                             pkg.file("live.iso") + " " + pkg.file("tree") + " 2>/dev/null"),
              0);
    {
        tarn_test::LoopDevice part(disk.path(),
                                   "-o 1048576 --sizelimit " + std::to_string(uint64_t(part1_sectors) * 512));
        ASSERT_TRUE(part.ok());
        tarn_test::FuseMount mnt(part.path(), pkg.file("mnt"));
        ASSERT_TRUE(mnt.ok()) << mnt.output();
        ASSERT_EQ(tarn_test::run("cp " + pkg.file("live.iso") + " " + pkg.file("mnt/live.iso")), 0);
        ASSERT_TRUE(mnt.unmount());
    }

    g_cur_show_all = 1; // the list rebuilt after the job lists the loop device too
    open_window();
    window->FillDeviceList(QString::fromStdString(disk.name()));
    ASSERT_EQ(current_disk(), QString::fromStdString(disk.name()));
    MyQThread *worker = window->findChild<MyQThread *>();
    ASSERT_NE(worker, nullptr);

    // The window's own timer looks, while the job runs, whether the data partition is mounted for
    // it: a window thread blocked by the job never sees that.
    int ticks_while_mounted = 0;
    std::string other_job_reply;
    QStringList titles;
    std::set<int> percents;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!worker->busy)
            return;
        if (persist_mount_over(disk.path()) && ticks_while_mounted++ == 0) {
            // meanwhile the engine takes no other job on any disk
            std::string clean = "{\"method\":\"clean\",\"disk\":\"" + disk.name() + "\"}";
            char busy_reply[256] = "";
            tarnwick_func_handler(clean.c_str(), busy_reply);
            other_job_reply = busy_reply;
        }
        titles << find<QGroupBox>("groupBoxStatus")->title();
        percents.insert(find<QProgressBar>("progressBar")->value());
    });
    tick.start(20);
    answerer.seen.clear();
    EXPECT_FALSE(create("/live.iso", 384));
    EXPECT_TRUE(wait_until(
        [&] { return !answerer.seen.empty() && !worker->busy && button("ButtonInstall")->isEnabled(); }, 240000));
    tick.stop();

    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Information) << answerer.seen[0].text.toStdString();
    EXPECT_EQ(answerer.seen[0].text, english("STR_PERSIST_READY").arg(QString::fromUtf8("/live.persist"),
                                                                      QString::fromUtf8("/live.iso")));
    EXPECT_GE(ticks_while_mounted, 2) << "the window did not answer while the file was written";
    EXPECT_NE(other_job_reply.find("busy"), std::string::npos) << other_job_reply;
    EXPECT_TRUE(titles.join(QLatin1Char('|')).contains(english("STR_PERSIST_STEP_WRITE")))
        << titles.join(QLatin1Char('|')).toStdString();
    int between = 0;
    for (int p : percents)
        between += p > 0 && p < 100;
    EXPECT_GE(between, 2) << "no progress was shown";
    // The buttons come back, and the disk is still chosen.
    EXPECT_TRUE(button("ButtonInstall")->isEnabled());
    EXPECT_TRUE(action("actionPersistence_File")->isEnabled());
    EXPECT_EQ(current_disk(), QString::fromStdString(disk.name()));
}
