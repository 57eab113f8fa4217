// Message boxes of the window: title and text looked up in the current language when shown.
#include "main_window.h"

#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>

#include "frontend.h"

// Looks texts up in the current language at the moment of the call, so boxes follow a switch of
// language without being updated. show_box resolves its text and hands over to show_text_box,
// which adds the title and runs the box modally; the other two methods fill disk facts or a
// failure's reason into templates from the table. A missing key or language gives an empty string,
// because the local text starts out empty.
QString Tarnwick2DiskWindow::text_of_key(const char *key)
{
    QString text;
    lang_string(QString::fromUtf8(key), text);
    return text;
}

QMessageBox::StandardButton Tarnwick2DiskWindow::show_text_box(QMessageBox::Icon icon, const char *title_key,
                                                               const QString &text,
                                                               QMessageBox::StandardButtons buttons,
                                                               QMessageBox::StandardButton default_button)
{
    QMessageBox box(icon, text_of_key(title_key), text, buttons, this);
    // Qt wraps a box's text at 500 pixels, less its icon; lines up to about 640 pixels stay whole,
    // so a line with a path or a sentence of the steps is not broken just short of its end.
    QLabel *label = box.findChild<QLabel *>(QString::fromUtf8("qt_msgbox_label"));
    if (label) {
        label->ensurePolished();
        QFontMetrics fm(label->font());
        int longest = 0;
        for (const QString &line : text.split(QRegularExpression(QString::fromUtf8("\r?\n"))))
            longest = qMax(longest, fm.horizontalAdvance(line));
        // A few pixels for the label's own rounding of the text's width.
        box.setStyleSheet(QString::fromUtf8("QLabel#qt_msgbox_label { min-width: %1px; }").arg(qMin(longest + 4, 640)));
    }
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QMessageBox::StandardButton Tarnwick2DiskWindow::show_box(QMessageBox::Icon icon, const char *title_key,
                                                          const char *text_key, QMessageBox::StandardButtons buttons,
                                                          QMessageBox::StandardButton default_button)
{
    return show_text_box(icon, title_key, text_of_key(text_key), buttons, default_button);
}

QString Tarnwick2DiskWindow::disk_description(const tarnwick_disk &d, const char *mounted_key)
{
    tarnwick_partitions p;
    tarnwick_read_partitions(&d, &p);
    QString parts;
    if (!p.style)
        parts = text_of_key("STR_PARTS_NONE");
    else if (!p.readable)
        parts = text_of_key("STR_PARTS_UNREADABLE").arg(QString::fromUtf8(p.style));
    else if (p.count == 0)
        parts = text_of_key("STR_PARTS_EMPTY").arg(QString::fromUtf8(p.style));
    else
        parts = text_of_key("STR_PARTS_LIST").arg(QString::fromUtf8(p.style), QString::number(p.count),
                                                  QString::fromUtf8(p.list));
    QString mounted = text_of_key(tarnwick_is_disk_mounted(d.disk_path) ? mounted_key : "STR_DISK_NOT_MOUNTED");
    return text_of_key("STR_DISK_DESC")
        .arg(QString::fromUtf8(d.disk_name), QString::fromUtf8(d.human_readable_size),
             shown_model(d), parts, mounted);
}

QString Tarnwick2DiskWindow::failure_text(const char *key, const QString &reason)
{
    QString why = reason.trimmed().isEmpty() ? text_of_key("STR_NO_REASON") : reason.trimmed();
    // An absolute log path is kept, a relative one is joined to the current directory: "./a.log"
    // in /opt/t becomes "/opt/t/./a.log", which cleanPath shortens to "/opt/t/a.log".
    QString log = QDir::current().absoluteFilePath(QString::fromLocal8Bit(g_log_file));
    return text_of_key(key).arg(why, QDir::cleanPath(log));
}
