// Option > Persistence File: a persistence file for a live ISO of the chosen disk, made by the
// engine within its request (the disk is written only there), as the clear does.
#include <QApplication>
#include <cstdio>

#include "frontend.h"
#include "main_window.h"
#include "persist_dialog.h"

void Tarnwick2DiskWindow::on_actionPersistence_File_triggered()
{
    if (job_running())
        return;
    int index = chosen_disk_index();
    if (index < 0)
        return;
    if (refused_system_disk(g_disk_list[index]))
        return;
    char name[64];
    snprintf(name, sizeof(name), "%s", g_disk_list[index].disk_name);
    if (!g_disk_list[index].installed) {
        show_text_box(QMessageBox::Critical, "STR_ERROR",
                      QString::fromUtf8("%1 holds no Tarnwick layout; a persistence file goes onto the data partition of "
                                        "a Tarnwick disk.")
                          .arg(QString::fromUtf8(name)));
        return;
    }
    PersistDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QByteArray iso = dialog.iso_path.toUtf8();
    char request[1536];
    snprintf(request, sizeof(request), "{\"method\":\"persist\",\"disk\":\"%s\",\"iso\":\"%s\",\"size_mib\":%d}", name,
             iso.constData(), dialog.size_mib);
    char reply[256];
    reply[0] = '\0';
    QApplication::setOverrideCursor(Qt::WaitCursor);
    tarnwick_func_handler(request, reply);
    QApplication::restoreOverrideCursor();
    tarnwick_syslog(1, "func handler persist <%s>\n", reply);
    bool ok = strstr(reply, "success") != nullptr;
    if (g_current_progress.load() == TARN_PROGRESS_IDLE)
        tarnwick_disk_table_refresh();
    char why[512];
    tarnwick_reason_get(why, sizeof(why));
    QString file;
    QString ignored;
    file = persist_path_for(dialog.iso_path, &ignored);
    if (ok)
        show_text_box(QMessageBox::Information, "STR_INFO",
                      QString::fromUtf8("%1 is ready: the boot menu shows %2 with \"live, with persistence\".")
                          .arg(file, dialog.iso_path));
    else
        show_text_box(QMessageBox::Critical, "STR_ERROR",
                      QString::fromUtf8("The persistence file could not be made: %1").arg(QString::fromUtf8(why)));
    FillDeviceList(QString::fromUtf8(name));
}
