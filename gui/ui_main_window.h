/*
 * Creates the widget tree, the menus and the starting texts that the window class then works on
 * through its ui pointer. setupUi has to run first: it creates each object under a Qt parent,
 * names it, joins the menus, calls retranslateUi and only then connects the slots by name, so
 * setting the starting texts reaches no slot by that route. The widgets get no positions here;
 * setup_runtime_layout places them. Afterwards the window fills the device labels and switches the
 * buttons through the same pointers.
 */
#pragma once
// Widget holder of the main window, written in the form designer's manner: setupUi builds the
// widgets and menus and connects the on_<object>_<signal> slots by object name; retranslateUi sets
// the built-in English texts. Layouts are added afterwards by the window (setup_runtime_layout).
#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QAction>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

// The members are plain pointers without initial values, so none may be read before setupUi has
// run. The holder deletes nothing: the objects belong to their Qt parents and go with the window.
class Ui_Tarnwick2DiskWindow {
public:
    QAction *actionSecure_Boot_Support;
    QAction *actionMBR;
    QAction *actionGPT;
    QAction *actionPartition_Configuration;
    QAction *actionClear_Tarnwick;
    QAction *actionShow_All_Devices;
    QAction *actionAbout;
    QWidget *centralwidget;
    QGroupBox *groupBoxDevice;
    QComboBox *comboBoxDevice;
    QPushButton *ButtonRefresh;
    QGroupBox *groupBoxTarnwickLocal;
    QLabel *labelTarnwickLocalVer;
    QLabel *labelTarnwickLocalPartStyle;
    QLabel *labelTarnwickLocalSecure;
    QGroupBox *groupBoxTarnwickDevice;
    QLabel *labelTarnwickDeviceVer;
    QLabel *labelTarnwickDevicePartStyle;
    QLabel *labelTarnwickDeviceSecure;
    QGroupBox *groupBoxStatus;
    QProgressBar *progressBar;
    QLabel *labelStatusDetail;
    QPushButton *ButtonInstall;
    QPushButton *ButtonUpdate;
    QMenuBar *menubar;
    QMenu *menuOption;
    QMenu *menuPartition_Style;
    QMenu *menuLanguage;
    QMenu *menuHelp;

