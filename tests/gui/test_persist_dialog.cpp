// Option > Persistence File: which paths the dialog refuses before the engine is asked, what the
// window refuses without a dialog, and that a failing request is reported with the engine's reason.
#include <QLineEdit>
#include <QSpinBox>

#include "gui_test_util.h"
#include "persist_dialog.h"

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
