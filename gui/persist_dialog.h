#pragma once
// The persistence file dialog (Option > Persistence File): which ISO of the chosen disk's data
// partition gets a persistence file, and its size. Create checks the input and closes; the window
// then hands the request to the engine. Its texts come from the window's language table.
#include <QDialog>
#include <QString>
#include <functional>

class Ui_PersistDialog;

// The text of a language key, line breaks made; empty when the language has none (the dialog then
// keeps its English text).
using persist_text_of = std::function<QString(const char *key)>;

class PersistDialog : public QDialog {
    Q_OBJECT

public:
    explicit PersistDialog(QWidget *parent = nullptr, persist_text_of text_of = nullptr);
    ~PersistDialog() override;

    QString iso_path;    // "/Live ISOs/debian-live.iso", once accepted
    int size_mib = 1024;

private slots:
    void on_pushButtonOK_clicked();
    void on_pushButtonCancel_clicked();
    void on_lineEditIso_textChanged(const QString &text);

private:
    // The language's text of key, else english.
    QString text(const char *key, const char *english) const;
    Ui_PersistDialog *ui;
    persist_text_of text_of_;
};

// The persistence file's path for an ISO path as the user typed it, or an empty text when it is
// no path the engine takes (then *why_key names the language key that says what is wrong:
// STR_PERSIST_BAD_CHARS or STR_PERSIST_BAD_PATH).
QString persist_path_for(const QString &iso, const char **why_key);
