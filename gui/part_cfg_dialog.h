#pragma once
// Install options that are not in the main window: space preserved at the end of the disk, 4 KB
// alignment, file system and cluster size of the data partition. One dialog lives as long as the
// window; OK validates and stores, Cancel stores nothing.
#include <QDialog>
#include <QString>
#include <cstdint>

class Ui_PartCfgDialog;

class PartCfgDialog : public QDialog {
    Q_OBJECT

public:
    explicit PartCfgDialog(QWidget *parent = nullptr);
    ~PartCfgDialog() override;

    // Puts the stored values into the widgets before the dialog is opened.
    void load_stored_values();
    void set_texts(const QString &title, const QString &preserve, const QString &align, const QString &fs,
                   const QString &cluster, const QString &ok, const QString &cancel);

    bool reserve_enabled;
    int reserve_unit;       // 0 MB, 1 GB
    bool align_4kb;
    int64_t reserve_value;  // in reserve_unit
    int fs_type;            // 0 exFAT, 1 NTFS
    int cluster_sectors;    // 0: default
    QString msg_space_invalid;
    QString msg_title_error;
    QString msg_cluster_invalid;

private slots:
    void on_pushButtonOK_clicked();
    void on_pushButtonCancel_clicked();
    void on_checkBox_stateChanged(int arg1);

private:
    void show_error(const QString &text);

    Ui_PartCfgDialog *ui;
};
