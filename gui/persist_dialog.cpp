// The persistence file dialog: checking the ISO's path and the size before the request is made.
#include "persist_dialog.h"

#include <QMessageBox>
#include <cstring>

#include "persist.h"
#include "ui_persist_dialog.h"

QString persist_path_for(const QString &iso, const char **why_key)
{
    QByteArray bytes = iso.toUtf8();
    // The engine's requests carry no escapes; exFAT and Windows forbid these in names anyway.
    if (bytes.contains('"') || bytes.contains('\\')) {
        *why_key = "STR_PERSIST_BAD_CHARS";
        return QString();
    }
    std::string persist = tarnwick_persist_path(bytes.constData());
    if (persist.empty()) {
        *why_key = "STR_PERSIST_BAD_PATH";
        return QString();
    }
    return QString::fromStdString(persist);
}

PersistDialog::PersistDialog(QWidget *parent, persist_text_of text_of)
    : QDialog(parent), ui(new Ui_PersistDialog), text_of_(std::move(text_of))
{
    ui->setupUi(this);
    setWindowTitle(text("STR_PERSIST_TITLE", "Persistence File"));
    ui->labelIntro->setText(text("STR_PERSIST_INTRO", ui->labelIntro->text().toUtf8().constData()));
    ui->labelIso->setText(text("STR_PERSIST_ISO", ui->labelIso->text().toUtf8().constData()));
    ui->labelSize->setText(text("STR_PERSIST_SIZE", ui->labelSize->text().toUtf8().constData()));
    ui->pushButtonOK->setText(text("STR_PERSIST_CREATE", "Create"));
    ui->pushButtonCancel->setText(text("STR_BTN_CANCEL", "Cancel"));
    ui->spinBoxSize->setRange(static_cast<int>(TARN_PERSIST_MIN_MIB), static_cast<int>(TARN_PERSIST_MAX_MIB));
    ui->spinBoxSize->setSingleStep(256);
    ui->spinBoxSize->setValue(size_mib);
    on_lineEditIso_textChanged(QString());
}

PersistDialog::~PersistDialog()
{
    delete ui;
}

QString PersistDialog::text(const char *key, const char *english) const
{
    QString t = text_of_ ? text_of_(key) : QString();
    return t.isEmpty() ? QString::fromUtf8(english) : t;
}

void PersistDialog::on_lineEditIso_textChanged(const QString &typed)
{
    const char *why = nullptr;
    QString persist = persist_path_for(typed, &why);
    ui->labelFile->setText(persist.isEmpty() ? QString() : text("STR_PERSIST_BECOMES", "It becomes %1.").arg(persist));
}

void PersistDialog::on_pushButtonOK_clicked()
{
    const char *why = nullptr;
    if (persist_path_for(ui->lineEditIso->text(), &why).isEmpty()) {
        bool chars = why && strcmp(why, "STR_PERSIST_BAD_CHARS") == 0;
        QString message = chars ? text(why, "The path cannot hold \" or \\.")
                                : text("STR_PERSIST_BAD_PATH", "Give the path of an .iso file on the data partition, "
                                                               "beginning with /, such as /Live ISOs/debian-live.iso.");
        // A path is never broken across lines: a word joiner after each slash.
        message.replace(QLatin1Char('/'), QString::fromUtf8("/\u2060"));
        QMessageBox::critical(this, text("STR_ERROR", "Error"), message, QMessageBox::Ok);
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
