// Renders the installer window to PNG files in every language of a package directory: the main
// window at its minimum size, its Option and Language menus, the partition configuration dialog,
// the About box, the first install confirmation and the window in the middle of an install. Run under Xvfb by
// scripts/window-shots.sh. Usage: window_shots PACKAGE_DIR OUT_DIR
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "disk.h"
#include "embedded_files.h"
#include "log.h"
#include "main_window.h"
#include "settings.h"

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
    snprintf(d.installed_ver, sizeof(d.installed_ver), "1.0.2");
}

// Saves the widget that becomes the active modal one after trigger(), then closes it.
void shoot_modal(const QString &path, const std::function<void()> &trigger)
{
    QTimer::singleShot(300, [path] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        w->grab().save(path);
        if (QMessageBox *box = qobject_cast<QMessageBox *>(w))
            box->done(QMessageBox::No);
        else if (QDialog *d = qobject_cast<QDialog *>(w))
            d->reject();
    });
    trigger();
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
    tarnwick_disk_list_alloc();
    add_disk("sdb", "SanDisk Ultra (USB)", 32017047552ULL, 1, 1);
    add_disk("sdc", "Kingston DataTraveler (USB)", 64023257088ULL, 0, 0);

    QFile file(QString::fromUtf8("tool/languages.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "no tool/languages.json in %s\n", argv[1]);
        return 2;
    }
    QJsonArray langs = QJsonDocument::fromJson(file.readAll()).array();
    int n = 0;
    for (const QJsonValue &v : langs) {
        QString name = v.toObject().value(QLatin1String("name")).toString();
        QByteArray utf8 = name.toUtf8();
        snprintf(g_cur_language, sizeof(g_cur_language), "%s", utf8.constData());
        QString prefix = QString::asprintf("%s/%02d-", out.toLocal8Bit().constData(), n++);

        Tarnwick2DiskWindow window;
        window.show();
        window.resize(window.minimumSize());
        QApplication::processEvents();
        window.grab().save(prefix + QString::fromUtf8("main.png"));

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
        shoot_modal(prefix + QString::fromUtf8("confirm.png"), [install] { install->click(); });

        // The window as it looks while an install runs: buttons off, progress in the status title.
        for (const char *b : {"ButtonInstall", "ButtonUpdate", "ButtonRefresh"})
            window.findChild<QPushButton *>(QString::fromUtf8(b))->setEnabled(false);
        window.set_percent(48);
        QApplication::processEvents();
        window.grab().save(prefix + QString::fromUtf8("installing.png"));
        printf("%s: %s*.png\n", utf8.constData(), prefix.toLocal8Bit().constData());
    }
    tarnwick_disk_list_free();
    return 0;
}
