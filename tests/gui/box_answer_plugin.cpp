// A Qt generic plugin for tests that run the real Tarnwick2Disk program: loaded from outside with
// QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=tarnanswer, it answers every message box (writing
// "title|text" lines to the file named by TARN_BOX_LOG) and closes the main window once it has been
// shown, so the program runs its whole start-up and shutdown without anyone at the screen.
#include <QFile>
#include <QGenericPlugin>
#include <QMainWindow>
#include <QTextStream>

#include "box_answerer.h"

class AnswerAndClose : public QObject {
public:
    AnswerAndClose()
    {
        answerer_ = new BoxAnswerer(this);
        answerer_->time_limit_ms = 30000;
        answerer_->on_idle = [this] { close_main_window(); };
        log_path_ = qEnvironmentVariable("TARN_BOX_LOG");
        QObject::connect(&flush_, &QTimer::timeout, this, [this] { write_seen(); });
        flush_.start(20);
    }

private:
    void write_seen()
    {
        if (log_path_.isEmpty() || written_ >= answerer_->seen.size())
            return;
        QFile f(log_path_);
        if (!f.open(QIODevice::Append | QIODevice::Text))
            return;
        QTextStream out(&f);
        for (; written_ < answerer_->seen.size(); written_++)
            out << answerer_->seen[written_].title << "|" << answerer_->seen[written_].text << "\n";
    }

    void close_main_window()
    {
        write_seen();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<QMainWindow *>(w) && w->isVisible()) {
                if (++visible_ticks_ > 5)
                    w->close();
                return;
            }
    }

    BoxAnswerer *answerer_;
    QTimer flush_;
    QString log_path_;
    size_t written_ = 0;
    int visible_ticks_ = 0;
};

class BoxAnswerPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "box_answer_plugin.json")

public:
    QObject *create(const QString &, const QString &) override { return new AnswerAndClose; }
};

#include "box_answer_plugin.moc"
