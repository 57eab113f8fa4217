// The language table, the Language menu and the moments the settings file is written.
#include <QActionGroup>
#include <QMenu>

#include "gui_test_util.h"

using namespace tarn_gui_test;

namespace {

// Action order is display order, so comparing this list with an expected one checks the sorting as
// well as the names.
QStringList menu_texts(QMenu *menu)
{
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << a->text();
    return texts;
}

} // namespace

// A language stored in the settings wins, then LANG, then English. The rows show the edges: zh_TW
// gives English, so a Chinese locale alone is not enough; an empty "Language=" counts as none
// stored, so zh_CN still decides; and a stored English holds against a zh_CN LANG.
TEST_F(WindowTest, LanguageChosenFromLangWhenTheSettingsHaveNone)
{
    struct Case {
        const char *lang; // nullptr: LANG unset
        const char *settings;
        const char *expected;
        const char *install_text;
        const char *menu_text; // the language named in itself
    } cases[] = {
        {"zh_CN.UTF-8", "", "Chinese Simplified (简体中文)", "安装", "简体中文"},
        {"zh_TW.UTF-8", "", "English (English)", "Install", "English"},
        {nullptr, "", "English (English)", "Install", "English"},
        {"zh_CN.UTF-8", "[Tarnwick]\nLanguage=\nPartStyle=0\nShowAllDevice=0\n", "Chinese Simplified (简体中文)", "安装",
         "简体中文"},
        {"zh_CN.UTF-8", "[Tarnwick]\nLanguage=English (English)\n", "English (English)", "Install", "English"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lang ? c.lang : "(no LANG)");
        // SetUp runs once for the whole test, so each row clears by hand what the row before left:
        // the window, the stored language and the settings file. The pointer is set to null
        // because TearDown deletes it again if a later assertion ends the test early.
        delete window;
        window = nullptr;
        g_cur_language[0] = '\0';
        unlink("Tarnwick2Disk.ini");
        // An empty string stands for no settings file at all. Otherwise write_settings also loads
        // the file, which must happen before the window is opened, since the choice is made at its
        // first show.
        if (c.settings[0])
            write_settings(c.settings);
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        open_window();
        EXPECT_STREQ(g_cur_language, c.expected);
        // The choice is written to the settings file at the first show already, without the user
        // touching the menu.
        EXPECT_NE(settings().find(std::string("Language=") + c.expected + "\n"), std::string::npos) << settings();
        // The checked language action is the current one, and its texts are applied.
        QAction *checked = nullptr;
        for (QAction *a : find<QMenu>("menuLanguage")->actions())
            if (a->isChecked())
                checked = a;
        ASSERT_NE(checked, nullptr);
        EXPECT_EQ(checked->data().toString(), QString::fromUtf8(c.expected));
        EXPECT_EQ(checked->text(), QString::fromUtf8(c.menu_text));
        EXPECT_EQ(button("ButtonInstall")->text(), QString::fromUtf8(c.install_text));
    }
}

