// The main window's life: construction, the first-show initialisation, progress, closing.
#include "main_window.h"

#include <QCloseEvent>
#include <QPixmap>
#include <QShowEvent>

#include "embedded_files.h"
#include "frontend.h"
#include "part_cfg_dialog.h"
#include "worker_thread.h"

Tarnwick2DiskWindow::Tarnwick2DiskWindow(QWidget *parent) : QMainWindow(parent)
{
    // The style sheet's images live in the library's resources, which a static link drops unless
    // they are named.
    Q_INIT_RESOURCE(gui);
    ui = new Ui_Tarnwick2DiskWindow;
    part_cfg_dlg = new PartCfgDialog();
    part_style_group = new QActionGroup(this);
    lang_group = new QActionGroup(this);
    worker = new MyQThread(this);

    ui->setupUi(this);
    setup_runtime_layout();

    QAction *nondestr = new QAction(QString::fromUtf8("Install (Non-Destructive)"), this);
    nondestr->setObjectName(QString::fromUtf8("actionInstall_Non_Destructive"));
    ui->menuOption->addAction(nondestr);
    connect(nondestr, &QAction::triggered, this, &Tarnwick2DiskWindow::on_actionInstall_Non_Destructive_triggered);
    QAction *persist = new QAction(QString::fromUtf8("Persistence File..."), this);
    persist->setObjectName(QString::fromUtf8("actionPersistence_File"));
    ui->menuOption->addAction(persist);
    connect(persist, &QAction::triggered, this, &Tarnwick2DiskWindow::on_actionPersistence_File_triggered);
    ui->labelStatusDetail->hide();
}

Tarnwick2DiskWindow::~Tarnwick2DiskWindow()
{
    QCoreApplication::removeTranslator(&qt_translator);
    delete part_cfg_dlg;
    delete part_style_group;
    delete lang_group;
    // The worker clears its busy flag just before its run() returns; let it finish returning.
    worker->wait();
    delete worker;
    delete ui;
}

void Tarnwick2DiskWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!init_done) {
        init_done = true;
        OnInitWindow();
    }
}

void Tarnwick2DiskWindow::OnInitWindow()
{
    ui->labelTarnwickLocalSecure->hide();

    part_style_group->addAction(ui->actionMBR);
    part_style_group->addAction(ui->actionGPT);
    connect(part_style_group, &QActionGroup::triggered, this, &Tarnwick2DiskWindow::part_style_check_action);
    QAction *style = g_cur_part_style != 0 ? ui->actionGPT : ui->actionMBR;
    style->setChecked(true);
    emit part_style_group->triggered(style);

    ui->labelTarnwickLocalVer->setText(version_label_text(tarnwick_get_local_version()));

    build_language_menu();

    // Both icons need Qt's ICO image plugin; without it the window works with empty marks.
    QPixmap refresh;
    if (!refresh.loadFromData(refresh_icon_hexData, refresh_icon_hexData_size, "ICO"))
        tarnwick_syslog(1, "Failed to load the refresh icon\n");
    ui->ButtonRefresh->setIcon(QIcon(refresh));
    QPixmap secure;
    if (!secure.loadFromData(secure_icon_hexData, secure_icon_hexData_size, "ICO"))
        tarnwick_syslog(1, "Failed to load the secure boot icon\n");
    ui->labelTarnwickLocalSecure->setPixmap(secure);
    ui->labelTarnwickDeviceSecure->setPixmap(secure);
    ui->labelTarnwickDeviceSecure->hide();
    ui->labelTarnwickDeviceVer->setText(QString());
    ui->labelTarnwickDevicePartStyle->setText(QString());

    // Secure boot support is on after every start.
    ui->actionSecure_Boot_Support->trigger();
    ui->actionShow_All_Devices->setChecked(g_cur_show_all != 0);

    connect(worker, &MyQThread::thread_event, this, &Tarnwick2DiskWindow::thread_event, Qt::AutoConnection);
    FillDeviceList(first_disk);
}

void Tarnwick2DiskWindow::closeEvent(QCloseEvent *event)
{
    tarnwick_syslog(1, "On closeEvent ...\n");
    if (!worker->busy) {
        tarnwick_http_save_cfg();
        event->accept();
        return;
    }
    show_box(QMessageBox::Warning, "STR_WARNING", "STR_WAIT_PROCESS");
    event->ignore();
}
