// The device combo box and the pane of the chosen disk.
#include <cstring>

#include "frontend.h"
#include "main_window.h"

namespace {

// USB disks, and the disks named with --device; every disk with Show All Devices.
bool listed(const tarnwick_disk &d)
{
    return g_cur_show_all != 0 || d.type == TARN_DEV_TYPE_USB || tarnwick_disk_table_kept(d.disk_name);
}

// The disk to select among the listed ones: the named one, else the first installed one, else (all
// disks listed) the first USB disk or the first disk, else the first listed disk; -1 when none. A
// system disk is never selected by the window itself.
int pick_disk(const QString &curdisk)
{
    int first = -1;
    for (int i = 0; i < g_disk_num; i++) {
        if (!listed(g_disk_list[i]) || g_disk_list[i].system_disk)
            continue;
        if (first < 0)
            first = i;
        if (!curdisk.isEmpty() && curdisk == QString::fromUtf8(g_disk_list[i].disk_name))
            return i;
    }
    for (int i = 0; i < g_disk_num; i++)
        if (listed(g_disk_list[i]) && g_disk_list[i].installed && !g_disk_list[i].system_disk)
            return i;
    if (g_cur_show_all != 0)
        for (int i = 0; i < g_disk_num; i++)
            if (g_disk_list[i].type == TARN_DEV_TYPE_USB && !g_disk_list[i].system_disk)
                return i;
    return first;
}

} // namespace

QString Tarnwick2DiskWindow::mark_text(const char *key, const char *english)
{
    // A language table without the marks still marks the disks, in English.
    QString m = text_of_key(key);
    return m.isEmpty() ? QString::fromUtf8(english) : m;
}

QString Tarnwick2DiskWindow::shown_model(const tarnwick_disk &d)
{
    char model[sizeof(d.disk_model) + 64];
    tarnwick_disk_shown_model(&d, mark_text("STR_IMAGE_FILE", "(image file)").toUtf8().constData(), model,
                              sizeof(model));
    return QString::fromUtf8(model);
}

QString Tarnwick2DiskWindow::disk_entry_text(const tarnwick_disk &d)
{
    QString text = QString::fromUtf8(d.disk_name) + QString::fromUtf8("  [") +
                   QString::fromUtf8(d.human_readable_size) + QString::fromUtf8("]  ") + shown_model(d);
    if (d.system_disk)
        text += QString::fromUtf8("  ") + mark_text("STR_SYSTEM_DISK_MARK", "(system disk)");
    return text;
}

void Tarnwick2DiskWindow::FillDeviceList(const QString &curdisk)
{
    if (!job_running_now)
        show_status_note(QString());
    // The selection changes several times while the list is refilled; only the disk picked in the
    // end may change the secure-boot choice with a note.
    bool secure_before = ui->actionSecure_Boot_Support->isChecked();
    filling_list = true;
    ui->comboBoxDevice->clear();
    for (int i = 0; i < g_disk_num; i++) {
        const tarnwick_disk &d = g_disk_list[i];
        if (!listed(d))
            continue;
        ui->comboBoxDevice->addItem(disk_entry_text(d), i);
    }

    int picked = pick_disk(curdisk);
    if (picked < 0) {
        filling_list = false;
        tarnwick_syslog(1, "combox count:%d, no active id\n", ui->comboBoxDevice->count());
        ui->comboBoxDevice->setCurrentIndex(-1); // a listed system disk stays unselected
        ui->ButtonInstall->setEnabled(false);
        ui->ButtonUpdate->setEnabled(false);
        // An empty list says why, and what to do about it; a list of system disks alone says that.
        if (!job_running_now)
            show_status_key(ui->comboBoxDevice->count() > 0 ? "STR_ONLY_SYSTEM_DISK"
                            : g_cur_show_all != 0           ? "STR_NO_DISK"
                                                            : "STR_NO_USB_DISK");
        return;
    }
    tarnwick_syslog(1, "combox count:%d, active:%s id:%d\n", ui->comboBoxDevice->count(),
                    g_disk_list[picked].disk_name, picked);
    // During a job the buttons stay off until its result has been shown.
    ui->ButtonInstall->setEnabled(!job_running_now);
    ui->ButtonUpdate->setEnabled(!job_running_now && g_disk_list[picked].installed != 0);
    ui->comboBoxDevice->setCurrentIndex(ui->comboBoxDevice->findData(picked));
    filling_list = false;
    note_secure_change(secure_before, g_disk_list[picked]);
}

void Tarnwick2DiskWindow::on_comboBoxDevice_currentIndexChanged(int)
{
    ui->labelTarnwickDeviceSecure->hide();
    ui->labelTarnwickDeviceVer->setText(QString());
    ui->labelTarnwickDevicePartStyle->setText(QString());

    int index = ui->comboBoxDevice->currentIndex() < 0 ? -1 : ui->comboBoxDevice->currentData().toInt();
    if (index < 0 || index >= g_disk_num) {
        tarnwick_syslog(1, "invalid combobox index %d\n", index);
        return;
    }
    const tarnwick_disk &d = g_disk_list[index];
    // A disk chosen by hand: a note that no disk could be chosen is no longer true.
    if (!filling_list && note_key &&
        (strncmp(note_key, "STR_NO_", 7) == 0 || strcmp(note_key, "STR_ONLY_SYSTEM_DISK") == 0))
        show_status_note(QString());
    bool was_on = ui->actionSecure_Boot_Support->isChecked();
    if (d.installed) {
        ui->labelTarnwickDeviceSecure->setVisible(d.installed_secure_boot != 0);
        // The option follows the disk, so an update keeps the disk's secure-boot state (when the disk
        // still tells it; otherwise the update asks).
        if (d.installed_sb_known && ui->actionSecure_Boot_Support->isChecked() != (d.installed_secure_boot != 0))
            ui->actionSecure_Boot_Support->trigger();
        ui->labelTarnwickDeviceVer->setText(version_label_text(d.installed_ver));
        ui->labelTarnwickDevicePartStyle->setText(QString::fromUtf8(d.installed_partstyle == 1 ? "GPT" : "MBR"));
    } else if (!ui->actionSecure_Boot_Support->isChecked()) {
        ui->actionSecure_Boot_Support->trigger();
    }
    if (!filling_list)
        note_secure_change(was_on, d);
}

// A choice the user made that the disk changed is never changed silently.
void Tarnwick2DiskWindow::note_secure_change(bool was_on, const tarnwick_disk &d)
{
    if (ui->actionSecure_Boot_Support->isChecked() != was_on && !job_running_now)
        show_status_key(was_on ? "STR_SECURE_NOW_OFF" : "STR_SECURE_NOW_ON", QString::fromUtf8(d.disk_name));
}
