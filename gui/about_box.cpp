// Help > About.
#include <QLabel>
#include <QMessageBox>

#include "frontend.h"
#include "main_window.h"

namespace {

// Puts the About box together from the current language's texts and runs it modally. Each text
// comes through text_or, so a table without the key still yields an English box. The body's texts
// are escaped before they go into the rich-text frame, so only the markup written here takes
// effect.
const char kProjectPage[] = "https://tarnwick.org";

// The text of key in the current language, or the built-in English one when there is none.
QString text_or(Tarnwick2DiskWindow *w, const char *key, const char *english)
{
    QString text;
    // lang_string leaves text alone when no language matches and empties it when the key is
    // missing; both end in the English text.
    w->lang_string(QString::fromUtf8(key), text);
    return text.isEmpty() ? QString::fromUtf8(english) : text;
}

} // namespace

void Tarnwick2DiskWindow::on_actionAbout_triggered()
{
    QString version = text_or(this, "STR_ABOUT_VERSION", "Version %1")
                          .arg(QString::fromUtf8(tarnwick_get_local_version()))
                          .toHtmlEscaped();
    // Escaping has to come before the line breaks are replaced, or the box would show "<br/>" as
    // text.
    QString about = text_or(this, "STR_ABOUT_TEXT",
                            "A hypervisor-based ISO boot tool with full boot logging.\r\nPowered by KVM/QEMU")
                        .toHtmlEscaped()
                        .replace(QLatin1String("\r\n"), QLatin1String("<br/>"));
    QString page = text_or(this, "STR_ABOUT_PAGE", "Project page:").toHtmlEscaped();
    QString text = QString::fromUtf8("<p><span style=\"font-size:22pt; font-weight:600; color:#2d8e57;\">Tarnwick2Disk"
                                     "</span></p><p><span style=\"font-size:12pt;\">%1</span></p><p>%2</p>"
                                     "<p>%3 <a href=\"%4\">%4</a></p>")
                       .arg(version, about, page, QString::fromUtf8(kProjectPage));
    QMessageBox box(QMessageBox::Information, text_or(this, "STR_ABOUT_TITLE", "About Tarnwick"), text,
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::RichText);
    // The message box makes its own labels, so they are looked up among its children to make the
    // link clickable.
    for (QLabel *label : box.findChildren<QLabel *>()) {
        label->setOpenExternalLinks(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                       Qt::LinksAccessibleByKeyboard);
    }
    box.exec();
}
