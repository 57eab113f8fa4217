/*
 * Builds the fixed-size form that PartCfgDialog reads and fills. setupUi creates and places the
 * widgets, adds blank combo box entries, has retranslateUi name them, selects the defaults and
 * connects the slots last, so none of these steps runs a dialog slot by that connection. The entry
 * order is part of the contract, because the dialog stores the selected indexes as its option
 * values.
 */
#pragma once
// Widget holder of the partition configuration dialog, in the form designer's manner. The dialog
// has no layouts: every widget has a fixed geometry.
#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

// Holds pointers only: they are set by setupUi, and the widgets are deleted by their Qt parents,
// not by this class.
class Ui_PartCfgDialog {
public:
    QPushButton *pushButtonOK;
    QPushButton *pushButtonCancel;
    QGroupBox *groupBox;
    QCheckBox *checkBox;
    QGroupBox *groupBox_2;
    QLineEdit *lineEdit;
    QGroupBox *groupBox_3;
    QComboBox *comboBox;
    QGroupBox *groupBox_4;
    QCheckBox *checkBox_2;
    QGroupBox *groupBox_5;
    QLabel *labelFsType;
    QComboBox *comboBoxFsType;
    QGroupBox *groupBox_6;
    QLabel *labelClusterSize;
    QLineEdit *lineEditClusterSize;

    void setupUi(QDialog *PartCfgDialog)
    {
        if (PartCfgDialog->objectName().isEmpty())
            PartCfgDialog->setObjectName(QString::fromUtf8("PartCfgDialog"));
        // The lowest frame ends at y = 250 + 51 = 301 and the buttons span 310 to 340, which fits
        // the height of 358. A new row means moving the buttons and raising this height by hand.
        PartCfgDialog->resize(420, 358);
        pushButtonOK = new QPushButton(PartCfgDialog);
        pushButtonOK->setObjectName(QString::fromUtf8("pushButtonOK"));
        pushButtonOK->setGeometry(QRect(90, 310, 90, 30));
        pushButtonCancel = new QPushButton(PartCfgDialog);
        pushButtonCancel->setObjectName(QString::fromUtf8("pushButtonCancel"));
        pushButtonCancel->setGeometry(QRect(230, 310, 90, 30));
        groupBox = new QGroupBox(PartCfgDialog);
        groupBox->setObjectName(QString::fromUtf8("groupBox"));
        groupBox->setGeometry(QRect(10, 10, 400, 51));
        checkBox = new QCheckBox(groupBox);
        checkBox->setObjectName(QString::fromUtf8("checkBox"));
        checkBox->setGeometry(QRect(10, 10, 381, 41));
        groupBox_2 = new QGroupBox(PartCfgDialog);
        groupBox_2->setObjectName(QString::fromUtf8("groupBox_2"));
        groupBox_2->setGeometry(QRect(10, 60, 200, 60));
        lineEdit = new QLineEdit(groupBox_2);
        lineEdit->setObjectName(QString::fromUtf8("lineEdit"));
        // Positions count from the parent frame: (10, 20) inside groupBox_2 at (10, 60) is (20,
        // 80) in the dialog.
        lineEdit->setGeometry(QRect(10, 20, 181, 26));
        // Fourteen digits, at most 99999999999999, fit a 64-bit integer, so toLongLong in the OK
        // handler cannot overflow.
        lineEdit->setMaxLength(14);
        // Off together with the unit box until checkBox is ticked; on_checkBox_stateChanged
        // switches both.
        lineEdit->setEnabled(false);
        groupBox_3 = new QGroupBox(PartCfgDialog);
        groupBox_3->setObjectName(QString::fromUtf8("groupBox_3"));
        groupBox_3->setGeometry(QRect(210, 60, 200, 60));
        comboBox = new QComboBox(groupBox_3);
        // The two blank entries must exist before retranslateUi runs, since setItemText only
        // changes entries that are there.
        comboBox->addItem(QString());
        comboBox->addItem(QString());
        comboBox->setObjectName(QString::fromUtf8("comboBox"));
        comboBox->setGeometry(QRect(10, 20, 181, 26));
        comboBox->setEnabled(false);
        groupBox_4 = new QGroupBox(PartCfgDialog);
        groupBox_4->setObjectName(QString::fromUtf8("groupBox_4"));
        groupBox_4->setGeometry(QRect(10, 130, 401, 51));
        checkBox_2 = new QCheckBox(groupBox_4);
        checkBox_2->setObjectName(QString::fromUtf8("checkBox_2"));
        checkBox_2->setGeometry(QRect(10, 18, 381, 24));
        checkBox_2->setChecked(true);
        groupBox_5 = new QGroupBox(PartCfgDialog);
        groupBox_5->setObjectName(QString::fromUtf8("groupBox_5"));
        groupBox_5->setGeometry(QRect(10, 190, 401, 51));
        labelFsType = new QLabel(groupBox_5);
        labelFsType->setObjectName(QString::fromUtf8("labelFsType"));
        // The label ends at x = 130 and the combo box starts at 140. A longer translation cannot
        // push it aside, so fit_text shrinks the font instead.
        labelFsType->setGeometry(QRect(10, 15, 120, 21));
        comboBoxFsType = new QComboBox(groupBox_5);
        // Index 0 becomes exFAT and index 1 NTFS, the values fs_type uses; swapping them would
        // also swap the cluster limits checked on OK.
        comboBoxFsType->addItem(QString());
        comboBoxFsType->addItem(QString());
        comboBoxFsType->setObjectName(QString::fromUtf8("comboBoxFsType"));
        comboBoxFsType->setGeometry(QRect(140, 12, 241, 26));
        groupBox_6 = new QGroupBox(PartCfgDialog);
        groupBox_6->setObjectName(QString::fromUtf8("groupBox_6"));
        groupBox_6->setGeometry(QRect(10, 250, 401, 51));
        labelClusterSize = new QLabel(groupBox_6);
        labelClusterSize->setObjectName(QString::fromUtf8("labelClusterSize"));
        labelClusterSize->setGeometry(QRect(10, 15, 200, 21));
        lineEditClusterSize = new QLineEdit(groupBox_6);
        lineEditClusterSize->setObjectName(QString::fromUtf8("lineEditClusterSize"));
        lineEditClusterSize->setGeometry(QRect(220, 12, 161, 26));
        // Ten digits can still exceed an int, as 9999999999 does; the OK handler then sees the
        // conversion fail and refuses the text.
        lineEditClusterSize->setMaxLength(10);

        retranslateUi(PartCfgDialog);
        // Selects GB, matching the dialog's initial reserve_unit of 1.
        comboBox->setCurrentIndex(1);
        comboBoxFsType->setCurrentIndex(0);
        // Needs the object names set above: pushButtonOK is matched to on_pushButtonOK_clicked,
        // for example.
        QMetaObject::connectSlotsByName(PartCfgDialog);
    }

