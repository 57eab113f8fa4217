// The window's operations: the checks before a job, the confirmations, the busy rule, the clear
// request and the jobs of the worker thread with their events and result boxes.
#include <QSignalSpy>
#include <memory>
#include <sys/stat.h>

#include "gui_test_util.h"
#include "hidden_helper.h"
#include "part_cfg_dialog.h"
#include "worker_thread.h"

using namespace tarn_gui_test;

namespace {

// The value is 2 TiB, not one: 2^41 bytes, or 2^32 sectors of 512 bytes. The MBR rows below sit
// exactly on this limit and one sector above it.
const uint64_t kTiB = 2199023255552ULL;
const uint64_t kMiB = 1048576ULL;

// Searches the application's top-level widgets, hidden ones included, and returns the first dialog
// of this type or null. Tests that open several windows delete the old one before they look for
// the new one's dialog.
PartCfgDialog *the_dialog()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (PartCfgDialog *d = qobject_cast<PartCfgDialog *>(w))
            return d;
    return nullptr;
}

} // namespace

// Adds the worker thread and its script to the window fixture. The worker is a child of the
// window, so a pointer or signal spy taken from it is good only until that window is deleted;
// worker() therefore looks it up anew each time.
class OperationsTest : public WindowTest {
protected:
    MyQThread *worker() const { return window->findChild<MyQThread *>(); }
    void write_script(const std::string &body)
    {
        std::string text = "#!/bin/sh\n" + body;
        ASSERT_TRUE(tarn_test::write_file(pkg.file("tool/TarnwickWorker.sh"), text.data(), text.size()));
    }
    // Waits until the worker has ended and the result box has been answered.
    bool wait_job_end(size_t boxes)
    {
        // The box count includes the confirmations since the list was last cleared: 2 for a
        // non-destructive install (one confirmation and the result), 3 for a full install (two and
        // the result). The thread must have ended too, so that deleting the window afterwards does
        // not meet a running one.
        return wait_until([&] { return !worker()->busy && answerer.seen.size() >= boxes && !worker()->isRunning(); });
    }
};

