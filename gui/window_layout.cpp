// The main window's layouts, added after setupUi has built the widgets.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "main_window.h"

namespace {

// The three labels of a version pane: secure-boot mark, version, partition style.
void version_pane_layout(QGroupBox *box, QLabel *secure, QLabel *version, QLabel *style)
{
    // Passing the box to the constructor installs the grid as its layout. The larger top margin
    // leaves room for the box title.
    QGridLayout *grid = new QGridLayout(box);
    grid->setContentsMargins(12, 22, 12, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    // The mark and the version span both rows, while the style sits in row 1 only, in the bottom
    // right corner.
    grid->addWidget(secure, 0, 0, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(version, 0, 1, 2, 1, Qt::AlignCenter);
    grid->addWidget(style, 1, 2, 1, 1, Qt::AlignRight | Qt::AlignBottom);
    // Only the middle column stretches, so spare width goes to the version text.
    grid->setColumnStretch(1, 1);
}

} // namespace

// Needs the widgets from setupUi and is meant to run once, because Qt refuses a second layout on a
// widget that already has one.
void Tarnwick2DiskWindow::setup_runtime_layout()
{
    QVBoxLayout *root = new QVBoxLayout(ui->centralwidget);
    root->setContentsMargins(10, 10, 10, 10);
    root->setSpacing(10);

    QHBoxLayout *device = new QHBoxLayout(ui->groupBoxDevice);
    device->setContentsMargins(10, 28, 10, 10);
    device->setSpacing(10);
    device->addWidget(ui->comboBoxDevice, 1);
    device->addWidget(ui->ButtonRefresh, 0, Qt::AlignVCenter);

    version_pane_layout(ui->groupBoxTarnwickLocal, ui->labelTarnwickLocalSecure, ui->labelTarnwickLocalVer,
                        ui->labelTarnwickLocalPartStyle);
    version_pane_layout(ui->groupBoxTarnwickDevice, ui->labelTarnwickDeviceSecure, ui->labelTarnwickDeviceVer,
                        ui->labelTarnwickDevicePartStyle);
    // Created without a parent; root takes it over in addLayout below.
    QHBoxLayout *versions = new QHBoxLayout();
    versions->setContentsMargins(0, 0, 0, 0);
    versions->setSpacing(10);
    // Equal stretch shares the width evenly if the contents allow: at 696 pixels, 696 - 20 - 10 =
    // 666 leaves 333 for each pane.
    versions->addWidget(ui->groupBoxTarnwickLocal, 1);
    versions->addWidget(ui->groupBoxTarnwickDevice, 1);

    QVBoxLayout *status = new QVBoxLayout(ui->groupBoxStatus);
    status->setContentsMargins(10, 24, 10, 8);
    status->addWidget(ui->progressBar);
    // Room for a note of two lines in the place of the bar.
    ui->labelStatusDetail->setMinimumHeight(ui->labelStatusDetail->fontMetrics().lineSpacing() * 2 + 2);
    ui->labelStatusDetail->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status->addWidget(ui->labelStatusDetail);

    QHBoxLayout *buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    // This stretch and its twin at the end centre the two buttons as a pair.
    buttons->addStretch(1);
    buttons->addWidget(ui->ButtonInstall);
    buttons->addSpacing(24);
    buttons->addWidget(ui->ButtonUpdate);
    buttons->addStretch(1);

    root->addWidget(ui->groupBoxDevice);
    root->addLayout(versions);
    root->addWidget(ui->groupBoxStatus);
    root->addSpacing(6);
    root->addLayout(buttons);
    // Takes up the extra height of an enlarged window, so the rows stay together at the top.
    root->addStretch(1);

    // Keyboard order follows the window from top to bottom.
    setTabOrder(ui->comboBoxDevice, ui->ButtonRefresh);
    // Each call starts from the widget that ended the one before, which links them into one chain.
    setTabOrder(ui->ButtonRefresh, ui->ButtonInstall);
    setTabOrder(ui->ButtonInstall, ui->ButtonUpdate);
}
