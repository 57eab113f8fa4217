// The persistence file dialog: checking the ISO's path and the size before the request is made.
#include "persist_dialog.h"

#include <QMessageBox>

#include "persist.h"
#include "ui_persist_dialog.h"

QString persist_path_for(const QString &iso, QString *why)
{
    QByteArray bytes = iso.toUtf8();
    // The engine's requests carry no escapes; exFAT and Windows forbid these in names anyway.
    if (bytes.contains('"') || bytes.contains('\\')) {
        *why = QString::fromUtf8("The path cannot hold \" or \\.");
        return QString();
    }
    std::string persist = tarnwick_persist_path(bytes.constData());
    if (persist.empty()) {
        *why = QString::fromUtf8("Give the path of an .iso file on the data partition, beginning with /, such as "
                                 "/Live ISOs/debian-live.iso.");
        return QString();
    }
    return QString::fromStdString(persist);
}

PersistDialog::PersistDialog(QWidget *parent) : QDialog(parent), ui(new Ui_PersistDialog)
{
    ui->setupUi(this);
    ui->spinBoxSize->setRange(static_cast<int>(TARN_PERSIST_MIN_MIB), static_cast<int>(TARN_PERSIST_MAX_MIB));
    ui->spinBoxSize->setSingleStep(256);
    ui->spinBoxSize->setValue(size_mib);
    msg_title_error = QString::fromUtf8("Error");
    on_lineEditIso_textChanged(QString());
}

PersistDialog::~PersistDialog()
{
    delete ui;
}

void PersistDialog::on_lineEditIso_textChanged(const QString &text)
{
    QString why;
    QString persist = persist_path_for(text, &why);
    ui->labelFile->setText(persist.isEmpty() ? QString() : QString::fromUtf8("It becomes %1.").arg(persist));
}

void PersistDialog::on_pushButtonOK_clicked()
{
    QString why;
    if (persist_path_for(ui->lineEditIso->text(), &why).isEmpty()) {
        QMessageBox::critical(this, msg_title_error, why, QMessageBox::Ok);
        return;
    }
    iso_path = ui->lineEditIso->text();
    size_mib = ui->spinBoxSize->value();
    accept();
}

void PersistDialog::on_pushButtonCancel_clicked()
{
    reject();
}