TEST_F(OperationsTest, InstallChecksComeBeforeTheConfirmations)
{
    struct Case {
        const char *what;
        DiskFixture disk;
        uint32_t part_style;
        bool preserve;
        int64_t amount;
        int unit;
        const char *first_box;
        int fs_type = 0;
        int cluster = 0;
        bool hide_mkntfs = false;
        const char *numbers = nullptr; // the engine's reason under the box's text
    } cases[] = {
        {"4K-native disk", {"sdb", 2, 0, 8 * kGiB, 0, 0, 1}, 1, false, 0, 0, "STR_4KN_UNSUPPORTED"},
        {"32 MiB clusters on 128 MiB", {"sdb", 2, 0, 128 * kMiB}, 0, false, 0, 0, "STR_CLUSTER_INVALID", 0, 65536},
        {"32 MiB clusters on 1 GiB", {"sdb", 2, 0, kGiB}, 0, false, 0, 0, "STR_INSTALL_TIP", 0, 65536},
        {"NTFS without mkntfs", {"sdb", 2, 0, kGiB}, 0, false, 0, 0, "STR_NTFS_NEEDS_MKNTFS", 1, 0, true},
        {"NTFS with mkntfs", {"sdb", 2, 0, kGiB}, 0, false, 0, 0, "STR_INSTALL_TIP", 1, 8},
        {"MBR, exactly 2 TiB", {"sdb", 2, 0, kTiB}, 0, false, 0, 0, "STR_INSTALL_TIP"},
        {"MBR, one sector more", {"sdb", 2, 0, kTiB + 512}, 0, false, 0, 0, "STR_DISK_2TB_MBR_ERROR"},
        {"GPT, one sector more", {"sdb", 2, 0, kTiB + 512}, 1, false, 0, 0, "STR_INSTALL_TIP"},
        // The engine's free-space rule, its numbers under the box's text.
        {"0 MB of 64 MiB", {"sdb", 2, 0, 64 * kMiB}, 0, true, 0, 0, "STR_INSTALL_TIP"},
        {"1 MB of 64 MiB", {"sdb", 2, 0, 64 * kMiB}, 0, true, 1, 0, "STR_SPACE_VAL_INVALID", 0, 0, false,
         "Keeping 1 MiB free leaves 63 MiB of the disk's 64 MiB; Tarnwick needs 64 MiB beside the space kept free."},
        {"192 MB of 256 MiB", {"sdb", 2, 0, 256 * kMiB}, 0, true, 192, 0, "STR_INSTALL_TIP"},
        {"1 GB of 1 GiB", {"sdb", 2, 0, kGiB}, 0, true, 1, 1, "STR_SPACE_VAL_INVALID", 0, 0, false,
         "Keeping 1024 MiB free leaves 0 MiB of the disk's 1024 MiB; Tarnwick needs 64 MiB beside the space kept "
         "free."},
        // Nothing preserved: the disk is too small, said in MiB of the disk.
        {"63 MiB disk, nothing preserved", {"sdb", 2, 0, 63 * kMiB}, 0, false, 0, 0, "STR_DISK_TOO_SMALL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        delete window;
        window = nullptr;
        g_disk_num = 0;
        add_disk(c.disk);
        g_cur_part_style = c.part_style;
        open_window();
        PartCfgDialog *d = the_dialog();
        ASSERT_NE(d, nullptr);
        d->reserve_enabled = c.preserve;
        d->reserve_value = c.amount;
        d->reserve_unit = c.unit;
        d->fs_type = c.fs_type;
        d->cluster_sectors = c.cluster;
        if (c.fs_type == 1 && !c.hide_mkntfs && !tarn_test::have_tool("mkntfs"))
            continue;
        std::unique_ptr<tarn_test::HiddenHelper> hidden;
        if (c.hide_mkntfs) {
            hidden.reset(new tarn_test::HiddenHelper("mkntfs"));
            if (!hidden->ok())
                continue; // not root: no private mount namespace to hide it in
        }
        answerer.seen.clear();
        answerer.answers = {QMessageBox::No};
        button("ButtonInstall")->click();
        hidden.reset();
        ASSERT_EQ(answerer.seen.size(), 1u);
        bool confirm = std::string(c.first_box) == "STR_INSTALL_TIP";
        QString text = confirm ? english_confirm(c.first_box, g_disk_list[0]) : english(c.first_box);
        if (std::string(c.first_box) == "STR_DISK_TOO_SMALL")
            text = text.arg(QString::number(c.disk.size_in_byte / kMiB), QString::fromUtf8("64"));
        if (c.numbers)
            text += QString::fromUtf8("\n\n") + QString::fromUtf8(c.numbers);
        EXPECT_EQ(answerer.seen[0].text, text);
        bool confirmation = std::string(c.first_box) == "STR_INSTALL_TIP";
        EXPECT_EQ(answerer.seen[0].title, english(confirmation ? "STR_WARNING" : "STR_ERROR"));
        EXPECT_FALSE(worker()->busy);
        EXPECT_TRUE(button("ButtonInstall")->isEnabled());
    }
    EXPECT_NE(log().find("reserved space too big: keeping 1 MiB free leaves 63 MiB"), std::string::npos);
}

// A system disk the user picks by hand is refused by every operation before anything is asked.
TEST_F(OperationsTest, SystemDiskIsRefusedByEveryOperation)
{
    add_disk({"sda", 0, 1, 500 * kGiB, 0, 0, 0, 1, 1});
    add_disk({"sdb", 2, 0, 8 * kGiB});
    // The system disk is an internal one and would not be listed under USB only, so it could not
    // be picked by hand.
    g_cur_show_all = 1;
    open_window();
    EXPECT_EQ(current_disk(), QString::fromUtf8("sdb"));
    // An entry's data is its disk's index in the table. Looking for 0 finds sda at whatever row
    // the list shows it.
    combo()->setCurrentIndex(combo()->findData(0));
    ASSERT_EQ(current_disk(), QString::fromUtf8("sda"));
    // The buttons may be off for a disk the window did not pick: the operations are called as
    // their signals call them.
    const std::vector<std::pair<const char *, std::function<void()>>> operations = {
        {"install", [&] { ASSERT_TRUE(QMetaObject::invokeMethod(window, "on_ButtonInstall_clicked")); }},
        {"update", [&] { ASSERT_TRUE(QMetaObject::invokeMethod(window, "on_ButtonUpdate_clicked")); }},
        {"clear", [&] { action("actionClear_Tarnwick")->trigger(); }},
        {"non-destructive install", [&] { action("actionInstall_Non_Destructive")->trigger(); }},
    };
    for (const auto &op : operations) {
        SCOPED_TRACE(op.first);
        answerer.seen.clear();
        // With Yes ready twice, an operation that failed to refuse would go on past its
        // confirmations instead of stopping at the first, and the count and the text below would
        // show it.
        answerer.answers = {QMessageBox::Yes, QMessageBox::Yes};
        op.second();
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_EQ(answerer.seen[0].text, english("STR_SYSTEM_DISK"));
        EXPECT_FALSE(worker()->busy);
    }
    // The reason in brackets comes from the table entry, where add_disk stores "holds /" for a
    // system disk.
    EXPECT_NE(log().find("/dev/sda is the system disk (it holds /); it is not touched\n"), std::string::npos);
}

// A disk whose EFI partition no longer tells its secure-boot state: the option keeps what the user
// set, and the update asks before it uses it.
TEST_F(OperationsTest, UpdateOfADiskWithUnknownSecureBootAsks)
{
    // The record says secure boot is on, but the last zero marks that state as not read from the
    // disk. The 1 must therefore not be used.
    add_disk({"sdb", 2, 1, 8 * kGiB, 1, 1, 0, 0});
    open_window();
    QAction *secure = action("actionSecure_Boot_Support");
    // trigger() toggles, so it is called only when the option is on. Off is the telling state
    // here, since following the record would turn it on.
    if (secure->isChecked())
        secure->trigger();
    // Entry 0 is already current, and choosing it again would signal nothing. Going through -1
    // makes the window handle a real change of selection.
    combo()->setCurrentIndex(-1);
    combo()->setCurrentIndex(0);
    EXPECT_FALSE(secure->isChecked()) << "the option followed a state the disk does not tell";
    answerer.seen.clear();
    answerer.answers = {QMessageBox::No};
    button("ButtonUpdate")->click();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, english("STR_SECURE_BOOT_UNKNOWN"));
    EXPECT_FALSE(worker()->busy);
}

