// Option > Persistence File: a persistence file for a live ISO of the chosen disk, made by the
// engine's worker thread (the disk is written only there) and followed by the window's worker
// thread as an install is, so the window shows its progress and stays responsive.
#include <cstdio>

#include "frontend.h"
#include "main_window.h"
#include "persist_dialog.h"
#include "worker_thread.h"

void Tarnwick2DiskWindow::on_actionPersistence_File_triggered()
{
    if (job_running())
        return;
    int index = chosen_disk_index();
    if (index < 0)
        return;
    if (refused_system_disk(g_disk_list[index]))
        return;
    if (!g_disk_list[index].installed) {
        show_text_box(QMessageBox::Critical, "STR_ERROR",
                      text_of_key("STR_PERSIST_NO_TARNWICK").arg(QString::fromUtf8(g_disk_list[index].disk_name)));
        return;
    }
    PersistDialog dialog(this, [this](const char *key) { return text_of_key(key); });
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The dialog is modal: the list has not been rebuilt meanwhile, but the job is started only
    // while nothing else runs.
    if (job_running() || index >= g_disk_num)
        return;
    QByteArray iso = dialog.iso_path.toUtf8();
    snprintf(worker->persist_iso, sizeof(worker->persist_iso), "%s", iso.constData());
    worker->persist_mib = dialog.size_mib;
    worker->run_type = 4;
    worker->disk_index = index;
    worker->secure_boot = 0; // no MokManager steps in its result
    start_job();
}

// The result of the persistence file's job (event 5).
void Tarnwick2DiskWindow::show_persist_result(int data)
{
    if (data == 0) {
        const char *why = nullptr;
        QString iso = QString::fromUtf8(worker->persist_iso);
        show_text_box(QMessageBox::Information, "STR_INFO",
                      text_of_key("STR_PERSIST_READY").arg(persist_path_for(iso, &why), iso));
    } else {
        show_text_box(QMessageBox::Critical, "STR_ERROR",
                      failure_text("STR_PERSIST_FAILED", QString::fromUtf8(worker->fail_reason)));
    }
}
