// Progress and results of the worker's jobs, delivered queued on the window's thread.
#include <QPushButton>

#include "frontend.h"
#include "main_window.h"
#include "persist.h"
#include "worker_thread.h"

namespace {

const char *const kStepKeys[] = {
    "STR_STEP_START", "STR_STEP_CHECK", "STR_STEP_CLEAR", "STR_STEP_DECODE", "STR_STEP_DATA_FS", "STR_STEP_EFI",
    "STR_STEP_STAGE1", "STR_STEP_FLUSH", "STR_STEP_VERIFY", "STR_STEP_TABLE", "STR_STEP_DONE",
};

// By tarnwick_persist_step.
const char *const kPersistStepKeys[] = {
    "STR_PERSIST_STEP_CHECK", "STR_PERSIST_STEP_WRITE", "STR_PERSIST_STEP_MKFS", "STR_PERSIST_STEP_VERIFY",
    "STR_STEP_DONE",
};

} // namespace

void Tarnwick2DiskWindow::set_job_controls(bool running)
{
    job_running_now = running;
    ui->ButtonRefresh->setEnabled(!running);
    ui->ButtonInstall->setEnabled(!running);
    ui->ButtonUpdate->setEnabled(!running);
    ui->actionClear_Tarnwick->setEnabled(!running);
    if (QAction *nondestr = findChild<QAction *>(QString::fromUtf8("actionInstall_Non_Destructive")))
        nondestr->setEnabled(!running);
    if (QAction *persist = findChild<QAction *>(QString::fromUtf8("actionPersistence_File")))
        persist->setEnabled(!running);
}

void Tarnwick2DiskWindow::show_status_key(const char *key, const QString &arg)
{
    QString text = text_of_key(key);
    if (!arg.isEmpty())
        text = text.arg(arg);
    show_status_note(text);
    note_key = key;
    note_arg = arg;
}

void Tarnwick2DiskWindow::show_status_note(const QString &text)
{
    note_key = nullptr;
    note_arg.clear();
    // The window has no room for both: while idle a note takes the place of the empty bar; during
    // a job the bar itself carries the rate and the time left.
    ui->labelStatusDetail->setText(text);
    bool note = !text.isEmpty() && !job_running_now;
    ui->labelStatusDetail->setVisible(note);
    ui->progressBar->setVisible(!note);
    if (job_running_now && !text.isEmpty())
        ui->progressBar->setFormat(QString::fromUtf8("%p%  \u00b7  ") + text);
    else
        ui->progressBar->setFormat(QString::fromUtf8("%p%"));
}

void Tarnwick2DiskWindow::set_percent(int percent)
{
    ui->progressBar->setValue(percent);
    QString title;
    if (!job_running_now) {
        lang_string(QString::fromUtf8("STR_STATUS"), title);
        ui->groupBoxStatus->setTitle(title);
        return;
    }
    // While a job runs the title names its step, never the idle "READY".
    QString step;
    bool moves_data = false;
    if (worker->run_type == 3) {
        step = text_of_key("STR_STEP_SCRIPT");
    } else if (worker->run_type == 4) {
        step = text_of_key(kPersistStepKeys[tarnwick_persist_step_of_percent(percent)]);
        moves_data = true; // every step of it reads or writes the disk
    } else {
        moves_data = tarnwick_step_moves_data(tarnwick_step_of_percent(percent));
        step = text_of_key(kStepKeys[tarnwick_step_of_percent(percent)]);
        if (tarnwick_step_of_percent(percent) == TARN_STEP_DATA_FS)
            step = step.arg(QString::fromUtf8(job_fs_type == 1 ? "NTFS" : "exFAT"));
    }
    title = text_of_key("STR_STATUS_RUNNING").arg(step);
    if (percent != 0)
        title += QString::asprintf(" %d%%", percent);
    ui->groupBoxStatus->setTitle(title);

    if (worker->run_type == 3) {
        show_status_note(QString()); // the script reports no progress of its own
        return;
    }
    tarnwick_job_sample s = tarnwick_meter_sample(&job_meter, percent);
    QString rate = QString::number(s.rate, 'f', 1);
    // No rate while the step moves no data (the boot images are decoded in memory).
    // At the end the rate is the job's average.
    bool moving = (moves_data || percent >= 100) && job_meter.stats_ok;
    char left[24] = "";
    if (s.seconds_left > 0 && percent < 100)
        tarnwick_format_clock(left, sizeof(left), s.seconds_left);
    if (moving && left[0])
        show_status_note(text_of_key("STR_STATUS_RATE").arg(rate, QString::fromUtf8(left)));
    else if (moving)
        show_status_note(text_of_key("STR_STATUS_RATE_ONLY").arg(rate));
    else if (left[0])
        show_status_note(text_of_key("STR_STATUS_LEFT_ONLY").arg(QString::fromUtf8(left)));
    else
        show_status_note(QString());
}

void Tarnwick2DiskWindow::thread_event(int msg, int data)
{
    const char *ok_key;
    const char *fail_key;
    switch (msg) {
    case 1:
        set_percent(data);
        return;
    case 2:
    case 4:
        ok_key = "STR_INSTALL_SUCCESS";
        fail_key = "STR_INSTALL_FAILED";
        break;
    case 3:
        ok_key = "STR_UPDATE_SUCCESS";
        fail_key = "STR_UPDATE_FAILED";
        break;
    case 5:
        ok_key = nullptr; // the persistence file's own result box
        fail_key = nullptr;
        break;
    default:
        return;
    }

    // The disk list is rebuilt here, on the thread that reads it, and only while the engine is
    // idle: a running engine job keeps a pointer to its disk's record.
    int index = worker->disk_index;
    QString disk_path = index >= 0 && index < g_disk_num ? QString::fromUtf8(g_disk_list[index].disk_path) : QString();
    QString disk_name = index >= 0 && index < g_disk_num ? QString::fromUtf8(g_disk_list[index].disk_name) : QString();
    if (g_current_progress.load() == TARN_PROGRESS_IDLE) {
        tarnwick_disk_table_refresh();
    }
    if (msg == 5) {
        show_persist_result(data);
    } else if (data == 0) {
        // What to do next: where the ISO files go and, with secure boot, the way through MokManager.
        QString text = text_of_key(ok_key);
        if (msg != 3 && !disk_path.isEmpty()) {
            char part1[80];
            tarnwick_partition_path(disk_path.toUtf8().constData(), 1, part1, sizeof(part1));
            // A path is never broken across lines: a word joiner after each slash.
            QString path = QString::fromUtf8(part1).replace(QLatin1Char('/'), QString::fromUtf8("/\u2060"));
            text += QString::fromUtf8("\r\n\r\n") +
                    text_of_key(msg == 2 ? "STR_NEXT_COPY" : "STR_NEXT_COPY_PART1").arg(path);
        }
        if (worker->secure_boot)
            text += QString::fromUtf8("\r\n\r\n") + text_of_key("STR_MOK_STEPS");
        show_text_box(QMessageBox::Information, "STR_INFO", text);
    } else {
        show_text_box(QMessageBox::Critical, "STR_ERROR",
                      failure_text(fail_key, QString::fromUtf8(worker->fail_reason)));
    }

    set_job_controls(false);
    set_percent(0);
    show_status_note(QString());
    // The disk that now stands at the job's index of the rebuilt list is selected; after a
    // persistence file, which changes no table, the disk it was made on.
    if (msg == 5)
        FillDeviceList(disk_name);
    else
        FillDeviceList(index >= 0 && index < g_disk_num ? QString::fromUtf8(g_disk_list[index].disk_name) : QString());
}
