#pragma once
// Answers the modal boxes and dialogs a window opens, the way a user at the screen would, so no
// test waits on one. Every 20 ms it looks at the active modal widget: a message box is recorded
// and answered with the next planned answer (Yes when there is one, else the box's escape or OK
// button); any other dialog goes to the dialog handler, or is rejected. A watchdog closes every
// modal widget and the event loop after a time limit, so a forgotten box fails a test instead of
// hanging it.
#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <vector>

struct tarn_seen_box {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button;
    QStringList button_texts; // as shown, in the language Qt's own texts are in
};

class BoxAnswerer : public QObject {
public:
    explicit BoxAnswerer(QObject *parent = nullptr) : QObject(parent)
    {
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start(20);
        clock_.start();
    }

    // Answers for the next message boxes, in order; when none is left, Yes is pressed when the box
    // has it, otherwise its escape button (OK for a one-button box).
    std::deque<QMessageBox::StandardButton> answers;
    std::vector<tarn_seen_box> seen;
    std::function<void(QDialog *)> on_dialog;
    int time_limit_ms = 60000;
    bool timed_out = false;
    // Called on every tick without a modal widget (for example to drive the next step of a test).
    std::function<void()> on_idle;

private:
    void tick()
    {
        if (clock_.elapsed() > time_limit_ms) {
            timed_out = true;
            while (QWidget *w = QApplication::activeModalWidget())
                if (QDialog *d = qobject_cast<QDialog *>(w))
                    d->done(0);
                else
                    w->close();
            QCoreApplication::exit(99);
            return;
        }
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) {
            if (on_idle)
                on_idle();
            return;
        }
        if (QMessageBox *box = qobject_cast<QMessageBox *>(modal)) {
            if (!box->isVisible())
                return;
            QStringList texts;
            for (QAbstractButton *b : box->buttons())
                texts << b->text();
            seen.push_back({box->icon(), box->windowTitle(), box->text(), box->standardButtons(),
                            box->standardButton(box->defaultButton()), texts});
            QMessageBox::StandardButton answer;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            } else if (box->standardButtons() & QMessageBox::Yes) {
                answer = QMessageBox::Yes;
            } else {
                answer = box->standardButton(box->escapeButton());
                if (answer == QMessageBox::NoButton)
                    answer = QMessageBox::Ok;
            }
            if (QAbstractButton *b = box->button(answer))
                b->click();
            else
                box->done(answer);
            return;
        }
        if (QDialog *dialog = qobject_cast<QDialog *>(modal)) {
            if (!dialog->isVisible())
                return;
            if (on_dialog)
                on_dialog(dialog);
            else
                dialog->reject();
        }
    }

    QTimer timer_;
    QElapsedTimer clock_;
};