    void retranslateUi(QDialog *PartCfgDialog)
    {
        PartCfgDialog->setWindowTitle(QCoreApplication::translate("PartCfgDialog", "Partition Configuration", nullptr));
        pushButtonOK->setText(QCoreApplication::translate("PartCfgDialog", "OK", nullptr));
        pushButtonCancel->setText(QCoreApplication::translate("PartCfgDialog", "Cancel", nullptr));
        // The frames carry no titles; they only group the widgets visually.
        groupBox->setTitle(QString());
        checkBox->setText(QCoreApplication::translate("PartCfgDialog", "Preserve some space at the end of the disk", nullptr));
        groupBox_2->setTitle(QString());
        groupBox_3->setTitle(QString());
        comboBox->setItemText(0, QCoreApplication::translate("PartCfgDialog", "MB", nullptr));
        comboBox->setItemText(1, QCoreApplication::translate("PartCfgDialog", "GB", nullptr));
        groupBox_4->setTitle(QString());
        checkBox_2->setText(QCoreApplication::translate("PartCfgDialog", "Align partitions with 4KB", nullptr));
        groupBox_5->setTitle(QString());
        labelFsType->setText(QCoreApplication::translate("PartCfgDialog", "Filesystem:", nullptr));
        comboBoxFsType->setItemText(0, QCoreApplication::translate("PartCfgDialog", "exFAT", nullptr));
        comboBoxFsType->setItemText(1, QCoreApplication::translate("PartCfgDialog", "NTFS", nullptr));
        groupBox_6->setTitle(QString());
        labelClusterSize->setText(QCoreApplication::translate("PartCfgDialog", "Cluster Size (sectors):", nullptr));
    }
};

namespace Ui {
// Lets the holder be called Ui::PartCfgDialog beside the global dialog class of that name.
class PartCfgDialog : public Ui_PartCfgDialog {};
} // namespace Ui
