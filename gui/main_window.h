#pragma once
// The installer's one window: the disk list, the version in the package and on the chosen disk,
// the status with its progress bar, Install and Update, and the Option, Language and Help menus.
// It drives the engine only through the dispatcher and the engine's globals.
#include <QActionGroup>
#include <QJsonArray>
#include <QMainWindow>
#include <QMessageBox>

#include "ui_main_window.h"

class PartCfgDialog;
class MyQThread;

// Ordering of the Language menu: names beginning with "Chinese Simplified" first, then by UTF-16
// code units.
bool LangCompare(const QString &a, const QString &b);

struct tarnwick_disk;

class Tarnwick2DiskWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit Tarnwick2DiskWindow(QWidget *parent = nullptr);
    ~Tarnwick2DiskWindow() override;

    // Refills the device combo box; selects curdisk when listed, otherwise the default disk.
    void FillDeviceList(const QString &curdisk);
    void set_percent(int percent);
    // Text of key in the current language, "#@" turned into line breaks; text stays as it was when
    // no language is current.
    void lang_string(const QString &key, QString &text);
    void update_ui_language();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void thread_event(int msg, int data);
    void part_style_check_action(QAction *act);
    void lang_check_action(QAction *act);
    void on_ButtonInstall_clicked();
    void on_ButtonUpdate_clicked();
    void on_ButtonRefresh_clicked();
    void on_comboBoxDevice_currentIndexChanged(int index);
    void on_actionPartition_Configuration_triggered();
    void on_actionClear_Tarnwick_triggered();
    void on_actionShow_All_Devices_toggled(bool arg1);
    void on_actionSecure_Boot_Support_triggered();
    void on_actionInstall_Non_Destructive_triggered();
    void on_actionAbout_triggered();

private:
    void OnInitWindow();
    void setup_runtime_layout();
    void build_language_menu();
    // The device group's title: the given text and the space the dialog preserves.
    void update_device_title(QString title);

    // Shared pieces of the operations.
    bool job_running();
    // A system disk is refused with a box (and a log line); true when it was.
    bool refused_system_disk(const tarnwick_disk &d);
    int chosen_disk_index();
    bool confirm_twice();
    void start_job();
    QMessageBox::StandardButton show_box(QMessageBox::Icon icon, const char *title_key, const char *text_key,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                         QMessageBox::StandardButton default_button = QMessageBox::NoButton);

    QActionGroup *part_style_group;
    QActionGroup *lang_group;
    QJsonArray lang_array;
    PartCfgDialog *part_cfg_dlg;
    MyQThread *worker;
    Ui_Tarnwick2DiskWindow *ui;
    bool init_done = false;
};

// Rich text of the two version labels. The version on a disk is read from the disk, so it is put
// in as text, never as markup.
inline QString version_label_text(const char *version)
{
    return QString::fromUtf8("<html><head/><body><p><span style=\" font-size:20pt; font-weight:600; "
                             "color:#2d8e57;\">%1</span></p></body></html>")
        .arg(QString::fromUtf8(version).toHtmlEscaped());
}