TEST_F(WindowTest, LanguageMenuOrderAndSwitch)
{
    // The table order differs from the expected menu order, so a menu that merely copied the table
    // would fail. The last element is a plain string and tests an entry that has no name to read.
    write_languages(R"js([{"name":"English (English)","STR_INSTALL":"Install","STR_DEVICE":"Device"},
                        {"name":"Deutsch (German)","STR_INSTALL":"Installieren","STR_DEVICE":"Gerät"},
                        {"name":"Chinese Simplified (简体中文)","STR_INSTALL":"安装"},
                        {"name":"Chinese Simplified (Beta)"},
                        "not an object"])js");
    open_window();
    QMenu *menu = find<QMenu>("menuLanguage");
    EXPECT_TRUE(menu->isEnabled());
    // The element without a name is listed with an empty one, after the Chinese names.
    EXPECT_EQ(menu_texts(menu), (QStringList{QString::fromUtf8("Chinese Simplified (Beta)"),
                                            QString::fromUtf8("Chinese Simplified (简体中文)"), QString(),
                                            QString::fromUtf8("Deutsch (German)"),
                                            QString::fromUtf8("English (English)")}))
        << menu_texts(menu).join(QLatin1Char(',')).toStdString();

    // Choosing a language stores it, writes the settings and relabels the window; a key the
    // language lacks gives an empty text.
    menu->actions().at(3)->trigger();
    // Entry 3 of the sorted menu is German, while entry 3 of the table is the Chinese beta. The
    // stored name therefore shows that an action carries its own language and not a position in
    // the table.
    EXPECT_STREQ(g_cur_language, "Deutsch (German)");
    EXPECT_NE(settings().find("Language=Deutsch (German)\n"), std::string::npos);
    EXPECT_EQ(button("ButtonInstall")->text(), QString::fromUtf8("Installieren"));
    EXPECT_EQ(find<QGroupBox>("groupBoxDevice")->title(), QString::fromUtf8("Gerät"));
    EXPECT_EQ(button("ButtonUpdate")->text(), QString());

    // LangCompare tells whether a sorts before b. Names starting with "Chinese Simplified" go
    // ahead of others, even of "Afrikaans". The last row shows that case counts: "chinese
    // Simplified" gets no such precedence, and a lower-case c sorts after the capital D of
    // "Deutsch".
    struct Order {
        const char *a, *b;
        bool a_first;
    } orders[] = {
        {"Chinese Simplified (简体中文)", "Afrikaans", true},
        {"Deutsch (German)", "Chinese Simplified", false},
        {"Chinese Simplified (Beta)", "Chinese Simplified (简体中文)", true},
        {"English", "English (English)", true},
        {"chinese Simplified", "Deutsch", false},
    };
    for (const Order &o : orders)
        EXPECT_EQ(LangCompare(QString::fromUtf8(o.a), QString::fromUtf8(o.b)), o.a_first) << o.a << " / " << o.b;
}

// Labels and titles take the table's text as it stands, marker included. Only lang_string turns
// "#@" into a line break.
TEST_F(WindowTest, LineBreakMarkerOnlyInLookedUpTexts)
{
    write_languages(R"js([{"name":"English (English)","STR_INSTALL":"In#@stall","STR_DEVICE":"Dev#@ice",
                         "STR_SPACE_VAL_INVALID":"Bad#@value","STR_WAIT_PROCESS":"Wait#@please"}])js");
    open_window();
    EXPECT_EQ(button("ButtonInstall")->text(), QString::fromUtf8("In#@stall"));
    EXPECT_EQ(find<QGroupBox>("groupBoxDevice")->title(), QString::fromUtf8("Dev#@ice"));
    // The starting value is no possible result, so the checks show that lang_string overwrites it:
    // with the text for a known key, and with an empty string for a key the table lacks.
    QString text = QString::fromUtf8("unchanged");
    window->lang_string(QString::fromUtf8("STR_WAIT_PROCESS"), text);
    EXPECT_EQ(text, QString::fromUtf8("Wait\r\nplease"));
    window->lang_string(QString::fromUtf8("STR_NO_SUCH_KEY"), text);
    EXPECT_EQ(text, QString());

    // The dialog's stored message keeps the marker; the box of a busy refusal shows two lines.
    add_disk({"sdb", 2, 0, 8 * kGiB});
    // The window was opened over an empty table, so the disk added afterwards appears only once
    // the list is refilled.
    window->FillDeviceList(QString());
    // Any running progress makes the window refuse the refresh with a box. The value is set back
    // before the assertions, because a failing ASSERT leaves the test at once.
    g_current_progress = 30;
    button("ButtonRefresh")->click();
    g_current_progress = TARN_PROGRESS_IDLE;
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, QString::fromUtf8("Wait\r\nplease"));
}

// Four kinds of unusable table: no file, text that does not parse, an object where an array is
// expected, and an array without languages. Each must leave the menu empty and disabled and the
// window's own English texts in place.
TEST_F(WindowTest, UnusableLanguageTableKeepsBuiltInTexts)
{
    const char *tables[] = {nullptr, "not json at all", R"js({"name":"English (English)"})js", "[]"};
    for (const char *table : tables) {
        SCOPED_TRACE(table ? table : "(no file)");
        delete window;
        window = nullptr;
        // SetUp has copied the fixture table here, so the row without a file needs it removed.
        unlink("tool/languages.json");
        if (table)
            write_languages(table);
        open_window();
        EXPECT_FALSE(find<QMenu>("menuLanguage")->isEnabled());
        EXPECT_TRUE(find<QMenu>("menuLanguage")->actions().isEmpty());
        EXPECT_EQ(button("ButtonInstall")->text(), QString::fromUtf8("Install"));
        EXPECT_EQ(find<QGroupBox>("groupBoxStatus")->title(), QString::fromUtf8("Status: READY"));
        // Without a table lang_string leaves its argument alone, unlike a missing key in a loaded
        // table, which empties it.
        QString text = QString::fromUtf8("unchanged");
        window->lang_string(QString::fromUtf8("STR_INSTALL"), text);
        EXPECT_EQ(text, QString::fromUtf8("unchanged"));
    }
}

