#pragma once
// A package directory and engine state for window tests: the window runs for real under the
// offscreen platform, over a disk table the test fills, in a temporary package directory with the
// tests' own language table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "box_answerer.h"
#include "disk.h"
#include "disk_contents.h"
#include "log.h"
#include "main_window.h"
#include "settings.h"
#include "status.h"
#include "test_util.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace tarn_gui_test {

struct DiskFixture {
    const char *name;
    int type;            // 2 USB
    int installed;
    uint64_t size_in_byte;
    int secure_boot = 0;
    int partstyle = 0;
    int is4kn = 0;
    int sb_known = 1;    // the secure-boot state could be read from the disk
    int system_disk = 0; // holds the running system
};

const uint64_t kGiB = 1073741824ULL;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pkg.path().empty());
        ASSERT_NE(getcwd(saved_cwd_, sizeof(saved_cwd_)), nullptr);
        ASSERT_EQ(tarn_test::run("mkdir -p " + pkg.path() + "/boot " + pkg.path() + "/tool " + pkg.path() +
                                 "/tarnwick && head -c 512 /dev/urandom > " + pkg.path() +
                                 "/boot/boot.img && echo 1.0.3 > " + pkg.path() + "/tarnwick/version"),
                  0);
        use_languages(TARN_GUI_FIXTURES "/languages.json");
        ASSERT_EQ(chdir(pkg.path().c_str()), 0);
        tarnwick_log_init("./log.txt");
        snprintf(g_ini_file, sizeof(g_ini_file), "./Tarnwick2Disk.ini");
        setenv("LANG", "en_US.UTF-8", 1);
        g_cur_language[0] = '\0';
        g_cur_part_style = 0;
        g_cur_show_all = 0;
        g_current_progress = TARN_PROGRESS_IDLE;
        ASSERT_EQ(tarnwick_disk_list_alloc(), 0);
        g_disk_num = 0;
    }

    void TearDown() override
    {
        delete window;
        window = nullptr;
        tarnwick_disk_list_free();
        if (chdir(saved_cwd_) != 0)
            ADD_FAILURE() << "cannot return to " << saved_cwd_;
    }

    void use_languages(const std::string &fixture)
    {
        ASSERT_EQ(tarn_test::run("cp '" + fixture + "' " + pkg.path() + "/tool/languages.json"), 0);
    }
    void write_languages(const std::string &text)
    {
        ASSERT_TRUE(tarn_test::write_file(pkg.file("tool/languages.json"), text.data(), text.size()));
    }
    void write_settings(const std::string &text)
    {
        ASSERT_TRUE(tarn_test::write_file(pkg.file("Tarnwick2Disk.ini"), text.data(), text.size()));
        tarnwick_load_cfg();
    }
    std::string settings() const
    {
        std::vector<unsigned char> d = tarn_test::read_file(pkg.file("Tarnwick2Disk.ini"));
        return std::string(d.begin(), d.end());
    }
    std::string log() const
    {
        std::vector<unsigned char> d = tarn_test::read_file(pkg.file("log.txt"));
        return std::string(d.begin(), d.end());
    }

    tarnwick_disk &add_disk(const DiskFixture &s)
    {
        tarnwick_disk &d = g_disk_list[g_disk_num++];
        memset(&d, 0, sizeof(d));
        tarnwick_fill_disk_names(&d, s.name);
        snprintf(d.disk_model, sizeof(d.disk_model), "Tarn Stick (%s)", s.type == 2 ? "USB" : "SATA");
        d.type = s.type;
        d.size_in_byte = s.size_in_byte;
        tarnwick_fill_size_text(&d);
        d.is4kn = s.is4kn;
        d.installed = s.installed;
        if (s.installed)
            snprintf(d.installed_ver, sizeof(d.installed_ver), "1.0.2");
        d.installed_secure_boot = s.secure_boot;
        d.installed_partstyle = s.partstyle;
        d.installed_sb_known = s.installed ? s.sb_known : 0;
        d.system_disk = s.system_disk;
        if (s.system_disk)
            snprintf(d.system_reason, sizeof(d.system_reason), "holds /");
        return d;
    }

    // Constructs and shows the window, which runs its first-show initialisation.
    void open_window()
    {
        window = new Tarnwick2DiskWindow();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    template <class T> T *find(const char *name) const
    {
        T *w = window->findChild<T *>(QString::fromUtf8(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QComboBox *combo() const { return find<QComboBox>("comboBoxDevice"); }
    QAction *action(const char *name) const { return find<QAction>(name); }
    QPushButton *button(const char *name) const { return find<QPushButton>(name); }
    QString current_disk() const
    {
        QComboBox *c = combo();
        return c->currentIndex() < 0 ? QString() : QString::fromUtf8(g_disk_list[c->currentData().toInt()].disk_name);
    }

    // Runs the event loop until done() holds or the answerer's watchdog fires.
    template <class F> bool wait_until(F done, int ms = 30000)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms || answerer.timed_out)
                return false;
            QTest::qWait(10);
        }
        return true;
    }

    tarn_test::TempDir pkg;
    Tarnwick2DiskWindow *window = nullptr;
    BoxAnswerer answerer;

private:
    char saved_cwd_[PATH_MAX];
};

