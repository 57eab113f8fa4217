// Renders the installer window to PNG files in every language of a package directory: the main
// window at its minimum size, its Option and Language menus, the partition configuration dialog,
// the About box, the first install confirmation and the window in the middle of an install. Run
// under Xvfb by scripts/window-shots.sh. Usage: window_shots PACKAGE_DIR OUT_DIR
//
// As root, with the package's boot images present, the install shot is of a real install on a loop
// device over a sparse file in OUT_DIR (detached and removed at the end); otherwise the window is
// put into the state of a running install.
#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "hidden_helper.h"
#include "box_answerer.h"
#include "disk.h"
#include "embedded_files.h"
#include "log.h"
#include "main_window.h"
#include "part_cfg_dialog.h"
#include "persist_dialog.h"
#include "settings.h"
#include "startup.h"
#include "status.h"

namespace {

void add_disk(const char *name, const char *model, uint64_t size, int installed, int secure)
{
    tarnwick_disk &d = g_disk_list[g_disk_num++];
    memset(&d, 0, sizeof(d));
    tarnwick_fill_disk_names(&d, name);
    snprintf(d.disk_model, sizeof(d.disk_model), "%s", model);
    d.type = TARN_DEV_TYPE_USB;
    d.size_in_byte = size;
    tarnwick_fill_size_text(&d);
    d.installed = installed;
    d.installed_secure_boot = secure;
    d.installed_partstyle = 1;
    d.installed_sb_known = installed;
    snprintf(d.installed_ver, sizeof(d.installed_ver), "1.0.2");
}

int report_clipped(QWidget *top, const QByteArray &language);
int g_faults = 0; // texts that do not fit, strings left untranslated: the script fails on any

// Saves the widget that becomes the active modal one after trigger(), then closes it.
void shoot_modal(const QString &path, const std::function<void()> &trigger)
{
    QTimer::singleShot(300, [path] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        w->grab().save(path);
        report_clipped(w, path.toUtf8());
        if (QMessageBox *box = qobject_cast<QMessageBox *>(w))
            box->done(QMessageBox::No);
        else if (QDialog *d = qobject_cast<QDialog *>(w))
            d->reject();
    });
    trigger();
}

