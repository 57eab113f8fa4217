// The Option menu: secure boot support, partition style, listing all disks, partition configuration.
#include "frontend.h"
#include "main_window.h"
#include "part_cfg_dialog.h"

void Tarnwick2DiskWindow::on_actionSecure_Boot_Support_triggered()
{
    ui->labelTarnwickLocalSecure->setVisible(ui->actionSecure_Boot_Support->isChecked());
}

void Tarnwick2DiskWindow::part_style_check_action(QAction *act)
{
    // The choice is read from the action's text: exactly "MBR" gives 0 and anything else gives 1,
    // so a translated or reworded MBR entry would select GPT.
    uint32_t style = act->text() == QString::fromUtf8("MBR") ? 0 : 1;
    ui->labelTarnwickLocalPartStyle->setText(QString::fromUtf8(style == 0 ? "MBR" : "GPT"));
    // Picking the style already in force saves nothing. A change is made under the lock because
    // install_run() reads the style on the worker thread under the same one.
    if (style != g_cur_part_style) {
        pthread_mutex_lock(&g_api_mutex);
        g_cur_part_style = style;
        tarnwick_http_save_cfg();
        pthread_mutex_unlock(&g_api_mutex);
    }
}

void Tarnwick2DiskWindow::on_actionShow_All_Devices_toggled(bool arg1)
{
    pthread_mutex_lock(&g_api_mutex);
    g_cur_show_all = arg1 ? 1 : 0;
    tarnwick_http_save_cfg();
    pthread_mutex_unlock(&g_api_mutex);
    FillDeviceList(QString());
}

void Tarnwick2DiskWindow::update_device_title(QString title)
{
    // A reserve of 20 with a nonzero unit adds " [ -20GB ]"; with the reserve off the title stays
    // as passed in.
    if (part_cfg_dlg->reserve_enabled)
        title += QString::asprintf(" [ -%lld%s ]", static_cast<long long>(part_cfg_dlg->reserve_value),
                                   part_cfg_dlg->reserve_unit != 0 ? "GB" : "MB");
    ui->groupBoxDevice->setTitle(title);
}

void Tarnwick2DiskWindow::on_actionPartition_Configuration_triggered()
{
    part_cfg_dlg->load_stored_values();
    if (part_cfg_dlg->exec() == QDialog::Accepted) {
        QString title;
        // The title starts again from the language text, because update_device_title() appends and
        // would stack a second suffix on the one already shown.
        lang_string(QString::fromUtf8("STR_DEVICE"), title);
        update_device_title(title);
    }
}
