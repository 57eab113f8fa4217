// Progress and results of the worker's jobs, delivered queued on the window's thread.
#include "disk.h"
#include "main_window.h"
#include "status.h"
#include "worker_thread.h"

void Tarnwick2DiskWindow::thread_event(int msg, int data)
{
    const char *ok_key;
    const char *fail_key;
    switch (msg) {
    case 1:
        set_percent(data);
        return;
    case 2:
    case 4:
        ok_key = "STR_INSTALL_SUCCESS";
        fail_key = "STR_INSTALL_FAILED";
        break;
    case 3:
        ok_key = "STR_UPDATE_SUCCESS";
        fail_key = "STR_UPDATE_FAILED";
        break;
    default:
        return;
    }

    // The disk list is rebuilt here, on the thread that reads it, and only while the engine is
    // idle: a running engine job keeps a pointer to its disk's record.
    if (g_current_progress.load() == TARN_PROGRESS_IDLE) {
        g_disk_num = 0;
        tarnwick_disk_enumerate_all();
    }
    if (data == 0)
        show_box(QMessageBox::Information, "STR_INFO", ok_key);
    else
        show_box(QMessageBox::Critical, "STR_ERROR", fail_key);

    set_percent(0);
    ui->ButtonRefresh->setEnabled(true);
    ui->ButtonInstall->setEnabled(true);
    ui->ButtonUpdate->setEnabled(true);
    int index = worker->disk_index;
    FillDeviceList(index >= 0 && index < g_disk_num ? QString::fromUtf8(g_disk_list[index].disk_name) : QString());
}
