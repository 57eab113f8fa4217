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
#include <cstring>
#include <unistd.h>

#include "embedded_files.h"
#include "frontend.h"
#include "main_window.h"
#include "startup_options.h"

namespace {

void print_help(void)
{
    printf("Usage: Tarnwick2Disk [-l LOG_FILE] [-i SETTINGS_FILE] [--device PATH]... [Qt options]\n"
           "       Tarnwick2Disk --help | --version\n"
           "\n"
           "The installer window of Tarnwick: installs, updates or clears the Tarnwick boot layout\n"
           "on a USB disk. It runs as root; the desktop entry starts it through pkexec.\n"
           "\n"
           "  -l FILE      write the log to FILE (a relative path is taken from the working directory)\n"
           "  -i FILE      keep the settings in FILE (a relative path is taken from the working directory)\n"
           "  --device PATH  list the block device PATH (a loop device over an image file, say) and\n"
           "               choose it; Option > Show All Devices lists loop devices over a file too\n"
           "  --help       show this help and exit\n"
           "  --version    show the version and exit\n"
           "\n");
    tarnwick_print_files_help(stdout);
    printf("\nExit status: 0 when the window was closed; 1 when not run as root or without a usable\n"
           "package directory.\n");
}

// --help and --version are answered before Qt starts, without root rights or a display. An
// argument after -l or -i is a path, whatever it looks like.
int early_option(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if ((strcmp(argv[i], "-l") == 0 || strcmp(argv[i], "-i") == 0 || strcmp(argv[i], "--device") == 0) &&
            i + 1 < argc) {
            i++;
            continue;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("Tarnwick2Disk %s\n", TARNWICK_VERSION);
            return 0;
        }
    }
    return -1;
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
    int early = early_option(argc, argv);
    if (early >= 0)
        return fflush(stdout) == 0 ? early : 1;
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

    // -l and -i name files from where the user started the program, not from the package directory.
    tarnwick_startup_options opts = tarnwick_parse_options(app.arguments());
    QByteArray log_opt = opts.log_file.toLocal8Bit();
    QByteArray ini_opt = opts.ini_file.toLocal8Bit();
    static char log_abs[PATH_MAX];
    static char ini_abs[PATH_MAX];
    if ((opts.log_set && tarnwick_path_from_cwd(log_opt.constData(), log_abs, sizeof(log_abs)) != 0) ||
        (opts.ini_set && tarnwick_path_from_cwd(ini_opt.constData(), ini_abs, sizeof(ini_abs)) != 0)) {
        QMessageBox::critical(window, QString::fromUtf8("Error"), QString::fromUtf8("The path of -l or -i is too long."),
                              QMessageBox::Ok);
        delete window;
        return 1;
    }

    char exe_dir[PATH_MAX];
    if (tarnwick_exe_dir(exe_dir, sizeof(exe_dir)) != 0)
        exe_dir[0] = '\0';
    tarnwick_package_place place;
    char why[4200];
    int found = tarnwick_enter_package_dir(exe_dir, &place, why, sizeof(why));
    if (found != TARN_PACKAGE_OK) {
        QString text = found == TARN_PACKAGE_UNTRUSTED
                           ? QString::fromUtf8("The package directory is not safe to run from as root:\n") +
                                 QString::fromLocal8Bit(why)
                           : QString::fromUtf8("Please run under the correct directory.");
        QMessageBox::critical(window, QString::fromUtf8("Error"), text, QMessageBox::Ok);
        delete window;
        return 1;
    }

    long long last_size = tarnwick_state_init(&place, exe_dir, opts.log_set ? log_abs : nullptr,
                                              opts.ini_set ? ini_abs : nullptr);
    char state_why[4300];
    if (tarnwick_state_check(state_why, sizeof(state_why)) != 0) {
        fprintf(stderr, "Tarnwick2Disk: %s; nothing was done\n", state_why);
        QMessageBox::critical(window, QString::fromUtf8("Error"),
                              QString::fromLocal8Bit(state_why) + QString::fromUtf8("; nothing was done."),
                              QMessageBox::Ok);
        delete window;
        return 1;
    }
    log_banner(last_size);

    if (tarnwick_disk_list_alloc() != 0)
        tarnwick_syslog(1, "Failed to alloc disk list\n");
    else
        tarnwick_disk_enumerate_all();
    // Disks named with --device stay in the table through every rebuild, and the first is chosen.
    QString first_device;
    for (const QString &path : opts.devices) {
        char name[32];
        char device_why[4300];
        QByteArray p = path.toLocal8Bit();
        if (tarnwick_disk_name_of_path(p.constData(), name, device_why, sizeof(device_why)) != 0 ||
            tarnwick_disk_table_keep(name) != 0 || tarnwick_disk_table_add(name) < 0) {
            tarnwick_syslog(1, "--device %s refused: %s\n", p.constData(), device_why);
            fprintf(stderr, "Tarnwick2Disk: %s\n", device_why);
            QMessageBox::critical(window, QString::fromUtf8("Error"), QString::fromLocal8Bit(device_why),
                                  QMessageBox::Ok);
            tarnwick_disk_list_free();
            delete window;
            return 1;
        }
        if (first_device.isEmpty())
            first_device = QString::fromUtf8(name);
    }
    window->set_first_disk(first_device);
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
    tarnwick_boot_images_release();
    tarnwick_syslog(1, "######## Tarnwick2Disk QT %s exit ########\n", tarnwick_get_local_version());
    tarnwick_log_exit();
    delete window;
    return rc;
}