    // Parents are created before their children, and names are set before the slots are connected.
    // Meant for one call per holder: a second one would overwrite the pointers and build another
    // set of widgets under the same window.
    void setupUi(QMainWindow *Tarnwick2DiskWindow)
    {
        // A name the caller has already given the window is kept.
        if (Tarnwick2DiskWindow->objectName().isEmpty())
            Tarnwick2DiskWindow->setObjectName(QString::fromUtf8("Tarnwick2DiskWindow"));
        // The starting size equals the minimum, so the window opens at its smallest and can only
        // be enlarged.
        Tarnwick2DiskWindow->resize(696, 418);
        Tarnwick2DiskWindow->setMinimumSize(QSize(696, 418));

        actionSecure_Boot_Support = new QAction(Tarnwick2DiskWindow);
        actionSecure_Boot_Support->setObjectName(QString::fromUtf8("actionSecure_Boot_Support"));
        // Being checkable, the action flips its state on trigger(), just as on a click. The device
        // selection code relies on this: it calls trigger() only when the state differs from the
        // one wanted.
        actionSecure_Boot_Support->setCheckable(true);
        actionMBR = new QAction(Tarnwick2DiskWindow);
        actionMBR->setObjectName(QString::fromUtf8("actionMBR"));
        // Checkable like actionGPT, but no action group joins the two here, so this function does
        // not make them exclude each other.
        actionMBR->setCheckable(true);
        actionGPT = new QAction(Tarnwick2DiskWindow);
        actionGPT->setObjectName(QString::fromUtf8("actionGPT"));
        actionGPT->setCheckable(true);
        actionPartition_Configuration = new QAction(Tarnwick2DiskWindow);
        actionPartition_Configuration->setObjectName(QString::fromUtf8("actionPartition_Configuration"));
        actionClear_Tarnwick = new QAction(Tarnwick2DiskWindow);
        actionClear_Tarnwick->setObjectName(QString::fromUtf8("actionClear_Tarnwick"));
        actionShow_All_Devices = new QAction(Tarnwick2DiskWindow);
        actionShow_All_Devices->setObjectName(QString::fromUtf8("actionShow_All_Devices"));
        // The tick alone filters nothing: FillDeviceList goes by g_cur_show_all, not by the state
        // of this action.
        actionShow_All_Devices->setCheckable(true);
        actionAbout = new QAction(Tarnwick2DiskWindow);
        actionAbout->setObjectName(QString::fromUtf8("actionAbout"));

        centralwidget = new QWidget(Tarnwick2DiskWindow);
        centralwidget->setObjectName(QString::fromUtf8("centralwidget"));
        groupBoxDevice = new QGroupBox(centralwidget);
        groupBoxDevice->setObjectName(QString::fromUtf8("groupBoxDevice"));
        // Starts empty. FillDeviceList adds the entries and stores the g_disk_list index as item
        // data, because a filtered list shifts the rows: if disk 0 is hidden and disk 1 is shown,
        // row 0 carries the value 1.
        comboBoxDevice = new QComboBox(groupBoxDevice);
        comboBoxDevice->setObjectName(QString::fromUtf8("comboBoxDevice"));
        ButtonRefresh = new QPushButton(groupBoxDevice);
        ButtonRefresh->setObjectName(QString::fromUtf8("ButtonRefresh"));
        // Only the size is set here, not an icon; retranslateUi leaves the button without a
        // caption.
        ButtonRefresh->setIconSize(QSize(24, 24));

        // This pane and the device pane below are built alike, so that version_pane_layout can
        // arrange both. This one is titled for the package, the other for the chosen disk.
        groupBoxTarnwickLocal = new QGroupBox(centralwidget);
        groupBoxTarnwickLocal->setObjectName(QString::fromUtf8("groupBoxTarnwickLocal"));
        groupBoxTarnwickLocal->setAlignment(Qt::AlignCenter);
        labelTarnwickLocalVer = new QLabel(groupBoxTarnwickLocal);
        labelTarnwickLocalVer->setObjectName(QString::fromUtf8("labelTarnwickLocalVer"));
        labelTarnwickLocalVer->setAlignment(Qt::AlignCenter);
        // Keeps the pane's height steady while the label is empty, as it is whenever no device is
        // selected.
        labelTarnwickLocalVer->setMinimumHeight(48);
        labelTarnwickLocalPartStyle = new QLabel(groupBoxTarnwickLocal);
        labelTarnwickLocalPartStyle->setObjectName(QString::fromUtf8("labelTarnwickLocalPartStyle"));
        labelTarnwickLocalSecure = new QLabel(groupBoxTarnwickLocal);
        labelTarnwickLocalSecure->setObjectName(QString::fromUtf8("labelTarnwickLocalSecure"));

        groupBoxTarnwickDevice = new QGroupBox(centralwidget);
        groupBoxTarnwickDevice->setObjectName(QString::fromUtf8("groupBoxTarnwickDevice"));
        groupBoxTarnwickDevice->setAlignment(Qt::AlignCenter);
        labelTarnwickDeviceVer = new QLabel(groupBoxTarnwickDevice);
        labelTarnwickDeviceVer->setObjectName(QString::fromUtf8("labelTarnwickDeviceVer"));
        labelTarnwickDeviceVer->setAlignment(Qt::AlignCenter);
        labelTarnwickDeviceVer->setMinimumHeight(48);
        labelTarnwickDevicePartStyle = new QLabel(groupBoxTarnwickDevice);
        labelTarnwickDevicePartStyle->setObjectName(QString::fromUtf8("labelTarnwickDevicePartStyle"));
        // Shown only for an installed disk whose installed_secure_boot is not 0; each selection
        // change hides it first.
        labelTarnwickDeviceSecure = new QLabel(groupBoxTarnwickDevice);
        labelTarnwickDeviceSecure->setObjectName(QString::fromUtf8("labelTarnwickDeviceSecure"));

        groupBoxStatus = new QGroupBox(centralwidget);
        groupBoxStatus->setObjectName(QString::fromUtf8("groupBoxStatus"));
        progressBar = new QProgressBar(groupBoxStatus);
        progressBar->setObjectName(QString::fromUtf8("progressBar"));
        progressBar->setValue(0);
        progressBar->setTextVisible(true);
        // Qt replaces %p with the percentage reached, and the last % is printed as it stands: in
        // the default range of 0 to 100, the value 0 reads "0%".
        progressBar->setFormat(QString::fromUtf8("%p%"));
        labelStatusDetail = new QLabel(groupBoxStatus);
        labelStatusDetail->setObjectName(QString::fromUtf8("labelStatusDetail"));
        // Lets a long note run on to a second line instead of widening the window;
        // setup_runtime_layout reserves the height for two lines.
        labelStatusDetail->setWordWrap(true);

        // Both buttons are created enabled; FillDeviceList then sets their state from the picked
        // disk and from whether a job is running.
        ButtonInstall = new QPushButton(centralwidget);
        ButtonInstall->setObjectName(QString::fromUtf8("ButtonInstall"));
        // The buttons stand between stretches in the layout, so without a minimum a short caption
        // would give a narrow button.
        ButtonInstall->setMinimumWidth(120);
        ButtonUpdate = new QPushButton(centralwidget);
        ButtonUpdate->setObjectName(QString::fromUtf8("ButtonUpdate"));
        ButtonUpdate->setMinimumWidth(120);
        // The main window takes ownership of the central widget, and with it of the group boxes
        // and buttons inside.
        Tarnwick2DiskWindow->setCentralWidget(centralwidget);

        menubar = new QMenuBar(Tarnwick2DiskWindow);
        menubar->setObjectName(QString::fromUtf8("menubar"));
        menuOption = new QMenu(menubar);
        menuOption->setObjectName(QString::fromUtf8("menuOption"));
        // A child of menuOption, not of the menu bar, since it opens as a submenu there.
        menuPartition_Style = new QMenu(menuOption);
        menuPartition_Style->setObjectName(QString::fromUtf8("menuPartition_Style"));
        menuLanguage = new QMenu(menubar);
        menuLanguage->setObjectName(QString::fromUtf8("menuLanguage"));
        menuHelp = new QMenu(menubar);
        menuHelp->setObjectName(QString::fromUtf8("menuHelp"));
        Tarnwick2DiskWindow->setMenuBar(menubar);

        // A menu is inserted through its menuAction(); creating it with a parent does not make it
        // appear. The order of these calls is the order on screen.
        menubar->addAction(menuOption->menuAction());
        // The language menu gets no entries in this function.
        menubar->addAction(menuLanguage->menuAction());
        menubar->addAction(menuHelp->menuAction());
        menuOption->addAction(actionSecure_Boot_Support);
        menuOption->addAction(menuPartition_Style->menuAction());
        menuOption->addAction(actionPartition_Configuration);
        menuOption->addAction(actionClear_Tarnwick);
        menuOption->addAction(actionShow_All_Devices);
        menuPartition_Style->addAction(actionMBR);
        menuPartition_Style->addAction(actionGPT);
        menuHelp->addAction(actionAbout);

        retranslateUi(Tarnwick2DiskWindow);
        // Looks up the window's children by object name and matches them to its slots, for example
        // comboBoxDevice to on_comboBoxDevice_currentIndexChanged. A child renamed without its
        // slot would no longer be connected, and the compiler would not notice.
        QMetaObject::connectSlotsByName(Tarnwick2DiskWindow);
    }