// Saves every message box that trigger() opens, one after the other, as prefix + the next of
// names; a box with Yes is answered Yes while more names follow, every other one is closed.
// Returns when no box has come for a second after the last one.
void shoot_boxes(const QString &prefix, const QStringList &names, const std::function<void()> &trigger)
{
    int next = 0;
    QElapsedTimer quiet;
    quiet.start();
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        QMessageBox *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        quiet.restart();
        QApplication::processEvents();
        if (next < names.size()) {
            box->grab().save(prefix + names[next] + QString::fromUtf8(".png"));
            report_clipped(box, (prefix + names[next]).toUtf8());
        }
        next++;
        bool more = next < names.size();
        QAbstractButton *yes = box->button(QMessageBox::Yes);
        if (more && yes)
            yes->click();
        else if (box->button(QMessageBox::No))
            box->button(QMessageBox::No)->click();
        else
            box->done(QMessageBox::Ok);
    });
    timer.start(100);
    trigger();
    while (quiet.elapsed() < 1000 && next < names.size() + 1)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::string command_output(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A loop device over a sparse file of its own, for a real install; detached in the destructor.
class ShotDisk {
public:
    explicit ShotDisk(const std::string &file) : file_(file)
    {
        if (geteuid() != 0 || access("boot/core.img.xz", R_OK) != 0 ||
            access("tarnwick/tarnwick.disk.img.xz", R_OK) != 0)
            return;
        if (command_output("truncate -s 1G '" + file_ + "' && echo ok") != "ok")
            return;
        std::string dev = command_output("losetup -f --show '" + file_ + "'");
        if (dev.rfind("/dev/loop", 0) == 0)
            name_ = dev.substr(5);
    }
    ~ShotDisk()
    {
        if (!name_.empty())
            command_output("losetup -d /dev/" + name_);
        unlink(file_.c_str());
    }
    const std::string &name() const { return name_; }

private:
    std::string file_;
    std::string name_;
};

void fill_table(const ShotDisk &disk)
{
    g_disk_num = 0;
    add_disk("sdb", "SanDisk Ultra (USB)", 32017047552ULL, 1, 1);
    add_disk("sdc", "Kingston DataTraveler (USB)", 64023257088ULL, 0, 0);
    if (!disk.name().empty()) {
        tarnwick_get_disk_info(disk.name().c_str(), &g_disk_list[g_disk_num]);
        g_disk_list[g_disk_num++].type = TARN_DEV_TYPE_USB;
    }
}

// Names the labels, check boxes and buttons of a shown window whose text needs more room than the
// widget has, so a language whose texts do not fit is seen without looking at every picture.
int report_clipped(QWidget *top, const QByteArray &language)
{
    int clipped = 0;
    for (QWidget *w : top->findChildren<QWidget *>()) {
        if (!w->isVisible() || w->objectName().isEmpty())
            continue;
        bool text_widget = qobject_cast<QLabel *>(w) || qobject_cast<QAbstractButton *>(w);
        if (text_widget && w->sizeHint().width() > w->width()) {
            printf("%s: the text of %s needs %d pixels, it has %d\n", language.constData(),
                   w->objectName().toUtf8().constData(), w->sizeHint().width(), w->width());
            clipped++;
            g_faults++;
        }
    }
    return clipped;
}

// A language's text of key as the window shows it.
QString window_text(const QJsonObject &lang, const char *key)
{
    return lang.value(QString::fromUtf8(key)).toString().replace(QLatin1String("#@"), QLatin1String("\r\n"));
}

// Texts that are the same in every language: units, literal names, words two languages share.
bool same_everywhere(const QString &text)
{
    static const char *const kSame[] = {"OK", "Status: %1", "Version %1", "Information", "%1 MiB/s"};
    for (const char *t : kSame)
        if (text == QString::fromUtf8(t))
            return true;
    return false;
}

// English phrases a translation keeps on purpose: what shim, MokManager and the boot menu show on
// the screen, in English, whatever the language of the window.
bool kept_literal(const QString &phrase)
{
    static const char *const kLiteral[] = {"Verification failed", "Security Violation", "Enroll key from disk",
                                           "ENROLL_THIS_KEY_IN_MOKMANAGER.cer", "Secure Boot", "Secure Boot Support",
                                           "with persistence",
                                           "Tarnwick"};
    for (const char *t : kLiteral)
        if (phrase == QString::fromUtf8(t))
            return true;
    return false;
}

// Names every string of a language that is missing, the same as the English one, or holds a phrase
// of two or more English words of the English text; returns how many.
int report_untranslated(const QJsonObject &english, const QJsonObject &lang)
{
    QByteArray name = lang.value(QLatin1String("name")).toString().toUtf8();
    int found = 0;
    for (auto it = english.begin(); it != english.end(); ++it) {
        const QString key = it.key();
        if (key == QLatin1String("name") || key == QLatin1String("native_name") || key == QLatin1String("qt_locale"))
            continue;
        const QString en = it.value().toString();
        if (!lang.contains(key)) {
            printf("%s: %s is missing\n", name.constData(), key.toUtf8().constData());
            found++;
            continue;
        }
        const QString text = lang.value(key).toString();
        if (text == en && !same_everywhere(en)) {
            printf("%s: %s is not translated: \"%s\"\n", name.constData(), key.toUtf8().constData(),
                   en.toUtf8().constData());
            found++;
            continue;
        }
        // The English text cut into phrases at line breaks, list numbers and punctuation.
        QString cut = en;
        cut.replace(QLatin1String("#@"), QLatin1String("\n"));
        for (QString phrase : cut.split(QRegularExpression(QString::fromUtf8("[\\n.,:;()\"?!]|\\b\\d+\\.")),
                                        Qt::SkipEmptyParts)) {
            phrase = phrase.trimmed();
            if (phrase.count(QLatin1Char(' ')) < 1 || phrase.contains(QLatin1Char('%')) || kept_literal(phrase))
                continue;
            if (text.contains(phrase)) {
                printf("%s: %s keeps the English \"%s\"\n", name.constData(), key.toUtf8().constData(),
                       phrase.toUtf8().constData());
                found++;
            }
        }
    }
    return found;
}

// Installs onto the loop device from the window: saves both confirmations, the window while it
// writes the EFI partition, and the result box; waits for the job's end.
bool shoot_real_install(Tarnwick2DiskWindow &window, const ShotDisk &disk, const QString &prefix)
{
    window.FillDeviceList(QString::fromStdString(disk.name()));
    QProgressBar *bar = window.findChild<QProgressBar *>(QString::fromUtf8("progressBar"));
    bool saved = false;
    bool with_left = false;
    // The shot shows the step, the percentage, the rate and the time left: the first moment past
    // two thirds that has them all, else the last one before the end.
    QRegularExpression clock(QString::fromUtf8("\\d:\\d\\d"));
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (with_left || QApplication::activeModalWidget() || bar->value() >= 100 || !bar->isVisible())
            return;
        bool has_left = bar->format().contains(clock) && bar->format().contains(QLatin1String("/s"));
        if (bar->value() >= 66 || has_left) {
            window.grab().save(prefix + QString::fromUtf8("installing.png"));
            saved = true;
            with_left = has_left && bar->value() >= 50;
        }
    });
    watch.start(10);
    QElapsedTimer t;
    t.start();
    shoot_boxes(prefix, {QString::fromUtf8("confirm"), QString::fromUtf8("confirm2"),
                         QString::fromUtf8("install-success")},
                [&] {
                    window.findChild<QPushButton *>(QString::fromUtf8("ButtonInstall"))->click();
                    // The result box comes when the job ends.
                    while (window.findChild<QPushButton *>(QString::fromUtf8("ButtonRefresh"))->isEnabled() == false &&
                           t.elapsed() < 120000 && !QApplication::activeModalWidget())
                        QApplication::processEvents(QEventLoop::AllEvents, 20);
                });
    if (saved && !with_left) {
        printf("%s: the progress shot shows no time left\n", prefix.toUtf8().constData());
        g_faults++;
    }
    return saved;
}

