#pragma once
// The persistence file dialog (Option > Persistence File): which ISO of the chosen disk's data
// partition gets a persistence file, and its size. Create checks the input and closes; the window
// then hands the request to the engine.
#include <QDialog>
#include <QString>

class Ui_PersistDialog;

class PersistDialog : public QDialog {
    Q_OBJECT

public:
    explicit PersistDialog(QWidget *parent = nullptr);
    ~PersistDialog() override;

    QString iso_path;    // "/Live ISOs/debian-live.iso", once accepted
    int size_mib = 1024;
    QString msg_title_error;

private slots:
    void on_pushButtonOK_clicked();
    void on_pushButtonCancel_clicked();
    void on_lineEditIso_textChanged(const QString &text);

private:
    Ui_PersistDialog *ui;
};

// The persistence file's path for an ISO path as the user typed it, or an empty text when it is
// no path the engine takes (then *why says what is wrong).
QString persist_path_for(const QString &iso, QString *why);
