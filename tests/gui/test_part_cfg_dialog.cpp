// The partition configuration dialog: what OK accepts, refuses and stores, and the device title.
#include <QCheckBox>
#include <QLineEdit>

#include "gui_test_util.h"
#include "part_cfg_dialog.h"

using namespace tarn_gui_test;

namespace {

// One filling of the dialog. The amount and cluster size are raw text, not numbers, so that cases
// can type blanks, signs, letters or nothing. A case that leaves out the last value gets exFAT.
struct DialogInput {
    bool preserve;
    const char *amount;
    int unit;          // 0 MB, 1 GB
    bool align;
    const char *cluster;
    int fs = 0;        // 0 exFAT, 1 NTFS
};

// Finds the dialog by type among the top-level widgets, a list that includes hidden ones, so it
// can still be read after it has closed. Returns nullptr if there is none; the caller doesn't own
// the result.
PartCfgDialog *the_dialog()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (PartCfgDialog *d = qobject_cast<PartCfgDialog *>(w))
            return d;
    return nullptr;
}

} // namespace

class PartCfgTest : public WindowTest {
protected:
    // Opens the dialog from the menu, fills it and presses OK (or Cancel). Returns true when the
    // dialog was still open after the press; any error box is answered and recorded.
    bool press(const DialogInput &in, bool cancel = false)
    {
        // Counts how often the handler below is called during this press: the first call fills the
        // dialog, any later one finds it still open.
        int calls = 0;
        bool still_open = false;
        answerer.on_dialog = [&](QDialog *d) {
            // A refused amount such as "-5" comes here: the first call queued the click, the error
            // box was answered and the dialog stayed open. Rejecting it then closes it so that the
            // test can go on.
            if (calls++ > 0) {
                still_open = true;
                d->reject();
                return;
            }
            // The widgets are looked up by object name and used unchecked, so renaming one in the
            // dialog crashes these tests instead of failing an expectation.
            d->findChild<QCheckBox *>(QString::fromUtf8("checkBox"))->setChecked(in.preserve);
            d->findChild<QLineEdit *>(QString::fromUtf8("lineEdit"))->setText(QString::fromUtf8(in.amount));
            d->findChild<QComboBox *>(QString::fromUtf8("comboBox"))->setCurrentIndex(in.unit);
            d->findChild<QCheckBox *>(QString::fromUtf8("checkBox_2"))->setChecked(in.align);
            d->findChild<QLineEdit *>(QString::fromUtf8("lineEditClusterSize"))->setText(QString::fromUtf8(in.cluster));
            d->findChild<QComboBox *>(QString::fromUtf8("comboBoxFsType"))->setCurrentIndex(in.fs);
            // Pressed from the event loop, so the error box it may open is answered like any other.
            QPushButton *b = d->findChild<QPushButton *>(QString::fromUtf8(cancel ? "pushButtonCancel" : "pushButtonOK"));
            QTimer::singleShot(0, b, &QPushButton::click);
        };
        action("actionPartition_Configuration")->trigger();
        // The handler refers to this call's local variables, so it must be gone before they are.
        answerer.on_dialog = nullptr;
        return still_open;
    }
};

