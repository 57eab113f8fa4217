// The device combo box over a disk table the test fills, and the pane of the chosen disk.
#include <vector>

#include "gui_test_util.h"

using namespace tarn_gui_test;

TEST_F(WindowTest, FillDeviceListPicksTheDefaultDisk)
{
    struct Case {
        const char *what;
        std::vector<DiskFixture> disks;
        int show_all;
        const char *curdisk;
        int items;
        const char *selected; // "" when nothing is listed
        bool update_enabled;
    } cases[] = {
        {"no disk at all, all disks listed", {}, 1, "", 0, "", false},
        {"only internal disks, USB only", {{"sda", 0, 1, 500 * kGiB}, {"nvme0n1", 20, 0, 1000 * kGiB}}, 0, "", 0, "",
         false},
        {"installed internal before fresh USB", {{"sdb", 2, 0, 16 * kGiB}, {"sda", 0, 1, 500 * kGiB}}, 1, "", 2, "sda",
         true},
        {"nothing installed: the USB disk", {{"sda", 0, 0, 500 * kGiB}, {"sdb", 2, 0, 16 * kGiB}}, 1, "", 2, "sdb",
         false},
        {"all disks, no USB: the first", {{"sda", 0, 0, 500 * kGiB}, {"sdc", 0, 0, 16 * kGiB}}, 1, "", 2, "sda", false},
        {"USB only: the installed one", {{"sdb", 2, 0, 16 * kGiB}, {"sdc", 2, 1, 32 * kGiB}, {"sda", 0, 1, kGiB}}, 0,
         "", 2, "sdc", true},
        {"named disk wins", {{"sdb", 2, 0, 16 * kGiB}, {"sdc", 2, 1, 32 * kGiB}}, 0, "sdb", 2, "sdb", false},
        {"names compare case-sensitively", {{"sdb", 2, 0, 16 * kGiB}, {"sdc", 2, 1, 32 * kGiB}}, 0, "SDB", 2, "sdc",
         true},
        {"a named disk that is not listed", {{"sdb", 2, 0, 16 * kGiB}, {"sda", 0, 0, kGiB}}, 0, "sda", 1, "sdb", false},
        {"a system disk is never picked", {{"sda", 0, 1, 500 * kGiB, 0, 0, 0, 1, 1}, {"sdc", 0, 0, 16 * kGiB}}, 1, "", 2,
         "sdc", false},
        {"not even when named", {{"sda", 2, 1, 500 * kGiB, 0, 0, 0, 1, 1}, {"sdc", 2, 0, 16 * kGiB}}, 0, "sda", 2, "sdc",
         false},
        {"only a system disk", {{"sda", 2, 0, 500 * kGiB, 0, 0, 0, 1, 1}}, 0, "", 1, "", false},
    };
    open_window();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_disk_num = 0;
        for (const DiskFixture &s : c.disks)
            add_disk(s);
        g_cur_show_all = c.show_all;
        window->FillDeviceList(QString::fromUtf8(c.curdisk));
        EXPECT_EQ(combo()->count(), c.items);
        EXPECT_EQ(current_disk(), QString::fromUtf8(c.selected));
        EXPECT_EQ(button("ButtonInstall")->isEnabled(), c.selected[0] != '\0');
        EXPECT_EQ(button("ButtonUpdate")->isEnabled(), c.update_enabled);
        // An empty list says why, and what to do; a filled one says nothing of the kind.
        QLabel *note = find<QLabel>("labelStatusDetail");
        if (!c.selected[0]) {
            EXPECT_EQ(find<QLabel>("labelTarnwickDeviceVer")->text(), QString());
            // A list of system disks alone says that, not that there is no disk.
            EXPECT_EQ(note->text(), english(c.items > 0       ? "STR_ONLY_SYSTEM_DISK"
                                            : c.show_all != 0 ? "STR_NO_DISK"
                                                              : "STR_NO_USB_DISK"));
            EXPECT_FALSE(note->isHidden());
        } else {
            EXPECT_FALSE(note->text().contains(QString::fromUtf8("No USB disk")));
        }
    }
    EXPECT_NE(log().find("combox count:0, no active id\n"), std::string::npos);
    EXPECT_NE(log().find("combox count:2, active:sdc id:1\n"), std::string::npos);
    EXPECT_EQ(combo()->itemText(0), QString::fromUtf8("sda  [500 GB]  Tarn Stick (USB)  (system disk)"));
    EXPECT_EQ(english("STR_NO_USB_DISK"),
              QString::fromUtf8("No USB disk found: plug one in and press Refresh; Option > Show All Devices lists "
                                "other disks"));
}

