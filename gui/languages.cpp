// Texts of the window in the languages of the package's language table, the Language menu and the
// switch of language.
#include <QFile>
#include <QLibraryInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <algorithm>
#include <cstdlib>

#include "frontend.h"
#include "main_window.h"
#include "part_cfg_dialog.h"

namespace {

// Loads the language table into lang_array, fills the Language menu from it and switches the
// window's texts. A choice in the menu reaches lang_check_action, which stores the table's name in
// g_cur_language, saves the settings and calls update_ui_language. Look-ups then search lang_array
// for the entry with that name, so the stored name is what ties settings, menu and table together.
// build_language_menu has to run first, since until then lang_array is empty and no look-up finds
// anything.
const char kChinese[] = "Chinese Simplified";

// Copies a language name into g_cur_language, cut to 126 bytes without splitting a UTF-8 sequence.
void store_language(const QByteArray &utf8)
{
    int len = std::min(utf8.size(), 126);
    // utf8[len] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // character. With a three-byte character at bytes 125 to 127, len goes from 126 to 125 and the
    // whole character is dropped. A name of 126 bytes or fewer skips the loop.
    while (len > 0 && len < utf8.size() && (static_cast<unsigned char>(utf8[len]) & 0xC0) == 0x80)
        len--;
    memcpy(g_cur_language, utf8.constData(), static_cast<size_t>(len));
    g_cur_language[len] = '\0';
}

QString text_of(const QJsonObject &obj, const char *key)
{
    // A missing key and a value that is not a string both give an empty string.
    return obj.value(QLatin1String(key)).toString();
}

} // namespace

bool LangCompare(const QString &a, const QString &b)
{
    bool a_zh = a.startsWith(QLatin1String(kChinese));
    bool b_zh = b.startsWith(QLatin1String(kChinese));
    if (a_zh && !b_zh)
        return true;
    if (b_zh && !a_zh)
        return false;
    // Reached when both names or neither have the prefix. Equal names compare false both ways,
    // which std::sort needs.
    return a < b;
}

void Tarnwick2DiskWindow::build_language_menu()
{
    // Only without a stored language does LANG decide. Five characters are compared, so
    // "zh_CN.UTF-8" picks Chinese; another value or an unset LANG picks English. The names must be
    // spelt as in the table, or no menu entry will match them.
    if (g_cur_language[0] == '\0') {
        const char *lang = getenv("LANG");
        // The lock covers both the change and the save, so code taking the same mutex never meets
        // a half-written name.
        pthread_mutex_lock(&g_api_mutex);
        store_language(lang && strncmp(lang, "zh_CN", 5) == 0 ? QByteArray("Chinese Simplified (简体中文)")
                                                               : QByteArray("English (English)"));
        tarnwick_http_save_cfg();
        pthread_mutex_unlock(&g_api_mutex);
    }

    QFile file(QString::fromUtf8("./tool/languages.json"));
    QJsonDocument doc;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        doc = QJsonDocument::fromJson(file.readAll());
        file.close();
    }
    // A file that is missing or does not parse leaves doc null, which is no array either.
    // lang_array then stays as it was and no texts are replaced here.
    if (!doc.isArray() || doc.array().isEmpty()) {
        ui->menuLanguage->setEnabled(false);
        return;
    }
    lang_array = doc.array();

    QStringList names;
    for (const QJsonValue &v : lang_array)
        names.append(v.toObject().value(QLatin1String("name")).toString());
    // Must be connected before the loop below, whose emitted signal applies the stored language
    // for the first time.
    connect(lang_group, &QActionGroup::triggered, this, &Tarnwick2DiskWindow::lang_check_action);
    std::sort(names.begin(), names.end(), LangCompare);

    QString current = QString::fromUtf8(g_cur_language);
    for (const QString &name : names) {
        // The menu names each language in itself; the action keeps the table's name, which the
        // settings store.
        QString shown = name;
        // Sorting has parted the order of names from that of lang_array, so the entry is searched
        // by name, not by index. If entries share a name, the last one with a native_name wins.
        for (const QJsonValue &v : lang_array) {
            QJsonObject obj = v.toObject();
            if (obj.value(QLatin1String("name")).toString() == name && !text_of(obj, "native_name").isEmpty())
                shown = text_of(obj, "native_name");
        }
        // With the group as parent the action joins it, and the group keeps at most one language
        // ticked.
        QAction *act = new QAction(shown, lang_group);
        act->setData(name);
        act->setCheckable(true);
        ui->menuLanguage->addAction(act);
        if (name == current) {
            act->setChecked(true);
            // setChecked does not send triggered, so it is sent by hand; lang_check_action then
            // stores the name, saves and sets the texts. If no name equals the stored one, nothing
            // is ticked and no texts are set here.
            emit lang_group->triggered(act);
        }
    }
    ui->menuLanguage->setEnabled(true);
}

void Tarnwick2DiskWindow::lang_check_action(QAction *act)
{
    // The data holds the table's name, while the visible text may be the native name, which the
    // look-ups would not find. The text serves only for an action without data.
    QByteArray utf8 = (act->data().isValid() ? act->data().toString() : act->text()).toUtf8();
    pthread_mutex_lock(&g_api_mutex);
    store_language(utf8);
    tarnwick_http_save_cfg();
    pthread_mutex_unlock(&g_api_mutex);
    // Comes after the store, because update_ui_language takes the language from g_cur_language.
    update_ui_language();
}