    // Each text goes through translate() with the window's name as context; without a matching
    // translation the English source text comes back. Calling this again later would also blank
    // the version panes and reset the status title.
    void retranslateUi(QMainWindow *Tarnwick2DiskWindow)
    {
        Tarnwick2DiskWindow->setWindowTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Tarnwick2Disk", nullptr));
        actionSecure_Boot_Support->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "Secure Boot Support", nullptr));
        actionMBR->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "MBR", nullptr));
        actionGPT->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "GPT", nullptr));
        actionPartition_Configuration->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "Partition Configuration", nullptr));
        actionClear_Tarnwick->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "Clear Tarnwick", nullptr));
        actionShow_All_Devices->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "Show All Devices", nullptr));
        actionAbout->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "About", nullptr));
        groupBoxDevice->setTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Device", nullptr));
        ButtonRefresh->setText(QString());
        groupBoxTarnwickLocal->setTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Tarnwick In Package", nullptr));
        // The version, style and secure-boot labels have no fixed text; they stay blank until the
        // window fills them.
        labelTarnwickLocalVer->setText(QString());
        labelTarnwickLocalPartStyle->setText(QString());
        labelTarnwickLocalSecure->setText(QString());
        groupBoxTarnwickDevice->setTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Tarnwick In Device", nullptr));
        labelTarnwickDeviceVer->setText(QString());
        labelTarnwickDevicePartStyle->setText(QString());
        labelTarnwickDeviceSecure->setText(QString());
        groupBoxStatus->setTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Status: READY", nullptr));
        ButtonInstall->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "Install", nullptr));
        ButtonUpdate->setText(QCoreApplication::translate("Tarnwick2DiskWindow", "Update", nullptr));
        menuOption->setTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Option", nullptr));
        menuPartition_Style->setTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Partition Style", nullptr));
        menuLanguage->setTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Language", nullptr));
        menuHelp->setTitle(QCoreApplication::translate("Tarnwick2DiskWindow", "Help", nullptr));
    }
};

namespace Ui {
// Gives the holder the name Ui::Tarnwick2DiskWindow, which the namespace keeps apart from the
// window class of the same name.
class Tarnwick2DiskWindow : public Ui_Tarnwick2DiskWindow {};
} // namespace Ui
