// What the window says in the chosen language beyond its own table: Qt's buttons, the About box,
// and that nothing is reported at start-up that a user cannot act on.
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenu>

#include "gui_test_util.h"

using namespace tarn_gui_test;

namespace {

// A Qt message handler is a plain function pointer and can't capture test state, so the collected
// messages live at namespace scope. The test that installs the handler clears the list first.
QStringList g_qt_messages;

void collect_message(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    // The severity is ignored and nothing is passed on to the earlier handler, so messages are
    // kept here, not printed, while this one is installed.
    g_qt_messages << msg;
}

// Switches to the language named name in the Language menu.
void choose_language(QMenu *menu, const char *name)
{
    // The match is on the action's data, not its visible text. An unknown name triggers nothing,
    // which is why the caller checks g_cur_language afterwards.
    for (QAction *a : menu->actions())
        if (a->data().toString() == QString::fromUtf8(name))
            a->trigger();
}

} // namespace

TEST_F(WindowTest, QtButtonsAndTheAboutBoxFollowTheLanguage)
{
    QString qm = QLibraryInfo::location(QLibraryInfo::TranslationsPath) + QString::fromUtf8("/qtbase_zh_CN.qm");
    if (!QFile::exists(qm))
        GTEST_SKIP() << "Qt's translations are not installed (package qttranslations5-l10n)";
    add_disk({"sdb", 2, 1, 8 * kGiB});
    open_window();
    QMenu *menu = find<QMenu>("menuLanguage");

    struct Case {
        const char *language;
        const char *yes;
        const char *no;
        const char *about_title;
    } cases[] = {
        {"Chinese Simplified (简体中文)", "是(&Y)", "否(&N)", "关于 Tarnwick"},
        {"English (English)", "&Yes", "&No", "About Tarnwick"},
    };
    // English comes second, so its round also proves that the Chinese button texts go away again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        choose_language(menu, c.language);
        ASSERT_STREQ(g_cur_language, c.language);
        // Emptied each round so that index 0 is this round's update question and index 1 its About
        // box.
        answerer.seen.clear();
        // No ends the update at its first question, so exactly one box is expected.
        answerer.answers = {QMessageBox::No};
        button("ButtonUpdate")->click();
        ASSERT_EQ(answerer.seen.size(), 1u);
        EXPECT_TRUE(answerer.seen[0].button_texts.contains(QString::fromUtf8(c.yes)))
            << answerer.seen[0].button_texts.join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(answerer.seen[0].button_texts.contains(QString::fromUtf8(c.no)));

        action("actionAbout")->trigger();
        ASSERT_EQ(answerer.seen.size(), 2u);
        EXPECT_EQ(answerer.seen[1].title, QString::fromUtf8(c.about_title));
        QString about;
        window->lang_string(QString::fromUtf8("STR_ABOUT_TEXT"), about);
        ASSERT_FALSE(about.isEmpty());
        // Only the part before the first '\r' is compared, escaped as HTML because the box text is
        // expected in that form: "a & b\rc" is looked up as "a &amp; b".
        EXPECT_TRUE(answerer.seen[1].text.contains(about.section(QLatin1Char('\r'), 0, 0).toHtmlEscaped()))
            << answerer.seen[1].text.toStdString();
        EXPECT_TRUE(answerer.seen[1].text.contains(QString::fromUtf8("1.0.3")));
    }
}

TEST_F(WindowTest, StartUpDrawsNoWarningFromTheSlotWiring)
{
    g_qt_messages.clear();
    // Installed before the window opens, since connectSlotsByName warns while the window is being
    // set up.
    QtMessageHandler old = qInstallMessageHandler(collect_message);
    open_window();
    // Restored before the checks, so later messages reach the previous handler again.
    qInstallMessageHandler(old);
    for (const QString &m : g_qt_messages)
        EXPECT_FALSE(m.contains(QString::fromUtf8("connectSlotsByName"))) << m.toStdString();
    // The non-destructive install is still wired to its action.
    EXPECT_NE(action("actionInstall_Non_Destructive"), nullptr);
}

TEST_F(WindowTest, CheckedBoxesShowATick)
{
    QFile tick(QString::fromUtf8(":/images/check.png"));
    ASSERT_TRUE(tick.open(QIODevice::ReadOnly));
    QImage image = QImage::fromData(tick.readAll(), "PNG");
    ASSERT_FALSE(image.isNull());
    int opaque = 0;
    // Each comparison adds 0 or 1, so a fully transparent image counts 0 and fails even though it
    // decodes.
    for (int y = 0; y < image.height(); y++)
        for (int x = 0; x < image.width(); x++)
            opaque += qAlpha(image.pixel(x, y)) > 128;
    EXPECT_GT(opaque, 10) << "the tick is drawn";
    QFile style(QString::fromUtf8(TARN_SOURCE_DIR "/gui/style.qss"));
    ASSERT_TRUE(style.open(QIODevice::ReadOnly));
    QString sheet = QString::fromUtf8(style.readAll());
    int rule = sheet.indexOf(QString::fromUtf8("QCheckBox::indicator:checked"));
    // A missing selector gives -1, and mid() would then search the top of the sheet instead.
    ASSERT_GE(rule, 0);
    // Only the 160 characters from the selector on are searched, so the image must stay near the
    // start of the rule.
    EXPECT_TRUE(sheet.mid(rule, 160).contains(QString::fromUtf8("url(:/images/check.png)")));
}