// Text of a language key as the fixture table holds it for English, "#@" turned into line breaks.
inline QString english(const char *key)
{
    QString text;
    QFile f(QString::fromUtf8(TARN_GUI_FIXTURES "/languages.json"));
    if (f.open(QIODevice::ReadOnly))
        text = QJsonDocument::fromJson(f.readAll()).array().at(0).toObject().value(QLatin1String(key)).toString();
    return text.replace(QLatin1String("#@"), QLatin1String("\r\n"));
}

// The fixture's English description of a disk, as the confirmations show it.
inline QString english_disk(const tarnwick_disk &d, const char *mounted_key = "STR_DISK_MOUNTED")
{
    tarnwick_partitions p;
    tarnwick_read_partitions(&d, &p);
    QString parts = !p.style        ? english("STR_PARTS_NONE")
                    : !p.readable   ? english("STR_PARTS_UNREADABLE").arg(QString::fromUtf8(p.style))
                    : p.count == 0  ? english("STR_PARTS_EMPTY").arg(QString::fromUtf8(p.style))
                        : english("STR_PARTS_LIST").arg(QString::fromUtf8(p.style), QString::number(p.count),
                                                        QString::fromUtf8(p.list));
    // an image file is marked once, by the language's mark
    char model[sizeof(d.disk_model) + 64];
    tarnwick_disk_shown_model(&d, english("STR_IMAGE_FILE").toUtf8().constData(), model, sizeof(model));
    return english("STR_DISK_DESC")
        .arg(QString::fromUtf8(d.disk_name), QString::fromUtf8(d.human_readable_size),
             QString::fromUtf8(model), parts,
             english(tarnwick_is_disk_mounted(d.disk_path) ? mounted_key : "STR_DISK_NOT_MOUNTED"));
}

// A confirmation's text for the disk (the non-destructive install's one tells that it does not
// unmount).
inline QString english_confirm(const char *key, const tarnwick_disk &d)
{
    bool keeps = strcmp(key, "STR_PART_RESIZE_TIP") == 0;
    return english(key).arg(english_disk(d, keeps ? "STR_DISK_MOUNTED_KEPT" : "STR_DISK_MOUNTED"));
}

// A failure box's text: the reason and the log in the package directory (the current one).
inline QString english_failure(const char *key, const QString &reason)
{
    char cwd[PATH_MAX];
    QString log = QString::fromUtf8(getcwd(cwd, sizeof(cwd)) ? cwd : "") + QString::fromUtf8("/log.txt");
    return english(key).arg(reason, log);
}

// The success box of an install: what next, and with secure boot the MokManager steps.
inline QString english_success(const char *key, const char *next_key, const std::string &part1, bool secure_boot)
{
    QString text = english(key);
    if (next_key)
        // The window keeps a path on one line: a word joiner after each slash.
        text += QString::fromUtf8("\r\n\r\n") +
                english(next_key).arg(QString::fromStdString(part1).replace(QLatin1Char('/'), QString::fromUtf8("/\u2060")));
    if (secure_boot)
        text += QString::fromUtf8("\r\n\r\n") + english("STR_MOK_STEPS");
    return text;
}

} // namespace tarn_gui_test
