// The partition configuration dialog: validation and storing of the install options.
#include "part_cfg_dialog.h"

#include <QMessageBox>
#include <initializer_list>

#include "ui_part_cfg_dialog.h"

namespace {

// True for a non-empty text made of the digits 0 to 9 only: no blank, no sign.
bool all_digits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// The dialog's widgets have fixed sizes; a text of the current language that needs more room is
// set in a smaller font until it fits (down to 6 pt), instead of being cut off.
void fit_text(QWidget *w)
{
    w->setFont(QFont());
    QFont font = w->font();
    while (w->sizeHint().width() > w->width() && font.pointSizeF() > 6.0) {
        font.setPointSizeF(font.pointSizeF() - 0.5);
        w->setFont(font);
    }
}

} // namespace

PartCfgDialog::PartCfgDialog(QWidget *parent)
    : QDialog(parent), reserve_enabled(false), reserve_unit(1), align_4kb(true), reserve_value(0), fs_type(0),
      cluster_sectors(0), ui(new Ui_PartCfgDialog)
{
    ui->setupUi(this);
    ui->lineEdit->setEnabled(false);
    ui->comboBox->setEnabled(false);
}

PartCfgDialog::~PartCfgDialog()
{
    delete ui;
}

void PartCfgDialog::load_stored_values()
{
    ui->checkBox->setChecked(reserve_enabled);
    ui->lineEdit->setEnabled(reserve_enabled);
    ui->comboBox->setEnabled(reserve_enabled);
    ui->checkBox_2->setChecked(align_4kb);
    ui->comboBoxFsType->setCurrentIndex(fs_type);
    ui->lineEditClusterSize->setText(cluster_sectors < 1 ? QString() : QString::number(cluster_sectors));
}

void PartCfgDialog::set_texts(const QString &title, const QString &preserve, const QString &align, const QString &fs,
                              const QString &cluster, const QString &ok, const QString &cancel)
{
    setWindowTitle(title);
    ui->checkBox->setText(preserve);
    ui->checkBox_2->setText(align);
    ui->labelFsType->setText(fs);
    ui->labelClusterSize->setText(cluster);
    ui->pushButtonOK->setText(ok);
    ui->pushButtonCancel->setText(cancel);
    for (QWidget *w : std::initializer_list<QWidget *>{ui->checkBox, ui->checkBox_2, ui->labelFsType,
                                                        ui->labelClusterSize, ui->pushButtonOK, ui->pushButtonCancel})
        fit_text(w);
}

void PartCfgDialog::show_error(const QString &text)
{
    QMessageBox::critical(this, msg_title_error, text, QMessageBox::Ok);
}

void PartCfgDialog::on_checkBox_stateChanged(int)
{
    bool on = ui->checkBox->isChecked();
    ui->lineEdit->setEnabled(on);
    ui->comboBox->setEnabled(on);
}

void PartCfgDialog::on_pushButtonOK_clicked()
{
    if (ui->checkBox->isChecked()) {
        QString amount = ui->lineEdit->text();
        if (!all_digits(amount)) {
            show_error(msg_space_invalid);
            return;
        }
        reserve_value = amount.toLongLong(nullptr, 10);
        reserve_enabled = true;
    } else {
        reserve_enabled = false;
    }
    align_4kb = ui->checkBox_2->isChecked();
    reserve_unit = ui->comboBox->currentIndex();
    fs_type = ui->comboBoxFsType->currentIndex();

    // The options above stay stored even when the cluster size is refused below.
    QString cluster = ui->lineEditClusterSize->text().trimmed();
    if (cluster.isEmpty()) {
        cluster_sectors = 0;
        accept();
        return;
    }
    if (!all_digits(cluster)) {
        show_error(msg_cluster_invalid);
        return;
    }
    bool ok = false;
    int value = cluster.toInt(&ok, 10);
    if (!ok)
        value = 0;
    // A cluster is a power of two of sectors, at most 32 MiB for exFAT and 2 MiB for NTFS: what
    // the formatters take. Whether it also suits the disk's size is checked at the install.
    int max = fs_type == 1 ? 4096 : 65536;
    if (value > 0 && ((value & (value - 1)) != 0 || value > max)) {
        show_error(msg_cluster_invalid);
        return;
    }
    if (value > 0) {
        cluster_sectors = value;
        accept();
        return;
    }
    cluster_sectors = 0;
    show_error(msg_cluster_invalid);
}

void PartCfgDialog::on_pushButtonCancel_clicked()
{
    reject();
}
