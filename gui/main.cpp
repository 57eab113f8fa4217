// Tarnwick2Disk: start-up checks, log and engine set-up, the window, and shutdown.
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "boot_images.h"
#include "disk.h"
#include "dispatcher.h"
#include "embedded_files.h"
#include "log.h"
#include "main_window.h"
#include "probe.h"
#include "settings.h"
#include "startup.h"
#include "startup_options.h"

namespace {

void copy_path(char *dst, size_t size, const QString &path)
{
    snprintf(dst, size, "%s", path.toLocal8Bit().constData());
}

void log_banner(long long last_size)
{
    tarnwick_syslog(1, "===================================================\n");
    tarnwick_syslog(1, "===== Tarnwick2Disk %s powered by QT %s =====\n", tarnwick_get_local_version(), qVersion());
    tarnwick_syslog(1, "===================================================\n");
    tarnwick_syslog(1, "log file is <%s> lastsize:%lld\n", g_log_file, last_size);
    tarnwick_syslog(1, "ini file is <%s>\n", g_ini_file);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setStyleSheet(QString::fromUtf8(reinterpret_cast<const char *>(style_sheet_hexData),
                                        static_cast<int>(style_sheet_hexData_size)));
    Tarnwick2DiskWindow *window = new Tarnwick2DiskWindow();

    if (geteuid() != 0) {
        QMessageBox::critical(window, QString::fromUtf8("Error"),
                              QString::fromUtf8("Permission denied!\nPlease run with root privileges."),
                              QMessageBox::Ok);
        delete window;
        return 1;
    }

    char exe_dir[PATH_MAX];
    if (tarnwick_exe_dir(exe_dir, sizeof(exe_dir)) != 0)
        exe_dir[0] = '\0';
    if (tarnwick_enter_package_dir(exe_dir) != 0) {
        QMessageBox::critical(window, QString::fromUtf8("Error"),
                              QString::fromUtf8("Please run under the correct directory."), QMessageBox::Ok);
        delete window;
        return 1;
    }

    tarnwick_startup_options opts = tarnwick_parse_options(app.arguments());
    copy_path(g_ini_file, sizeof(g_ini_file), opts.ini_file);
    long long last_size = tarnwick_log_init(opts.log_file.toLocal8Bit().constData());
    log_banner(last_size);

    if (tarnwick_disk_list_alloc() != 0)
        tarnwick_syslog(1, "Failed to alloc disk list\n");
    else
        tarnwick_disk_enumerate_all();
    tarnwick_log_disk_dump();

    pthread_mutex_init(&g_api_mutex, nullptr);
    tarnwick_load_cfg();
    tarnwick_load_mbr_template("boot/boot.img");

    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen)
        window->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(),
                                                screen->availableGeometry()));
    QPixmap icon;
    icon.loadFromData(window_icon_hexData, window_icon_hexData_size, "PNG");
    window->setWindowIcon(QIcon(icon));
    window->show();
    int rc = app.exec();

    tarnwick_disk_list_free();
    pthread_mutex_destroy(&g_api_mutex);
    if (g_efi_part_raw_img) {
        free(g_efi_part_raw_img);
        g_efi_part_raw_img = nullptr;
    }
    tarnwick_syslog(1, "######## Tarnwick2Disk QT %s exit ########\n", tarnwick_get_local_version());
    tarnwick_log_exit();
    delete window;
    return rc;
}