// Makes a persistence file from the window on the disk just installed, for a live ISO copied onto
// its data partition: saves the window while the file is written and the result box.
void shoot_persist(Tarnwick2DiskWindow &window, const ShotDisk &disk, const QJsonObject &lang, const QString &prefix)
{
    QString dir = QFileInfo(prefix).absolutePath();
    std::string d = dir.toStdString();
    std::string dev = "/dev/" + disk.name();
    // The data partition begins at 1 MiB; exFAT's boot region tells where it ends.
    std::string copied = command_output(
        "cd '" + d + "' && rm -rf persist-tree persist-mnt && mkdir -p persist-tree/live persist-mnt && echo x > "
        "persist-tree/live/x && xorriso -as mkisofs -quiet -R -J -o live.iso persist-tree 2>/dev/null && p=$(losetup -f "
        "--show -o 1048576 " + dev + ") && { mount.exfat-fuse $p persist-mnt >/dev/null 2>&1 && mkdir -p "
        "'persist-mnt/Live ISOs' && cp live.iso 'persist-mnt/Live ISOs/debian-live.iso'; umount persist-mnt; "
        "for i in $(seq 100); do pgrep -f -- ' persist-mnt$' >/dev/null || break; sleep 0.1; done; losetup -d $p; "
        "} && rm -rf persist-tree persist-mnt live.iso && echo ok");
    if (copied != "ok") {
        printf("%s: no live ISO on the data partition for the persistence shot (%s)\n", prefix.toUtf8().constData(),
               copied.c_str());
        return;
    }
    QProgressBar *bar = window.findChild<QProgressBar *>(QString::fromUtf8("progressBar"));
    QGroupBox *status = window.findChild<QGroupBox *>(QString::fromUtf8("groupBoxStatus"));
    QString writing = window_text(lang, "STR_PERSIST_STEP_WRITE");
    bool saved = false;
    bool done_writing = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (PersistDialog *pd = qobject_cast<PersistDialog *>(QApplication::activeModalWidget())) {
            pd->findChild<QLineEdit *>(QString::fromUtf8("lineEditIso"))->setText(QString::fromUtf8("/Live ISOs/debian-live.iso"));
            pd->findChild<QSpinBox *>(QString::fromUtf8("spinBoxSize"))->setValue(768);
            pd->findChild<QPushButton *>(QString::fromUtf8("pushButtonOK"))->click();
            return;
        }
        // the first moment past 30 % of the writing, else the last one seen
        if (done_writing || QApplication::activeModalWidget() || !status->title().contains(writing))
            return;
        window.grab().save(prefix + QString::fromUtf8("persisting.png"));
        saved = true;
        done_writing = bar->value() >= 30;
    });
    watch.start(10);
    QAction *persist = window.findChild<QAction *>(QString::fromUtf8("actionPersistence_File"));
    QPushButton *refresh = window.findChild<QPushButton *>(QString::fromUtf8("ButtonRefresh"));
    QElapsedTimer t;
    t.start();
    shoot_boxes(prefix, {QString::fromUtf8("persist-ready")}, [&] {
        persist->trigger();
        while (!refresh->isEnabled() && t.elapsed() < 120000 && !qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    });
    if (!saved) {
        printf("%s: no shot of the window while the persistence file was written\n", prefix.toUtf8().constData());
        g_faults++;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 3) {
        fprintf(stderr, "usage: window_shots PACKAGE_DIR OUT_DIR\n");
        return 2;
    }
    QString out = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    QDir().mkpath(out);
    if (chdir(argv[1]) != 0) {
        fprintf(stderr, "cannot enter %s\n", argv[1]);
        return 2;
    }
    app.setStyleSheet(QString::fromUtf8(reinterpret_cast<const char *>(style_sheet_hexData),
                                        static_cast<int>(style_sheet_hexData_size)));
    tarnwick_log_init((out + QString::fromUtf8("/shots-log.txt")).toLocal8Bit().constData());
    snprintf(g_ini_file, sizeof(g_ini_file), "%s/shots.ini", out.toLocal8Bit().constData());
    tarnwick_load_mbr_template("boot/boot.img");
    tarnwick_disk_list_alloc();
    ShotDisk disk((out + QString::fromUtf8("/shot-disk.img")).toStdString());

    QFile file(QString::fromUtf8("tool/languages.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "no tool/languages.json in %s\n", argv[1]);
        return 2;
    }
    QJsonArray langs = QJsonDocument::fromJson(file.readAll()).array();
    for (int i = 1; i < langs.size(); i++)
        g_faults += report_untranslated(langs[0].toObject(), langs[i].toObject());
    int n = 0;
    for (const QJsonValue &v : langs) {
        QString name = v.toObject().value(QLatin1String("name")).toString();
        QByteArray utf8 = name.toUtf8();
        snprintf(g_cur_language, sizeof(g_cur_language), "%s", utf8.constData());
        QString prefix = QString::asprintf("%s/%02d-", out.toLocal8Bit().constData(), n++);
        fill_table(disk);

        Tarnwick2DiskWindow window;
        window.show();
        window.resize(window.minimumSize());
        window.FillDeviceList(QString::fromUtf8("sdb"));
        QApplication::processEvents();
        window.grab().save(prefix + QString::fromUtf8("main.png"));
        report_clipped(&window, utf8);

        for (const char *m : {"menuOption", "menuLanguage"}) {
            QMenu *menu = window.findChild<QMenu *>(QString::fromUtf8(m));
            menu->popup(window.mapToGlobal(QPoint(0, 30)));
            QApplication::processEvents();
            menu->grab().save(prefix + QString::fromUtf8(m) + QString::fromUtf8(".png"));
            menu->hide();
        }

        QAction *cfg = window.findChild<QAction *>(QString::fromUtf8("actionPartition_Configuration"));
        shoot_modal(prefix + QString::fromUtf8("partcfg.png"), [cfg] { cfg->trigger(); });
        QAction *about = window.findChild<QAction *>(QString::fromUtf8("actionAbout"));
        shoot_modal(prefix + QString::fromUtf8("about.png"), [about] { about->trigger(); });
        QPushButton *install = window.findChild<QPushButton *>(QString::fromUtf8("ButtonInstall"));
        QPushButton *update = window.findChild<QPushButton *>(QString::fromUtf8("ButtonUpdate"));
        QAction *clear = window.findChild<QAction *>(QString::fromUtf8("actionClear_Tarnwick"));
        QAction *nondestr = window.findChild<QAction *>(QString::fromUtf8("actionInstall_Non_Destructive"));
        auto S = [](const char *s) { return QString::fromUtf8(s); };
        // Every box of the window: the confirmations (Yes to the first, so the second shows; the
        // disk sdb is not there, so a clear that goes through fails with the engine's reason).
        shoot_boxes(prefix, {S("clear-confirm"), S("clear-confirm2"), S("clear-failed")}, [clear] { clear->trigger(); });
        shoot_boxes(prefix, {S("update-confirm")}, [update] { update->click(); });
        g_disk_list[0].installed_sb_known = 0;
        shoot_boxes(prefix, {S("update-sb-unknown")}, [update] { update->click(); });
        g_disk_list[0].installed_sb_known = 1;
        shoot_boxes(prefix, {S("nondestructive-confirm")}, [nondestr] { nondestr->trigger(); });
        g_current_progress = 30;
        shoot_boxes(prefix, {S("busy")}, [install] { install->click(); });
        g_current_progress = TARN_PROGRESS_IDLE;
        {
            // The persistence file dialog with an ISO's path typed in, in the window's language.
            QJsonObject lang = v.toObject();
            PersistDialog pd(&window, [&lang](const char *key) { return window_text(lang, key); });
            pd.findChild<QLineEdit *>(S("lineEditIso"))->setText(S("/Live ISOs/debian-live.iso"));
            pd.show();
            QApplication::processEvents();
            pd.grab().save(prefix + S("persist-dialog.png"));
            report_clipped(&pd, utf8);
            if (pd.windowTitle() != window_text(lang, "STR_PERSIST_TITLE") ||
                pd.findChild<QPushButton *>(S("pushButtonOK"))->text() != window_text(lang, "STR_PERSIST_CREATE")) {
                printf("%s: the persistence file dialog is not in the language (\"%s\")\n", utf8.constData(),
                       pd.windowTitle().toUtf8().constData());
                g_faults++;
            }
            // Its refusal of a path that is no ISO's.
            pd.findChild<QLineEdit *>(S("lineEditIso"))->setText(S("debian-live.img"));
            QPushButton *create = pd.findChild<QPushButton *>(S("pushButtonOK"));
            shoot_boxes(prefix, {S("persist-bad-path")}, [create] { create->click(); });
        }
        // A cluster size that does not suit the disk, and NTFS where mkntfs is missing.
        PartCfgDialog *dlg = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (PartCfgDialog *d = qobject_cast<PartCfgDialog *>(w))
                dlg = d;
        if (dlg) {
            dlg->cluster_sectors = 3; // what the dialog itself refuses too
            shoot_boxes(prefix, {S("cluster-invalid")}, [install] { install->click(); });
            dlg->cluster_sectors = 0;
            dlg->fs_type = 1;
            {
                tarn_test::HiddenHelper hidden("mkntfs");
                shoot_boxes(prefix, {S("ntfs-missing")}, [install] { install->click(); });
            }
            dlg->fs_type = 0;
            // The dialog with its check boxes ticked.
            dlg->reserve_enabled = true;
            dlg->reserve_value = 2;
            shoot_modal(prefix + S("partcfg-checked.png"), [cfg] { cfg->trigger(); });
            dlg->reserve_enabled = false;
        }
        // The window without a USB disk says why the list is empty.
        {
            int saved_num = g_disk_num;
            g_disk_num = 0;
            window.FillDeviceList(QString());
            QApplication::processEvents();
            window.grab().save(prefix + S("main-empty.png"));
            g_disk_num = saved_num;
            // A disk with Tarnwick but without secure boot switches the option off, and says so.
            g_disk_list[1].installed = 1;
            g_disk_list[1].installed_secure_boot = 0;
            g_disk_list[1].installed_sb_known = 1;
            window.FillDeviceList(QString::fromUtf8("sdc"));
            QApplication::processEvents();
            window.grab().save(prefix + S("main-secure-note.png"));
            g_disk_list[1].installed = 0;
            g_disk_list[1].installed_sb_known = 0;
            window.FillDeviceList(QString::fromUtf8("sdb"));
            QApplication::processEvents();
        }
        // Show All with the system disk alone: it is listed, marked, never chosen, and the note
        // says so; chosen by hand, the note goes.
        {
            tarnwick_disk saved_first = g_disk_list[0];
            int saved_num = g_disk_num;
            g_disk_num = 1;
            g_disk_list[0].system_disk = 1;
            g_disk_list[0].type = 1;
            QAction *all = window.findChild<QAction *>(QString::fromUtf8("actionShow_All_Devices"));
            all->setChecked(true);
            QApplication::processEvents();
            window.grab().save(prefix + S("main-system-only.png"));
            report_clipped(&window, utf8);
            QComboBox *combo = window.findChild<QComboBox *>(QString::fromUtf8("comboBoxDevice"));
            QLabel *note = window.findChild<QLabel *>(QString::fromUtf8("labelStatusDetail"));
            if (!combo->itemText(0).endsWith(window_text(v.toObject(), "STR_SYSTEM_DISK_MARK"))) {
                printf("%s: the system disk is marked \"%s\"\n", utf8.constData(), combo->itemText(0).toUtf8().constData());
                g_faults++;
            }
            combo->setCurrentIndex(0);
            QApplication::processEvents();
            window.grab().save(prefix + S("main-system-chosen.png"));
            if (note->isVisible()) {
                printf("%s: \"%s\" stays while a disk is chosen\n", utf8.constData(), note->text().toUtf8().constData());
                g_faults++;
            }
            all->setChecked(false);
            g_disk_num = saved_num;
            g_disk_list[0] = saved_first;
            // A disk smaller than Tarnwick needs, nothing preserved.
            add_disk("sdd", "Tiny Stick (USB)", 40ULL << 20, 0, 0);
            window.FillDeviceList(QString::fromUtf8("sdd"));
            shoot_boxes(prefix, {S("disk-too-small")}, [install] { install->click(); });
            g_disk_num--;
            window.FillDeviceList(QString::fromUtf8("sdb"));
            QApplication::processEvents();
        }
        // An image file on a loop device, as Show All lists it.
        if (!disk.name().empty()) {
            int i = g_disk_num - 1;
            g_disk_list[i].type = 19;
            QAction *all = window.findChild<QAction *>(QString::fromUtf8("actionShow_All_Devices"));
            all->setChecked(true);
            window.FillDeviceList(QString::fromStdString(disk.name()));
            QApplication::processEvents();
            window.grab().save(prefix + S("main-image-file.png"));
            report_clipped(&window, utf8);
            QComboBox *combo = window.findChild<QComboBox *>(QString::fromUtf8("comboBoxDevice"));
            if (!combo->currentText().endsWith(window_text(v.toObject(), "STR_IMAGE_FILE")) ||
                combo->currentText().contains(QString::fromUtf8("loopback"))) {
                printf("%s: the image file is listed as \"%s\"\n", utf8.constData(),
                       combo->currentText().toUtf8().constData());
                g_faults++;
            }
            all->setChecked(false);
            g_disk_list[i].type = TARN_DEV_TYPE_USB;
            window.FillDeviceList(QString::fromUtf8("sdb"));
            QApplication::processEvents();
        }
        // A switch to the next language redraws the note under the status in that language.
        {
            g_disk_list[1].installed = 1;
            g_disk_list[1].installed_secure_boot = 0;
            g_disk_list[1].installed_sb_known = 1;
            window.FillDeviceList(QString::fromUtf8("sdb"));
            window.FillDeviceList(QString::fromUtf8("sdc"));
            g_disk_list[1].installed = 0;
            g_disk_list[1].installed_sb_known = 0;
            QJsonObject next = langs[(n) % langs.size()].toObject();
            QString next_name = next.value(QLatin1String("name")).toString();
            for (QAction *a : window.findChild<QMenu *>(QString::fromUtf8("menuLanguage"))->actions())
                if (a->data().toString() == next_name || a->text() == next_name)
                    a->trigger();
            QApplication::processEvents();
            window.grab().save(prefix + S("language-switched.png"));
            QLabel *note = window.findChild<QLabel *>(QString::fromUtf8("labelStatusDetail"));
            QString want = window_text(next, "STR_SECURE_NOW_OFF").arg(QString::fromUtf8("sdc"));
            if (note->text() != want) {
                printf("%s: after the switch to %s the note reads \"%s\"\n", utf8.constData(),
                       next_name.toUtf8().constData(), note->text().toUtf8().constData());
                g_faults++;
            }
            for (QAction *a : window.findChild<QMenu *>(QString::fromUtf8("menuLanguage"))->actions())
                if (a->data().toString() == name || a->text() == name)
                    a->trigger();
            window.FillDeviceList(QString::fromUtf8("sdb"));
            QApplication::processEvents();
        }

        QString installing = prefix + QString::fromUtf8("installing.png");
        const char *how = "real install on /dev/";
        if (disk.name().empty() || !shoot_real_install(window, disk, prefix)) {
            // The state of a running install: buttons off, progress in the status title.
            how = "simulated install";
            for (const char *b : {"ButtonInstall", "ButtonUpdate", "ButtonRefresh"})
                window.findChild<QPushButton *>(QString::fromUtf8(b))->setEnabled(false);
            window.set_percent(48);
            QApplication::processEvents();
            window.grab().save(installing);
        } else {
            // The confirmations of update and non-destructive install for the disk just installed:
            // its real partitions.
            fill_table(disk);
            window.FillDeviceList(QString::fromStdString(disk.name()));
            QApplication::processEvents();
            shoot_boxes(prefix, {S("update-confirm-disk")}, [update] { update->click(); });
            shoot_boxes(prefix, {S("nondestructive-confirm-disk")}, [nondestr] { nondestr->trigger(); });
            shoot_persist(window, disk, v.toObject(), prefix);
        }
        // An install the engine refuses: sdb is in the table but not on the machine.
        fill_table(disk);
        window.FillDeviceList(QString::fromUtf8("sdb"));
        QApplication::processEvents();
        QElapsedTimer t;
        t.start();
        shoot_boxes(prefix, {S("failing-confirm"), S("failing-confirm2"), S("install-failed")}, [&] {
            install->click();
            while (!install->isEnabled() && t.elapsed() < 30000 && !QApplication::activeModalWidget())
                QApplication::processEvents(QEventLoop::AllEvents, 20);
        });
        printf("%s: %s*.png (%s%s)\n", utf8.constData(), prefix.toLocal8Bit().constData(), how,
               how[0] == 'r' ? disk.name().c_str() : "");
    }
    tarnwick_disk_list_free();
    if (g_faults > 0) {
        printf("%d texts do not fit or are not translated\n", g_faults);
        return 1;
    }
    return 0;
}
