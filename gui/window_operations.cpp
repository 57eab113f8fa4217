// The five operations on the chosen disk: install, update, refresh, clear, non-destructive install.
#include <cstdio>
#include <cstring>

#include "frontend.h"
#include "main_window.h"
#include "part_cfg_dialog.h"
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

// Both confirmations name the disk and tell what is on it; No is the default of each.
bool Tarnwick2DiskWindow::confirm_twice(const char *first_key, const char *second_key, const tarnwick_disk &d)
{
    QString desc = disk_description(d);
    if (show_text_box(QMessageBox::Warning, "STR_WARNING", text_of_key(first_key).arg(desc),
                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return false;
    return show_text_box(QMessageBox::Warning, "STR_WARNING", text_of_key(second_key).arg(desc),
                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// The job fields are filled by the caller; the buttons stay off until the result has been shown.
void Tarnwick2DiskWindow::start_job()
{
    set_job_controls(true);
    tarnwick_meter_begin(&job_meter, g_disk_list[worker->disk_index].disk_name);
    // The last job's thread clears its busy flag just before it returns; start() does nothing
    // while it still runs, so let it finish returning first.
    worker->wait();
    worker->busy = true;
    // From now on the status names the job's step, never the idle text.
    set_percent(0);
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
        // The engine decides; the box says it in the window's language, in MiB of the disk.
        QString need = QString::number(TARN_MIN_DISK_BEYOND_RESERVE / kMiB);
        QString disk_mib = QString::number(d.size_in_byte / kMiB);
        QString text;
        if (reserve_mb == 0) {
            text = text_of_key("STR_DISK_TOO_SMALL").arg(disk_mib, need);
        } else {
            uint64_t left = d.size_in_byte > reserve_mb * kMiB ? d.size_in_byte - reserve_mb * kMiB : 0;
            text = text_of_key("STR_SPACE_VAL_INVALID") + QString::fromUtf8("\n\n") +
                   text_of_key("STR_SPACE_TOO_BIG")
                       .arg(QString::number(reserve_mb), QString::number(left / kMiB), disk_mib, need);
        }
        show_text_box(QMessageBox::Critical, "STR_ERROR", text);
        tarnwick_syslog(1, "reserved space too big: %s\n", why);
        return;
    }
    // The data partition's file system and cluster size, as the engine will check them, before
    // anything is asked or written.
    uint32_t fs_type = static_cast<uint32_t>(part_cfg_dlg->fs_type);
    uint32_t cluster = static_cast<uint32_t>(part_cfg_dlg->cluster_sectors);
    if (fs_type == TARN_FS_NTFS && !tarnwick_have_mkntfs()) {
        show_box(QMessageBox::Critical, "STR_ERROR", "STR_NTFS_NEEDS_MKNTFS");
        return;
    }
    // A chosen cluster size must suit the partition; the room itself is the engine's rule, and a
    // disk too small for any layout is left to it.
    bool room = d.size_in_byte >= reserve_mb * kMiB + 64 * kMiB;
    uint64_t part1 = room ? tarnwick_layout_part1_bytes(d.size_in_byte, reserve_mb * kMiB,
                                                        part_cfg_dlg->align_4kb ? 8 : 1, g_cur_part_style)
                          : 0;
    if (cluster != 0 && room && tarnwick_data_fs_check(fs_type, cluster, part1) != 0) {
        show_text_box(QMessageBox::Critical, "STR_ERROR", part_cfg_dlg->msg_cluster_invalid);
        return;
    }
    if (!confirm_twice("STR_INSTALL_TIP", "STR_INSTALL_TIP2", d))
        return;

    worker->disk_index = index;
    worker->run_type = 1;
    worker->reserve_space = reserve_mb * kMiB;
    worker->secure_boot = ui->actionSecure_Boot_Support->isChecked() ? 1 : 0;
    worker->align_4kb = part_cfg_dlg->align_4kb ? 1 : 0;
    worker->fs_type = part_cfg_dlg->fs_type;
    worker->cluster_sectors = part_cfg_dlg->cluster_sectors;
    job_fs_type = part_cfg_dlg->fs_type;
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
    if (show_text_box(QMessageBox::Information, "STR_INFO",
                      text_of_key("STR_UPDATE_TIP").arg(disk_description(g_disk_list[index])),
                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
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
    tarnwick_disk_table_refresh();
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
    if (!confirm_twice("STR_CLEAR_TIP", "STR_CLEAR_TIP2", g_disk_list[index]))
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
        tarnwick_disk_table_refresh();
    }
    char why[512];
    tarnwick_reason_get(why, sizeof(why));
    if (ok)
        show_box(QMessageBox::Information, "STR_INFO", "STR_CLEAR_SUCCESS");
    else
        show_text_box(QMessageBox::Critical, "STR_ERROR", failure_text("STR_CLEAR_FAILED", QString::fromUtf8(why)));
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
    // The worker script refuses a mounted disk rather than unmounting it.
    if (show_text_box(QMessageBox::Warning, "STR_WARNING",
                      text_of_key("STR_PART_RESIZE_TIP")
                          .arg(disk_description(g_disk_list[index], "STR_DISK_MOUNTED_KEPT")),
                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    worker->run_type = 3;
    worker->disk_index = index;
    // The script leaves the secure-boot chain out when the option is off.
    worker->secure_boot = ui->actionSecure_Boot_Support->isChecked() ? 1 : 0;
    start_job();
}