TEST_F(WindowTest, SelectionShowsTheDiskAndSecureBootFollowsIt)
{
    add_disk({"sdb", 2, 1, 16 * kGiB, 0, 1});   // installed, no secure boot, GPT
    add_disk({"sdc", 2, 0, 32 * kGiB});         // fresh
    add_disk({"sdd", 2, 1, 8 * kGiB, 1, 0});    // installed with secure boot, MBR
    open_window();
    QAction *secure = action("actionSecure_Boot_Support");
    QLabel *local_mark = find<QLabel>("labelTarnwickLocalSecure");
    QLabel *disk_mark = find<QLabel>("labelTarnwickDeviceSecure");

    // The embedded images decode (the ICO ones through Qt's image plugin).
    EXPECT_EQ(find<QLabel>("labelTarnwickDeviceSecure")->pixmap(Qt::ReturnByValue).size(), QSize(13, 16));
    EXPECT_FALSE(button("ButtonRefresh")->icon().isNull());
    EXPECT_EQ(log().find("Failed to load"), std::string::npos);

    // The marks say what they mean, to the mouse and to screen readers.
    EXPECT_EQ(local_mark->toolTip(), english("STR_SECURE_TIP_LOCAL"));
    EXPECT_EQ(local_mark->accessibleName(), english("STR_SECURE_TIP_LOCAL"));
    EXPECT_EQ(disk_mark->toolTip(), english("STR_SECURE_TIP_DISK"));
    EXPECT_EQ(disk_mark->accessibleName(), english("STR_SECURE_TIP_DISK"));
    EXPECT_FALSE(local_mark->toolTip().isEmpty());

    // The first installed disk is chosen at start; the option follows it, and the status says so.
    QLabel *note = find<QLabel>("labelStatusDetail");
    EXPECT_EQ(current_disk(), QString::fromUtf8("sdb"));
    EXPECT_FALSE(secure->isChecked());
    EXPECT_EQ(note->text(), english("STR_SECURE_NOW_OFF").arg(QString::fromUtf8("sdb")));
    EXPECT_TRUE(local_mark->isHidden());
    EXPECT_TRUE(disk_mark->isHidden());
    EXPECT_TRUE(find<QLabel>("labelTarnwickDeviceVer")->text().contains(QString::fromUtf8(">1.0.2<")));
    EXPECT_EQ(find<QLabel>("labelTarnwickDevicePartStyle")->text(), QString::fromUtf8("GPT"));
    EXPECT_TRUE(find<QLabel>("labelTarnwickLocalVer")->text().contains(QString::fromUtf8(">1.0.3<")));

    // A fresh disk turns secure boot support on again; Update keeps the state of the last fill.
    combo()->setCurrentIndex(1);
    EXPECT_TRUE(secure->isChecked());
    EXPECT_EQ(note->text(), english("STR_SECURE_NOW_ON").arg(QString::fromUtf8("sdc")));
    EXPECT_FALSE(local_mark->isHidden());
    EXPECT_EQ(find<QLabel>("labelTarnwickDeviceVer")->text(), QString());
    EXPECT_TRUE(button("ButtonUpdate")->isEnabled());

    combo()->setCurrentIndex(2);
    EXPECT_TRUE(secure->isChecked());
    EXPECT_FALSE(disk_mark->isHidden());
    EXPECT_EQ(find<QLabel>("labelTarnwickDevicePartStyle")->text(), QString::fromUtf8("MBR"));

    // Update on a fresh disk chosen after an installed one: only the log entry.
    combo()->setCurrentIndex(1);
    button("ButtonUpdate")->click();
    EXPECT_TRUE(answerer.seen.empty());
    EXPECT_NE(log().find("invalid tarnwick version"), std::string::npos);

    // Show All Devices refills the list.
    g_disk_list[1].type = 0;
    action("actionShow_All_Devices")->trigger();
    EXPECT_EQ(combo()->count(), 3);
    action("actionShow_All_Devices")->trigger();
    EXPECT_EQ(combo()->count(), 2);
}

