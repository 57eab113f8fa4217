#pragma once
// The installer's one window: the disk list, the version in the package and on the chosen disk,
// the status with its progress bar, Install and Update, and the Option, Language and Help menus.
// It drives the engine only through the dispatcher and the engine's globals.
#include <QActionGroup>
#include <QJsonArray>
#include <QMainWindow>
#include <QMessageBox>
#include <QTranslator>

#include "frontend.h"
#include "ui_main_window.h"

struct tarnwick_disk;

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
    // The disk chosen when the window opens (a --device disk); empty for the default choice.
    void set_first_disk(const QString &name) { first_disk = name; }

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
    void on_actionAbout_triggered();

private:
    // Connected by hand in the constructor: the action exists only after setupUi has connected the
    // slots by name, so it is no slot (a slot would draw connectSlotsByName's warning).
    void on_actionInstall_Non_Destructive_triggered();
    void on_actionPersistence_File_triggered();
    void show_persist_result(int data);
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
    bool confirm_twice(const char *first_key, const char *second_key, const tarnwick_disk &d);
    void start_job();
    QMessageBox::StandardButton show_box(QMessageBox::Icon icon, const char *title_key, const char *text_key,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                         QMessageBox::StandardButton default_button = QMessageBox::NoButton);
    // The same with a text the caller has put together.
    QMessageBox::StandardButton show_text_box(QMessageBox::Icon icon, const char *title_key, const QString &text,
                                              QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                              QMessageBox::StandardButton default_button = QMessageBox::NoButton);
    // The text of key in the current language, line breaks made; empty when there is none.
    QString text_of_key(const char *key);
    // "Disk: sdb (16 GB, SanDisk Ultra (USB))" and what is on it, for the confirmations; a mounted
    // disk is described by the text of mounted_key (what the operation does about it).
    QString disk_description(const tarnwick_disk &d, const char *mounted_key = "STR_DISK_MOUNTED");
    // A failure box's text: the key's text with the reason and the log's full path put in.
    QString failure_text(const char *key, const QString &reason);
    // The actions the busy rule would refuse are off while a job runs.
    void set_job_controls(bool running);
    // The line under the progress bar: a note when idle, rate and time left during a job.
    void show_status_note(const QString &text);
    // An idle note by its language key (and the text put in for %1), shown again in the new
    // language after a switch.
    void show_status_key(const char *key, const QString &arg = QString());
    // The device list's entry of a disk, in the current language.
    QString disk_entry_text(const tarnwick_disk &d);
    // A disk's model text as the list and the confirmations show it: an image file marked once,
    // by the language's mark.
    QString shown_model(const tarnwick_disk &d);
    // The text of a mark's key, or the English mark when the language table has none.
    QString mark_text(const char *key, const char *english);
    // Loads Qt's own translations (buttons of message boxes) for the current language.
    void load_qt_translation(const QString &locale);
    void note_secure_change(bool was_on, const tarnwick_disk &d);

    QActionGroup *part_style_group;
    QActionGroup *lang_group;
    QJsonArray lang_array;
    PartCfgDialog *part_cfg_dlg;
    MyQThread *worker;
    Ui_Tarnwick2DiskWindow *ui;
    bool init_done = false;
    QTranslator qt_translator;
    tarnwick_job_meter job_meter;
    int job_fs_type = 0;    // the running install's file system of partition 1
    bool job_running_now = false;
    bool filling_list = false;
    QString first_disk;             // chosen when the window opens (the first --device)
    const char *note_key = nullptr; // the idle note shown, by key; null when none or not by key
    QString note_arg;
};

// Rich text of the two version labels. The version on a disk is read from the disk, so it is put
// in as text, never as markup.
inline QString version_label_text(const char *version)
{
    return QString::fromUtf8("<html><head/><body><p><span style=\" font-size:20pt; font-weight:600; "
                             "color:#2d8e57;\">%1</span></p></body></html>")
        .arg(QString::fromUtf8(version).toHtmlEscaped());
}
