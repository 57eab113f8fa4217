// Message boxes of the window: title and text looked up in the current language when shown.
#include "main_window.h"

QMessageBox::StandardButton Tarnwick2DiskWindow::show_box(QMessageBox::Icon icon, const char *title_key,
                                                          const char *text_key, QMessageBox::StandardButtons buttons,
                                                          QMessageBox::StandardButton default_button)
{
    QString title;
    QString text;
    lang_string(QString::fromUtf8(title_key), title);
    lang_string(QString::fromUtf8(text_key), text);
    QMessageBox box(icon, title, text, buttons, this);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
