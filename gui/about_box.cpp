// Help > About.
#include <QLabel>
#include <QMessageBox>

#include "main_window.h"
#include "probe.h"

namespace {

const char kProjectPage[] = "https://tarnwick.org";

} // namespace

void Tarnwick2DiskWindow::on_actionAbout_triggered()
{
    QString text = QString::fromUtf8(
                       "<p><span style=\"font-size:22pt; font-weight:600; color:#2d8e57;\">Tarnwick2Disk</span></p>"
                       "<p><span style=\"font-size:12pt;\">Version %1</span></p>"
                       "<p>A hypervisor-based ISO boot tool with full boot logging.<br/>Powered by KVM/QEMU</p>"
                       "<p>Project page: <a href=\"%2\">%2</a></p>")
                       .arg(QString::fromUtf8(tarnwick_get_local_version()).toHtmlEscaped(),
                            QString::fromUtf8(kProjectPage));
    QMessageBox box(QMessageBox::Information, QString::fromUtf8("About Tarnwick"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::RichText);
    for (QLabel *label : box.findChildren<QLabel *>()) {
        label->setOpenExternalLinks(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                       Qt::LinksAccessibleByKeyboard);
    }
    box.exec();
}