TEST_F(PartCfgTest, OkValidatesAndStores)
{
    // The fields after the error key are the state expected in the dialog after the press, not the
    // input. They show the order of the checks: a bad amount leaves unit and alignment as they
    // were, while a bad cluster size comes after these are stored. So "cluster 0" is refused but
    // keeps 5, MB and no alignment. With the check box off the amount is ignored, yet the unit is
    // stored. Cluster sizes count 512-byte sectors: 4096 makes 2 MiB, 65536 makes 32 MiB.
    struct Case {
        const char *what;
        DialogInput in;
        const char *error; // key of the error box, or nullptr
        bool enabled;
        int64_t value;
        int unit;
        bool align;
        int cluster;
        const char *title;
    } cases[] = {
        {"20 GB", {true, "20", 1, true, ""}, nullptr, true, 20, 1, true, 0, "Device [ -20GB ]"},
        {"0 MB is an amount", {true, "0", 0, true, ""}, nullptr, true, 0, 0, true, 0, "Device [ -0MB ]"},
        {"trailing blank", {true, "20 ", 1, false, ""}, "STR_SPACE_VAL_INVALID", false, 0, 1, true, 0, "Device"},
        {"minus sign", {true, "-5", 1, true, ""}, "STR_SPACE_VAL_INVALID", false, 0, 1, true, 0, "Device"},
        {"empty amount", {true, "", 0, true, ""}, "STR_SPACE_VAL_INVALID", false, 0, 1, true, 0, "Device"},
        {"cluster with blanks", {false, "7", 0, true, " 64 "}, nullptr, false, 0, 0, true, 64, "Device"},
        {"cluster 0", {true, "5", 0, false, "0"}, "STR_CLUSTER_INVALID", true, 5, 0, false, 0, "Device"},
        {"cluster with letters", {false, "", 1, false, "12ab"}, "STR_CLUSTER_INVALID", false, 0, 1, false, 0,
         "Device"},
        {"cluster too large for an int", {false, "", 1, true, "9999999999"}, "STR_CLUSTER_INVALID", false, 0, 1, true,
         0, "Device"},
        {"cluster no power of two", {false, "", 1, true, "96"}, "STR_CLUSTER_INVALID", false, 0, 1, true, 0, "Device"},
        {"exFAT cluster of 32 MiB", {false, "", 1, true, "65536"}, nullptr, false, 0, 1, true, 65536, "Device"},
        {"NTFS cluster beyond 2 MiB", {false, "", 1, true, "8192", 1}, "STR_CLUSTER_INVALID", false, 0, 1, true, 0,
         "Device"},
        {"NTFS cluster of 2 MiB", {false, "", 1, true, "4096", 1}, nullptr, false, 0, 1, true, 4096, "Device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new window, because values stored by one case would otherwise show up
        // in the next: the first stores 20, the third expects 0.
        delete window;
        window = nullptr;
        answerer.seen.clear();
        open_window();
        bool still_open = press(c.in);
        PartCfgDialog *d = the_dialog();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(still_open, c.error != nullptr);
        if (c.error) {
            ASSERT_EQ(answerer.seen.size(), 1u);
            EXPECT_EQ(answerer.seen[0].title, english("STR_ERROR"));
            EXPECT_EQ(answerer.seen[0].text, english(c.error));
        } else {
            EXPECT_TRUE(answerer.seen.empty());
        }
        EXPECT_EQ(d->reserve_enabled, c.enabled);
        EXPECT_EQ(d->reserve_value, c.value);
        EXPECT_EQ(d->reserve_unit, c.unit);
        EXPECT_EQ(d->align_4kb, c.align);
        EXPECT_EQ(d->cluster_sectors, c.cluster);
        // The title is rebuilt only when the dialog is accepted.
        EXPECT_EQ(find<QGroupBox>("groupBoxDevice")->title(), QString::fromUtf8(c.title));
    }
}

TEST_F(PartCfgTest, CancelStoresNothingAndTheNextOpeningShowsStoredValues)
{
    open_window();
    // Each value differs from the initial state checked below, so storing any of them would be
    // noticed.
    EXPECT_FALSE(press({true, "33", 0, false, "8"}, true));
    PartCfgDialog *d = the_dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->reserve_enabled);
    EXPECT_TRUE(d->align_4kb);
    EXPECT_EQ(d->cluster_sectors, 0);

    // Reopened: the check box shows the stored state, the amount field what was typed.
    bool checked = true;
    QString amount;
    // This and the check box variable start with values the test doesn't expect, so it fails if
    // the handler never runs.
    QString cluster = QString::fromUtf8("x");
    answerer.on_dialog = [&](QDialog *dlg) {
        checked = dlg->findChild<QCheckBox *>(QString::fromUtf8("checkBox"))->isChecked();
        amount = dlg->findChild<QLineEdit *>(QString::fromUtf8("lineEdit"))->text();
        cluster = dlg->findChild<QLineEdit *>(QString::fromUtf8("lineEditClusterSize"))->text();
        dlg->reject();
    };
    action("actionPartition_Configuration")->trigger();
    EXPECT_FALSE(checked);
    EXPECT_EQ(amount, QString::fromUtf8("33"));
    // Unlike the amount, the cancelled "8" is gone.
    EXPECT_EQ(cluster, QString());
}

TEST_F(PartCfgTest, WithoutLanguageTheErrorBoxesAreEmpty)
{
    // Must come before the window opens, while the language file can still be missed.
    unlink((pkg.path() + "/tool/languages.json").c_str());
    open_window();
    EXPECT_TRUE(press({true, "x", 1, true, ""}));
    // With the check box off the amount isn't checked, so this press reaches the cluster size
    // error; the one before stopped at the amount.
    EXPECT_TRUE(press({false, "", 1, true, "0"}));
    ASSERT_EQ(answerer.seen.size(), 2u);
    for (const tarn_seen_box &b : answerer.seen) {
        EXPECT_EQ(b.title, QString());
        EXPECT_EQ(b.text, QString());
    }
}

TEST_F(PartCfgTest, LongTextsFitTheFixedWidgets)
{
    write_languages(R"js([{"name":"English (English)","STR_FS_TYPE":"Système de fichiers :",
                           "STR_BTN_CANCEL":"Abbrechen","STR_CLUSTER_SIZE":"Cluster",
                           "STR_PRESERVE_SPACE":"Am Ende des Datenträgers Platz freihalten"}])js");
    open_window();
    PartCfgDialog *d = the_dialog();
    ASSERT_NE(d, nullptr);
    d->show();
    for (const char *name : {"labelFsType", "pushButtonCancel", "labelClusterSize", "checkBox"}) {
        QWidget *w = d->findChild<QWidget *>(QString::fromUtf8(name));
        ASSERT_NE(w, nullptr) << name;
        // The size hint is the room the text needs in its current font; a larger value than the
        // widget's width would mean cut-off text.
        EXPECT_LE(w->sizeHint().width(), w->width()) << name;
    }
    // A short text keeps the dialog's own font.
    EXPECT_EQ(d->findChild<QWidget *>(QString::fromUtf8("labelClusterSize"))->font(), QFont());
    d->hide();
}