// Install and clear ask twice, update and the non-destructive install once here. Any answer but
// Yes ends the operation at that box, and closing the box counts as No.
TEST_F(OperationsTest, ConfirmationsNeedYesTwice)
{
    add_disk({"sdb", 2, 1, 8 * kGiB});
    open_window();
    struct Case {
        const char *what;
        std::function<void()> start;
        std::deque<QMessageBox::StandardButton> answers;
        std::vector<const char *> texts; // every confirmation names the disk
    } cases[] = {
        {"install, second No", [&] { button("ButtonInstall")->click(); }, {QMessageBox::Yes, QMessageBox::No},
         {"STR_INSTALL_TIP", "STR_INSTALL_TIP2"}},
        {"install, closed box", [&] { button("ButtonInstall")->click(); }, {QMessageBox::Escape},
         {"STR_INSTALL_TIP"}},
        {"clear, first No", [&] { action("actionClear_Tarnwick")->trigger(); }, {QMessageBox::No},
         {"STR_CLEAR_TIP"}},
        {"clear, second No", [&] { action("actionClear_Tarnwick")->trigger(); }, {QMessageBox::Yes, QMessageBox::No},
         {"STR_CLEAR_TIP", "STR_CLEAR_TIP2"}},
        {"update, No", [&] { button("ButtonUpdate")->click(); }, {QMessageBox::No}, {"STR_UPDATE_TIP"}},
        {"non-destructive, No", [&] { action("actionInstall_Non_Destructive")->trigger(); }, {QMessageBox::No},
         {"STR_PART_RESIZE_TIP"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        answerer.seen.clear();
        answerer.answers = c.answers;
        c.start();
        // The count is checked exactly, so a second confirmation shown after a No would fail here.
        ASSERT_EQ(answerer.seen.size(), c.texts.size());
        for (size_t i = 0; i < c.texts.size(); i++) {
            EXPECT_EQ(answerer.seen[i].text, english_confirm(c.texts[i], g_disk_list[0]));
            EXPECT_TRUE(answerer.seen[i].text.contains(QString::fromUtf8("Disk: sdb (8 GB, Tarn Stick (USB))")))
                << answerer.seen[i].text.toStdString();
            EXPECT_EQ(answerer.seen[i].buttons, QMessageBox::Yes | QMessageBox::No);
            // With No as the default, pressing Enter by habit does not start anything.
            EXPECT_EQ(answerer.seen[i].default_button, QMessageBox::No);
        }
        EXPECT_FALSE(worker()->busy);
    }
    // The engine logs such a line for each clear or install request it handles, as the tests below
    // rely on. None in the whole log means that no row got that far.
    EXPECT_EQ(log().find("func handler"), std::string::npos);
}

TEST_F(OperationsTest, BusyRuleRefusesEveryOperation)
{
    add_disk({"sdb", 2, 1, 8 * kGiB});
    add_disk({"sdc", 2, 0, 8 * kGiB});
    open_window();
    // Only the engine's progress says busy here; the worker thread is not running. The refusal by
    // the worker's own flag is tested with a real job further down.
    g_current_progress = 30; // an engine job runs
    std::function<void()> operations[] = {
        [&] { button("ButtonInstall")->click(); }, [&] { button("ButtonUpdate")->click(); },
        [&] { button("ButtonRefresh")->click(); }, [&] { action("actionClear_Tarnwick")->trigger(); },
        [&] { action("actionInstall_Non_Destructive")->trigger(); }};
    for (auto &op : operations)
        op();
    g_current_progress = TARN_PROGRESS_IDLE;
    // One box for each of the five operations: the refusal comes before any confirmation.
    ASSERT_EQ(answerer.seen.size(), 5u);
    for (const tarn_seen_box &b : answerer.seen) {
        EXPECT_EQ(b.title, english("STR_WARNING"));
        EXPECT_EQ(b.text, english("STR_WAIT_PROCESS"));
    }
    // The refresh did not rebuild the table the test filled.
    EXPECT_EQ(g_disk_num, 2);
    // A refresh reads the table from the machine, which would drop the disks the test added.
    EXPECT_STREQ(g_disk_list[1].disk_name, "sdc");
    EXPECT_FALSE(worker()->busy);
}

TEST_F(OperationsTest, ClearOfAVanishedDiskFails)
{
    // No such device exists on the machine, so the engine finds nothing to work on and the test
    // touches no real disk.
    add_disk({"sdtarnvanished", 2, 1, 8 * kGiB});
    open_window();
    action("actionClear_Tarnwick")->trigger();
    // Two confirmations and the failure box. The clear is done by the time trigger() returns, so
    // there is no worker to wait for.
    ASSERT_EQ(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[2].title, english("STR_ERROR"));
    EXPECT_EQ(answerer.seen[2].text,
              english_failure("STR_CLEAR_FAILED", QString::fromUtf8("disk sdtarnvanished has gone away")));
    EXPECT_TRUE(answerer.seen[2].text.endsWith(QString::fromUtf8("The details are in log.txt.")));
    EXPECT_NE(log().find("func handler clean <{ \"result\" : \"notfound\" }>\n"), std::string::npos) << log();
    // The failed clear did not read the table anew; otherwise the invented disk would be gone from
    // the list.
    EXPECT_EQ(current_disk(), QString::fromUtf8("sdtarnvanished"));
}

TEST_F(OperationsTest, InstallRefusedByTheEngineEndsAtOnce)
{
    add_disk({"sdtarnvanished", 2, 0, 8 * kGiB});
    open_window();
    // The spy must be connected before the click, or it could miss the event of a job that fails
    // at once.
    QSignalSpy events(worker(), &MyQThread::thread_event);
    button("ButtonInstall")->click();
    // The buttons go off within the click itself, before the event loop has run again, so a second
    // click cannot slip in.
    EXPECT_FALSE(button("ButtonInstall")->isEnabled());
    EXPECT_FALSE(button("ButtonRefresh")->isEnabled());
    ASSERT_TRUE(wait_job_end(3));
    ASSERT_EQ(events.size(), 1);
    // The first argument tells the kind of job, 2 for this install and 4 for the non-destructive
    // one below. The second is its status, where 0 is success.
    EXPECT_EQ(events[0][0].toInt(), 2);
    EXPECT_EQ(events[0][1].toInt(), 1);
    EXPECT_EQ(answerer.seen[2].text,
              english_failure("STR_INSTALL_FAILED", QString::fromUtf8("disk sdtarnvanished has gone away")));
    EXPECT_TRUE(button("ButtonRefresh")->isEnabled());
    EXPECT_EQ(find<QProgressBar>("progressBar")->value(), 0);
    EXPECT_NE(log().find("install run 0 ...\n"), std::string::npos);
    EXPECT_NE(log().find("func handler install <{ \"result\" : \"notfound\" }>\n"), std::string::npos);
}

// Each row runs its own small script in place of the real worker and checks what the script was
// given (arguments, answer, environment) and how its exit status and output become the result box.
// In the boxes the first partition is named after the disk: sdc gives /dev/sdc1, while nvme0n1,
// which ends in a digit, gives /dev/nvme0n1p1.
TEST_F(OperationsTest, NonDestructiveInstallRunsTheWorkerScript)
{
    struct Case {
        const char *what;
        DiskFixture disk;
        const char *script; // nullptr: no script in the package
        // A script killed by signal 9 is reported in the shell's way, as 128 + 9 = 137, and not as
        // a success or a missing status.
        int status; // -1: any failure status of the shell
        QString box;
        bool secure_boot = true;
    } cases[] = {
        {"exit status 2, output logged in order", {"sdb", 2, 0, 8 * kGiB},
         "echo first line\necho second line >&2\necho Refused: no room\necho Nothing changed.\nexit 2\n", 2,
         english_failure("STR_INSTALL_FAILED", QString::fromUtf8("Refused: no room Nothing changed."))},
        {"success on a 4K-native nvme disk", {"nvme0n1", 2, 0, 8 * kGiB, 0, 0, 1},
         "printf '%s|' \"$@\" > args.txt\nread answer\necho \"$answer\" > answer.txt\n"
         "printf '%s' \"$TARNWICK_SECURE_BOOT\" > secure.txt\n",
         0, english_success("STR_INSTALL_SUCCESS", "STR_NEXT_COPY_PART1", "/dev/nvme0n1p1", true)},
        {"without secure boot", {"sdc", 2, 0, 8 * kGiB},
         "printf '%s|' \"$@\" > args.txt\nprintf '%s' \"$TARNWICK_SECURE_BOOT\" > secure.txt\n", 0,
         english_success("STR_INSTALL_SUCCESS", "STR_NEXT_COPY_PART1", "/dev/sdc1", false), false},
        {"shell characters in the disk name stay one argument", {"sdb$(touch pwned);", 2, 0, 8 * kGiB},
         "printf '%s|' \"$@\" > args.txt\nexit 0\n", 0,
         english_success("STR_INSTALL_SUCCESS", "STR_NEXT_COPY_PART1", "/dev/sdb$(touch pwned);1", true)},
        {"killed by a signal", {"sdb", 2, 0, 8 * kGiB}, "kill -KILL $$\n", 128 + 9,
         english_failure("STR_INSTALL_FAILED", english("STR_NO_REASON"))},
        {"script missing", {"sdb", 2, 0, 8 * kGiB}, nullptr, -1, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        delete window;
        window = nullptr;
        // Results of the previous row are removed along with its script. Otherwise the row without
        // a script would run the old one, and a script that failed to write args.txt would pass on
        // old contents.
        unlink("tool/TarnwickWorker.sh");
        unlink("args.txt");
        g_disk_num = 0;
        add_disk(c.disk);
        if (c.script)
            write_script(c.script);
        unlink("secure.txt");
        open_window();
        // The option is on after opening with a fresh disk, so one trigger turns it off.
        if (!c.secure_boot)
            action("actionSecure_Boot_Support")->trigger();
        answerer.seen.clear();
        // Made after the window is opened, because each new window brings its own worker.
        QSignalSpy events(worker(), &MyQThread::thread_event);
        action("actionInstall_Non_Destructive")->trigger();
        ASSERT_TRUE(wait_job_end(2));
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events[0][0].toInt(), 4);
        if (c.status >= 0) {
            EXPECT_EQ(events[0][1].toInt(), c.status);
        } else {
            EXPECT_NE(events[0][1].toInt(), 0);
        }
        if (c.script) {
            EXPECT_EQ(answerer.seen[1].text, c.box);
        } else {
            // The shell's own words for the missing script are the reason.
            EXPECT_TRUE(answerer.seen[1].text.startsWith(english("STR_INSTALL_FAILED").section(QLatin1Char('\r'), 0, 0)));
            // The wording of the shell differs between systems, so only the script's name is
            // looked for.
            EXPECT_TRUE(answerer.seen[1].text.contains(QString::fromUtf8("TarnwickWorker.sh")))
                << answerer.seen[1].text.toStdString();
        }
        EXPECT_TRUE(button("ButtonRefresh")->isEnabled());
        // Only the rows whose script writes a file have that file checked; the script's text tells
        // which those are.
        if (c.script && strstr(c.script, "secure.txt")) {
            std::vector<unsigned char> sb = tarn_test::read_file(pkg.file("secure.txt"));
            EXPECT_EQ(std::string(sb.begin(), sb.end()), c.secure_boot ? "1" : "0");
        }
        if (c.script && strstr(c.script, "args.txt")) {
            std::vector<unsigned char> args = tarn_test::read_file(pkg.file("args.txt"));
            // The script prints each argument followed by a bar, so sdc gives "-i|-n|sdc|". A disk
            // name split at its shell characters would show extra bars or a shortened name.
            EXPECT_EQ(std::string(args.begin(), args.end()), std::string("-i|-n|") + c.disk.name + "|");
        }
    }
    // One log serves all rows, and find() returns the first match, which the first row wrote.
    std::string l = log();
    size_t first = l.find("first line\n");
    size_t second = l.find("second line\n");
    size_t third = l.find("Refused: no room\n");
    // npos is the largest size_t value, so a missing third line would still satisfy second < third
    // and needs a check of its own. The second line went to standard error: both streams must
    // reach the log in the order they were written.
    EXPECT_TRUE(first != std::string::npos && first < second && second < third && third != std::string::npos) << l;
    EXPECT_NE(l.find("non-destructive install run 0 ...\n"), std::string::npos);
    std::vector<unsigned char> answer = tarn_test::read_file(pkg.file("answer.txt"));
    // The script reads one line from its standard input; the window answers its question with "y",
    // since nobody sits at a terminal.
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "y\n");
    // Had a shell evaluated the disk name, its touch command would have created this file in the
    // current directory, which is the package directory.
    EXPECT_NE(access(pkg.file("pwned").c_str(), F_OK), 0);
}

TEST_F(OperationsTest, WindowStaysOpenWhileAJobRuns)
{
    add_disk({"sdb", 2, 0, 8 * kGiB});
    // The job must outlast the checks up to the direct call of the refresh slot; the sleep gives
    // them two seconds.
    write_script("sleep 2\nexit 0\n");
    open_window();
    action("actionInstall_Non_Destructive")->trigger();
    ASSERT_TRUE(worker()->busy);
    // A refused close returns false and leaves the window visible, so the worker keeps its parent
    // while it runs.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    ASSERT_GE(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[1].text, english("STR_WAIT_PROCESS"));
    // The worker's busy flag alone refuses a refresh (its button is off, the slot checks anyway).
    EXPECT_FALSE(button("ButtonRefresh")->isEnabled());
    ASSERT_TRUE(QMetaObject::invokeMethod(window, "on_ButtonRefresh_clicked"));
    // Confirms that the job was still running when the refresh was refused; had it ended, the next
    // box could be its result.
    ASSERT_TRUE(worker()->busy);
    ASSERT_GE(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[2].text, english("STR_WAIT_PROCESS"));
    EXPECT_EQ(g_disk_num, 1);
    EXPECT_STREQ(g_disk_list[0].disk_name, "sdb");
    // Removed so that the settings found at the end must come from the close that succeeds.
    unlink("Tarnwick2Disk.ini");
    // The fourth box is the result, after the confirmation, the refused close and the refused
    // refresh.
    ASSERT_TRUE(wait_job_end(4));
    EXPECT_EQ(answerer.seen[3].text, english_success("STR_INSTALL_SUCCESS", "STR_NEXT_COPY_PART1", "/dev/sdb1", true));
    EXPECT_TRUE(window->close());
    EXPECT_NE(settings().find("[Tarnwick]\n"), std::string::npos);
    EXPECT_NE(log().find("On closeEvent ...\n"), std::string::npos);
}

TEST_F(OperationsTest, WhileAJobRunsTheStatusNamesItAndRefusedActionsAreOff)
{
    add_disk({"sdb", 2, 1, 8 * kGiB});
    // The script runs until the test lets it end (bounded, so a failing test cannot hang it).
    write_script("i=0\nwhile [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexit 0\n");
    // The script looks for "go" in its current directory, which the fixture has set to the package
    // directory. Its own limit is 1200 rounds of 0.05 seconds, about a minute, longer than the 30
    // seconds wait_until allows.
    open_window();
    QGroupBox *status = find<QGroupBox>("groupBoxStatus");
    EXPECT_EQ(status->title(), english("STR_STATUS"));
    action("actionInstall_Non_Destructive")->trigger();
    ASSERT_TRUE(worker()->busy);
    EXPECT_EQ(status->title(), english("STR_STATUS_RUNNING").arg(english("STR_STEP_SCRIPT")));
    // The running title must replace the idle one and not be appended to it.
    EXPECT_FALSE(status->title().contains(english("STR_STATUS")));
    for (const char *name : {"ButtonInstall", "ButtonUpdate", "ButtonRefresh"})
        EXPECT_FALSE(button(name)->isEnabled()) << name;
    for (const char *name : {"actionClear_Tarnwick", "actionInstall_Non_Destructive"})
        EXPECT_FALSE(action(name)->isEnabled()) << name;
    // What stays usable does not touch the disk.
    for (const char *name : {"actionPartition_Configuration", "actionShow_All_Devices", "actionAbout"})
        EXPECT_TRUE(action(name)->isEnabled()) << name;
    // Refilling the list during the job leaves the buttons off.
    window->FillDeviceList(QString());
    // The listed disk would normally switch Install on; a running job outranks that.
    EXPECT_FALSE(button("ButtonInstall")->isEnabled());

    // An empty file is enough: the script only tests that it exists.
    ASSERT_TRUE(tarn_test::write_file(pkg.file("go"), "", 0));
    ASSERT_TRUE(wait_job_end(2));
    EXPECT_EQ(status->title(), english("STR_STATUS"));
    // The table was read anew from the machine (which lists no test disk), so Install and Update
    // follow that list; the rest is back on.
    EXPECT_TRUE(button("ButtonRefresh")->isEnabled());
    for (const char *name : {"actionClear_Tarnwick", "actionInstall_Non_Destructive"})
        EXPECT_TRUE(action(name)->isEnabled()) << name;
}
