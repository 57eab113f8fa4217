// Fuzz target: the package's language table (tool/languages.json) as the installer window reads
// it. Each input becomes the table of a scratch package directory; a window is built and shown
// (which reads the table and fills the Language menu), every language of the menu is chosen, and
// the texts are looked up. Built with clang by fuzz/run_gui_fuzz.sh.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "disk.h"
#include "log.h"
#include "main_window.h"
#include "settings.h"
#include "status.h"

namespace {

QApplication *g_app = nullptr;

bool prepare_package_dir()
{
    char tmpl[] = "/tmp/tarn-langfuzz-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir || chdir(dir) != 0)
        return false;
    if (system("mkdir -p boot tool tarnwick && head -c 512 /dev/zero > boot/boot.img && "
               "echo 1.0.0 > tarnwick/version") != 0)
        return false;
    tarnwick_log_init("/dev/null");
    snprintf(g_ini_file, sizeof(g_ini_file), "%s/Tarnwick2Disk.ini", dir);
    return tarnwick_disk_list_alloc() == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!prepare_package_dir())
        abort();
    g_app = new QApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen("tool/languages.json", "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    g_cur_language[0] = '\0';
    g_disk_num = 0;
    g_current_progress = TARN_PROGRESS_IDLE;

    Tarnwick2DiskWindow *window = new Tarnwick2DiskWindow();
    window->show();
    g_app->processEvents();
    if (QMenu *menu = window->findChild<QMenu *>(QStringLiteral("menuLanguage")))
        for (QAction *a : menu->actions())
            a->trigger();
    QString text;
    window->lang_string(QStringLiteral("STR_INSTALL_TIP"), text);
    window->set_percent(50);
    delete window;
    g_app->processEvents();
    return 0;
}
