#pragma once
// Widget holder of the persistence file dialog, in the form designer's manner: fixed geometries,
// no layouts.
#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>

class Ui_PersistDialog {
public:
    QLabel *labelIntro;
    QLabel *labelIso;
    QLineEdit *lineEditIso;
    QLabel *labelSize;
    QSpinBox *spinBoxSize;
    QLabel *labelFile;
    QPushButton *pushButtonOK;
    QPushButton *pushButtonCancel;

    void setupUi(QDialog *PersistDialog)
    {
        if (PersistDialog->objectName().isEmpty())
            PersistDialog->setObjectName(QString::fromUtf8("PersistDialog"));
        PersistDialog->resize(460, 250);
        labelIntro = new QLabel(PersistDialog);
        labelIntro->setObjectName(QString::fromUtf8("labelIntro"));
        labelIntro->setGeometry(QRect(15, 10, 430, 64));
        labelIntro->setWordWrap(true);
        labelIso = new QLabel(PersistDialog);
        labelIso->setObjectName(QString::fromUtf8("labelIso"));
        labelIso->setGeometry(QRect(15, 82, 430, 20));
        lineEditIso = new QLineEdit(PersistDialog);
        lineEditIso->setObjectName(QString::fromUtf8("lineEditIso"));
        lineEditIso->setGeometry(QRect(15, 104, 430, 26));
        lineEditIso->setMaxLength(1024);
        labelSize = new QLabel(PersistDialog);
        labelSize->setObjectName(QString::fromUtf8("labelSize"));
        labelSize->setGeometry(QRect(15, 142, 250, 26));
        spinBoxSize = new QSpinBox(PersistDialog);
        spinBoxSize->setObjectName(QString::fromUtf8("spinBoxSize"));
        spinBoxSize->setGeometry(QRect(275, 142, 170, 26));
        labelFile = new QLabel(PersistDialog);
        labelFile->setObjectName(QString::fromUtf8("labelFile"));
        labelFile->setGeometry(QRect(15, 174, 430, 22));
        pushButtonOK = new QPushButton(PersistDialog);
        pushButtonOK->setObjectName(QString::fromUtf8("pushButtonOK"));
        pushButtonOK->setGeometry(QRect(100, 206, 120, 30));
        pushButtonCancel = new QPushButton(PersistDialog);
        pushButtonCancel->setObjectName(QString::fromUtf8("pushButtonCancel"));
        pushButtonCancel->setGeometry(QRect(240, 206, 120, 30));

        retranslateUi(PersistDialog);
        QMetaObject::connectSlotsByName(PersistDialog);
    }

    void retranslateUi(QDialog *PersistDialog)
    {
        PersistDialog->setWindowTitle(QCoreApplication::translate("PersistDialog", "Persistence File", nullptr));
        labelIntro->setText(QCoreApplication::translate(
            "PersistDialog",
            "A live system keeps its changes across reboots in a persistence file beside its ISO on the data "
            "partition. The boot menu then offers \"live, with persistence\".",
            nullptr));
        labelIso->setText(QCoreApplication::translate("PersistDialog", "ISO file on the data partition:", nullptr));
        labelSize->setText(QCoreApplication::translate("PersistDialog", "Size of the persistence file (MiB):", nullptr));
        pushButtonOK->setText(QCoreApplication::translate("PersistDialog", "Create", nullptr));
        pushButtonCancel->setText(QCoreApplication::translate("PersistDialog", "Cancel", nullptr));
    }
};