void Tarnwick2DiskWindow::lang_string(const QString &key, QString &text)
{
    QJsonValue current(QString::fromUtf8(g_cur_language));
    for (const QJsonValue &v : lang_array) {
        QJsonObject obj = v.toObject();
        if (obj.value(QLatin1String("name")) == current) {
            // The first entry with the current name decides: a key it lacks makes text empty, and
            // later entries are not tried.
            text = obj.value(key).toString();
            text.replace(QLatin1String("#@"), QLatin1String("\r\n"));
            return;
        }
    }
}

void Tarnwick2DiskWindow::update_ui_language()
{
    QJsonObject obj;
    QJsonValue current(QString::fromUtf8(g_cur_language));
    for (const QJsonValue &v : lang_array) {
        if (v.toObject().value(QLatin1String("name")) == current) {
            obj = v.toObject();
            break;
        }
    }

    ui->menuOption->setTitle(text_of(obj, "STR_MENU_OPTION"));
    ui->actionSecure_Boot_Support->setText(text_of(obj, "STR_MENU_SECURE_BOOT"));
    ui->menuPartition_Style->setTitle(text_of(obj, "STR_MENU_PART_STYLE"));
    ui->actionPartition_Configuration->setText(text_of(obj, "STR_MENU_PART_CFG"));
    ui->actionClear_Tarnwick->setText(text_of(obj, "STR_MENU_CLEAR"));
    ui->actionShow_All_Devices->setText(text_of(obj, "STR_SHOW_ALL_DEV"));
    if (QAction *nondestr = findChild<QAction *>(QString::fromUtf8("actionInstall_Non_Destructive")))
        nondestr->setText(text_of(obj, "STR_MENU_PART_RESIZE"));
    if (QAction *persist = findChild<QAction *>(QString::fromUtf8("actionPersistence_File")))
        persist->setText(text_of(obj, "STR_MENU_PERSIST"));
    ui->menuHelp->setTitle(text_of(obj, "STR_MENU_HELP"));
    ui->actionAbout->setText(text_of(obj, "STR_ABOUT"));

    update_device_title(text_of(obj, "STR_DEVICE"));
    ui->groupBoxTarnwickLocal->setTitle(text_of(obj, "STR_LOCAL_VER"));
    ui->groupBoxTarnwickDevice->setTitle(text_of(obj, "STR_DISK_VER"));
    ui->groupBoxStatus->setTitle(text_of(obj, "STR_STATUS"));
    ui->ButtonInstall->setText(text_of(obj, "STR_INSTALL"));
    ui->ButtonUpdate->setText(text_of(obj, "STR_UPDATE"));

    part_cfg_dlg->set_texts(text_of(obj, "STR_MENU_PART_CFG"), text_of(obj, "STR_PRESERVE_SPACE"),
                            text_of(obj, "STR_PART_ALIGN_4KB"), text_of(obj, "STR_FS_TYPE"),
                            text_of(obj, "STR_CLUSTER_SIZE"), text_of(obj, "STR_BTN_OK"),
                            text_of(obj, "STR_BTN_CANCEL"));
    part_cfg_dlg->msg_space_invalid = text_of(obj, "STR_SPACE_VAL_INVALID");
    // A bad cluster size gets its own message; a table without one keeps the preserve message.
    part_cfg_dlg->msg_cluster_invalid = text_of(obj, "STR_CLUSTER_INVALID").replace(QLatin1String("#@"),
                                                                                    QLatin1String("\r\n"));
    if (part_cfg_dlg->msg_cluster_invalid.isEmpty())
        part_cfg_dlg->msg_cluster_invalid = part_cfg_dlg->msg_space_invalid;
    part_cfg_dlg->msg_title_error = text_of(obj, "STR_ERROR");

    // The secure-boot marks say what they mean, to the mouse and to screen readers.
    ui->labelTarnwickLocalSecure->setToolTip(text_of(obj, "STR_SECURE_TIP_LOCAL"));
    ui->labelTarnwickLocalSecure->setAccessibleName(text_of(obj, "STR_SECURE_TIP_LOCAL"));
    ui->labelTarnwickDeviceSecure->setToolTip(text_of(obj, "STR_SECURE_TIP_DISK"));
    ui->labelTarnwickDeviceSecure->setAccessibleName(text_of(obj, "STR_SECURE_TIP_DISK"));
    load_qt_translation(text_of(obj, "qt_locale"));
    // What the window shows in the old language is stale now: the list's entries, the note, and
    // during a job the step in the status title.
    if (init_done) {
        for (int i = 0; i < ui->comboBoxDevice->count(); i++) {
            int index = ui->comboBoxDevice->itemData(i).toInt();
            if (index >= 0 && index < g_disk_num)
                ui->comboBoxDevice->setItemText(i, disk_entry_text(g_disk_list[index]));
        }
        if (job_running_now)
            set_percent(ui->progressBar->value());
        else if (note_key)
            show_status_key(note_key, note_arg);
    }
}

void Tarnwick2DiskWindow::load_qt_translation(const QString &locale)
{
    // Qt's own texts (Yes, No, OK, Cancel of the message boxes) come from Debian's
    // qttranslations5-l10n; without a file for the language they stay English.
    QCoreApplication::removeTranslator(&qt_translator);
    // The previous translator is already out here, and Qt's built-in texts are English, so nothing
    // needs loading for "en".
    if (locale.isEmpty() || locale == QLatin1String("en"))
        return;
    QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    // The second name is tried only when the first fails: for "de", qtbase_de and then qt_de.
    if (qt_translator.load(QLatin1String("qtbase_") + locale, dir) ||
        qt_translator.load(QLatin1String("qt_") + locale, dir))
        QCoreApplication::installTranslator(&qt_translator);
    else
        tarnwick_syslog(1, "no Qt translation for %s in %s\n", locale.toUtf8().constData(), dir.toUtf8().constData());
}
