#pragma once
// The installer's own command-line options, looked for in the arguments Qt has left.
#include <QStringList>

struct tarnwick_startup_options {
    QString log_file = QString::fromUtf8("./log.txt");
    QString ini_file = QString::fromUtf8("./Tarnwick2Disk.ini");
    bool log_set = false;  // -l given: otherwise the log's place depends on the package directory
    bool ini_set = false;
    QStringList devices;   // --device PATH, each one: block devices the disk table leaves out
};

// "-l PATH" sets the log file, "-i PATH" the settings file, "--device PATH" adds a disk. An option counts only when another
// argument follows it, and that argument is taken whatever it looks like; a later occurrence wins.
// args[0] is the program.
tarnwick_startup_options tarnwick_parse_options(const QStringList &args);
