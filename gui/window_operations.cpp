// The five operations on the chosen disk: install, update, refresh, clear, non-destructive install.
#include <cstdio>
#include <cstring>

#include "disk.h"
#include "layout.h"
#include "dispatcher.h"
#include "log.h"
#include "main_window.h"
#include "part_cfg_dialog.h"
#include "settings.h"
#include "status.h"
#include "worker_thread.h"

namespace {

const uint64_t kMbrLimitBytes = 2199023255552ULL; // 2 TiB: the most an MBR entry can address
const uint64_t kMiB = 1048576;

} // namespace

bool Tarnwick2DiskWindow::job_running()
{
    if (!worker->busy && g_current_progress.load() == TARN_PROGRESS_IDLE)
        return false;
    show_box(QMessageBox::Warning, "STR_WARNING", "STR_WAIT_PROCESS");
    return true;
}

bool Tarnwick2DiskWindow::refused_system_disk(const tarnwick_disk &d)
{
    if (!d.system_disk)
        return false;
    tarnwick_syslog(1, "%s is the system disk (it %s); it is not touched\n", d.disk_path, d.system_reason);
    show_box(QMessageBox::Critical, "STR_ERROR", "STR_SYSTEM_DISK");
    return true;
}

int Tarnwick2DiskWindow::chosen_disk_index()
{
    int index = ui->comboBoxDevice->currentIndex() < 0 ? -1 : ui->comboBoxDevice->currentData().toInt();
    if (index < 0 || index >= g_disk_num) {
        tarnwick_syslog(1, "Invalid combobox current index %d\n", index);
        return -1;
    }
    return index;
}

bool Tarnwick2DiskWindow::confirm_twice()
{
    if (show_box(QMessageBox::Warning, "STR_WARNING", "STR_INSTALL_TIP", QMessageBox::Yes | QMessageBox::No,
                 QMessageBox::No) != QMessageBox::Yes)
        return false;
    return show_box(QMessageBox::Warning, "STR_WARNING", "STR_INSTALL_TIP2", QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) == QMessageBox::Yes;
}

// The job fields are filled by the caller; the buttons stay off until the result has been shown.
void Tarnwick2DiskWindow::start_job()
{
    ui->ButtonRefresh->setEnabled(false);
    ui->ButtonInstall->setEnabled(false);
    ui->ButtonUpdate->setEnabled(false);
    // The last job's thread clears its busy flag just before it returns; start() does nothing
    // while it still runs, so let it finish returning first.
    worker->wait();
    worker->busy = true;
    worker->start();
}

void Tarnwick2DiskWindow::on_ButtonInstall_clicked()
{
    if (job_running())
        return;
    int index = chosen_disk_index();
    if (index < 0)
        return;
    const tarnwick_disk &d = g_disk_list[index];
    if (refused_system_disk(d))
        return;
    if (d.is4kn) {
        show_box(QMessageBox::Critical, "STR_ERROR", "STR_4KN_UNSUPPORTED");
        return;
    }
    if (g_cur_part_style == 0 && d.size_in_byte > kMbrLimitBytes) {
        show_box(QMessageBox::Critical, "STR_ERROR", "STR_DISK_2TB_MBR_ERROR");
        return;
    }

    uint64_t reserve_mb = 0;
    if (part_cfg_dlg->reserve_enabled) {
        // The dialog takes at most 14 digits, so the amount in MiB cannot wrap around.
        uint64_t value = static_cast<uint64_t>(part_cfg_dlg->reserve_value);
        reserve_mb = part_cfg_dlg->reserve_unit == 1 ? value * 1024 : value;
    }
    // The engine's own rule, with its numbers in the box.
    char why[192];
    if (tarnwick_space_check(d.size_in_byte, reserve_mb * kMiB, why, sizeof(why)) != 0) {
        QString title, text;
        lang_string(QString::fromUtf8("STR_ERROR"), title);
        lang_string(QString::fromUtf8("STR_SPACE_VAL_INVALID"), text);
        QMessageBox box(QMessageBox::Critical, title, text + QString::fromUtf8("\n\n") + QString::fromUtf8(why),
                        QMessageBox::Ok, this);
        box.exec();
        tarnwick_syslog(1, "reserved space too big: %s\n", why);
        return;
    }
    if (!confirm_twice())
        return;

    worker->disk_index = index;
    worker->run_type = 1;
    worker->reserve_space = reserve_mb * kMiB;
    worker->secure_boot = ui->actionSecure_Boot_Support->isChecked() ? 1 : 0;
    worker->align_4kb = part_cfg_dlg->align_4kb ? 1 : 0;
    worker->fs_type = part_cfg_dlg->fs_type;
    worker->cluster_sectors = part_cfg_dlg->cluster_sectors;
    start_job();
}