TEST_F(WindowTest, LongLanguageNameIsCut)
{
    // The name is 130 characters long and 126 of them are kept, so the last four are cut. It sorts
    // after "English (English)", which makes it entry 1 of the menu.
    std::string name(130, 'x');
    write_languages("[{\"name\":\"English (English)\"},{\"name\":\"" + name + "\"}]");
    open_window();
    QMenu *menu = find<QMenu>("menuLanguage");
    ASSERT_EQ(menu->actions().size(), 2);
    menu->actions().at(1)->trigger();
    EXPECT_EQ(std::string(g_cur_language), name.substr(0, 126));
}

TEST_F(WindowTest, SettingsMoments)
{
    // A stored style other than 0 means GPT and is normalised at the first show.
    write_settings("[Tarnwick]\nLanguage=English (English)\r\nPartStyle=5\nShowAllDevice=0\n");
    open_window();
    EXPECT_TRUE(action("actionGPT")->isChecked());
    EXPECT_EQ(find<QLabel>("labelTarnwickLocalPartStyle")->text(), QString::fromUtf8("GPT"));
    // The whole file is compared, so this also shows that the carriage return after the language
    // name is dropped when the settings are loaded and written again.
    EXPECT_EQ(settings(), "[Tarnwick]\nLanguage=English (English)\nPartStyle=1\nShowAllDevice=0\n");

    action("actionMBR")->trigger();
    EXPECT_EQ(g_cur_part_style, 0u);
    EXPECT_EQ(find<QLabel>("labelTarnwickLocalPartStyle")->text(), QString::fromUtf8("MBR"));
    EXPECT_NE(settings().find("PartStyle=0\n"), std::string::npos);

    action("actionShow_All_Devices")->trigger();
    EXPECT_EQ(g_cur_show_all, 1);
    EXPECT_NE(settings().find("ShowAllDevice=1\n"), std::string::npos);

    // Minimising and restoring runs no initialisation again.
    std::string before = settings();
    window->showMinimized();
    window->showNormal();
    // Gives the event loop time to deliver the show events of the restored window, which could
    // otherwise arrive after the checks.
    QTest::qWait(20);
    EXPECT_EQ(settings(), before);
    // A second initialisation could add the languages again; the fixture's two must still be two.
    EXPECT_EQ(find<QMenu>("menuLanguage")->actions().size(), 2);

    // Closing while idle writes the file again and closes.
    unlink("Tarnwick2Disk.ini");
    // The file was removed just before, so what is read next can only have been written by the
    // close.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(settings(), before);
}

TEST_F(WindowTest, AboutBox)
{
    open_window();
    bool links_open = false;
    bool selectable = false;
    answerer.on_idle = nullptr;
    // The About box blocks trigger() until it is answered, so its labels are inspected from a
    // timer that fires inside the box's own event loop. The captured locals outlive that, and if
    // no box is up both flags stay false and the last two checks fail.
    QTimer::singleShot(0, [&] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        for (QLabel *l : w->findChildren<QLabel *>())
            if (l->text().contains(QString::fromUtf8("href"))) {
                links_open = l->openExternalLinks();
                selectable = l->textInteractionFlags().testFlag(Qt::TextSelectableByMouse) &&
                             l->textInteractionFlags().testFlag(Qt::LinksAccessibleByKeyboard);
            }
    });
    action("actionAbout")->trigger();
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].title, QString::fromUtf8("About Tarnwick"));
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Information);
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromUtf8("Version 1.0.3")));
    EXPECT_TRUE(answerer.seen[0].text.contains(QString::fromUtf8("Powered by KVM/QEMU")));
    EXPECT_TRUE(links_open);
    EXPECT_TRUE(selectable);
}