// What the window shows comes from the current language, also after a switch: the entries' marks,
// the note under the status; and a note that no disk can be chosen goes once one is chosen by hand.
TEST_F(WindowTest, MarksAndNotesFollowTheLanguageAndTheChoice)
{
    add_disk({"sda", 0, 0, 500 * kGiB, 0, 0, 0, 1, 1}); // the system disk
    add_disk({"sdc", 2, 1, 16 * kGiB, 0, 1});           // installed, without secure boot
    g_cur_show_all = 0;
    open_window();
    QLabel *note = find<QLabel>("labelStatusDetail");
    QMenu *menu = find<QMenu>("menuLanguage");
    QAction *chinese = nullptr, *english_action = nullptr;
    for (QAction *a : menu->actions()) {
        if (a->data().toString().startsWith(QString::fromUtf8("Chinese")))
            chinese = a;
        if (a->data().toString().startsWith(QString::fromUtf8("English")))
            english_action = a;
    }
    ASSERT_TRUE(chinese && english_action);
    // sdc switched Secure Boot Support off, and said so.
    EXPECT_EQ(note->text(), english("STR_SECURE_NOW_OFF").arg(QString::fromUtf8("sdc")));
    chinese->trigger();
    EXPECT_EQ(note->text(), QString::fromUtf8("已关闭安全启动支持：所选磁盘 sdc 上的 Tarnwick 不支持安全启动，升级也会保持这样。"));
    action("actionShow_All_Devices")->setChecked(true);
    ASSERT_EQ(combo()->count(), 2);
    EXPECT_EQ(combo()->itemText(0), QString::fromUtf8("sda  [500 GB]  Tarn Stick (SATA)  （系统磁盘）"));
    english_action->trigger();
    EXPECT_EQ(combo()->itemText(0), QString::fromUtf8("sda  [500 GB]  Tarn Stick (SATA)  (system disk)"));

    // Only the system disk listed: the note says so, until a disk is chosen by hand.
    g_disk_num = 1;
    window->FillDeviceList(QString());
    EXPECT_EQ(combo()->currentIndex(), -1);
    EXPECT_EQ(note->text(), english("STR_ONLY_SYSTEM_DISK"));
    EXPECT_FALSE(note->isHidden());
    combo()->setCurrentIndex(0);
    EXPECT_TRUE(note->isHidden()) << note->text().toStdString();
}

// An image file on a loop device (listed under Show All) carries one mark, the language's, in the
// list and in every confirmation that names the disk: never the type name "(loopback)" beside it.
TEST_F(WindowTest, AnImageFileIsMarkedOnceInTheListAndTheConfirmations)
{
    TARN_SKIP_WITHOUT_LOOP();
    std::string file = pkg.file("image.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(file, 256ull << 20));
    tarn_test::LoopDevice loop(file);
    ASSERT_TRUE(loop.ok());
    g_disk_num = 0;
    tarnwick_get_disk_info(loop.name().c_str(), &g_disk_list[g_disk_num++]);
    ASSERT_STREQ(tarnwick_dev_type_name(g_disk_list[0].type), "loopback");
    g_disk_list[0].installed = 1; // so that Update asks too
    snprintf(g_disk_list[0].installed_ver, sizeof(g_disk_list[0].installed_ver), "1.0.2");
    g_disk_list[0].installed_sb_known = 1;
    g_cur_show_all = 1;
    open_window();
    ASSERT_EQ(combo()->count(), 1);
    const QString name = QString::fromStdString(loop.name());
    EXPECT_EQ(combo()->itemText(0), name + QString::fromUtf8("  [") +
                                        QString::fromUtf8(g_disk_list[0].human_readable_size) +
                                        QString::fromUtf8("]  ") + english("STR_IMAGE_FILE"));

    // Install and update both name the disk with the mark; each is answered No at its first box.
    for (const char *b : {"ButtonInstall", "ButtonUpdate"}) {
        answerer.seen.clear();
        answerer.answers = {QMessageBox::No};
        button(b)->click();
        ASSERT_EQ(answerer.seen.size(), 1u) << b;
        const QString text = answerer.seen[0].text;
        EXPECT_TRUE(text.contains(english("STR_IMAGE_FILE"))) << b << ": " << text.toStdString();
        EXPECT_EQ(text.count(QString::fromUtf8("(image file)")), 1) << b << ": " << text.toStdString();
        EXPECT_FALSE(text.contains(QString::fromUtf8("loopback"))) << b << ": " << text.toStdString();
    }

    // In another language the mark is that language's, still once.
    for (QAction *a : find<QMenu>("menuLanguage")->actions())
        if (a->data().toString().startsWith(QString::fromUtf8("Chinese")))
            a->trigger();
    EXPECT_TRUE(combo()->itemText(0).endsWith(QString::fromUtf8("]  （映像文件）")))
        << combo()->itemText(0).toStdString();
    EXPECT_FALSE(combo()->itemText(0).contains(QString::fromUtf8("loopback")));
}