void Tarnwick2DiskWindow::on_ButtonUpdate_clicked()
{
    if (job_running())
        return;
    int index = chosen_disk_index();
    if (index < 0)
        return;
    if (refused_system_disk(g_disk_list[index]))
        return;
    if (!g_disk_list[index].installed) {
        tarnwick_syslog(1, "invalid tarnwick version");
        return;
    }
    // A disk whose EFI partition no longer tells its secure-boot chain gets the option's state only
    // when the user says so.
    if (!g_disk_list[index].installed_sb_known &&
        show_box(QMessageBox::Warning, "STR_WARNING", "STR_SECURE_BOOT_UNKNOWN", QMessageBox::Yes | QMessageBox::No,
                 QMessageBox::No) != QMessageBox::Yes)
        return;
    if (show_box(QMessageBox::Information, "STR_INFO", "STR_UPDATE_TIP", QMessageBox::Yes | QMessageBox::No,
                 QMessageBox::No) != QMessageBox::Yes)
        return;
    worker->run_type = 2;
    worker->disk_index = index;
    worker->secure_boot = ui->actionSecure_Boot_Support->isChecked() ? 1 : 0;
    start_job();
}

void Tarnwick2DiskWindow::on_ButtonRefresh_clicked()
{
    if (job_running())
        return;
    g_disk_num = 0;
    tarnwick_disk_enumerate_all();
    FillDeviceList(QString());
}

void Tarnwick2DiskWindow::on_actionClear_Tarnwick_triggered()
{
    if (job_running())
        return;
    int index = chosen_disk_index();
    if (index < 0)
        return;
    if (refused_system_disk(g_disk_list[index]))
        return;
    if (!confirm_twice())
        return;

    char name[64];
    snprintf(name, sizeof(name), "%s", g_disk_list[index].disk_name);
    char request[256];
    snprintf(request, sizeof(request), "{\"method\":\"clean\",\"disk\":\"%s\"}", name);
    char reply[256];
    reply[0] = '\0';
    tarnwick_func_handler(request, reply);
    tarnwick_syslog(1, "func handler clean <%s>\n", reply);

    bool ok = strstr(reply, "success") != nullptr;
    if (ok && g_current_progress.load() == TARN_PROGRESS_IDLE) {
        g_disk_num = 0;
        tarnwick_disk_enumerate_all();
    }
    if (ok)
        show_box(QMessageBox::Information, "STR_INFO", "STR_CLEAR_SUCCESS");
    else
        show_box(QMessageBox::Critical, "STR_ERROR", "STR_CLEAR_FAILED");
    FillDeviceList(QString::fromUtf8(name));
}

void Tarnwick2DiskWindow::on_actionInstall_Non_Destructive_triggered()
{
    if (job_running())
        return;
    int index = chosen_disk_index();
    if (index < 0)
        return;
    if (refused_system_disk(g_disk_list[index]))
        return;
    if (show_box(QMessageBox::Warning, "STR_WARNING", "STR_PART_RESIZE_TIP", QMessageBox::Yes | QMessageBox::No,
                 QMessageBox::No) != QMessageBox::Yes)
        return;
    worker->run_type = 3;
    worker->disk_index = index;
    start_job();
}
