// boot-analyzer in a log directory that someone else can write: planted symbolic links, FIFOs
// and directories in place of its inputs and reports, reports that cannot be written in full,
// logs that cannot be read to their end, and output that cannot be written.
#include "analyzer_test_util.h"

#include <sys/stat.h>

using analyzer_test::file_exists;
using analyzer_test::quote;
using analyzer_test::read_text;
using analyzer_test::run_analyzer;
using analyzer_test::write_file;

namespace {

const char *const report_names[] = {"report.json", "report.txt", "analysis.meta"};

std::string listing(const std::string &dir)
{
    std::string out;
    tarn_test::run("ls -A " + quote(dir), &out);
    return out;
}

// A boot with something in every input, so that a refused input shows in the reports.
void write_inputs(const tarn_test::TempDir &dir)
{
    analyzer_test::trace_writer w;
    w.event(5, 1000);
    ASSERT_TRUE(write_file(dir.file("serial.log"), "Linux version 6.1\ndebian login:\n"));
    ASSERT_TRUE(write_file(dir.file("trace.bin"), w.bytes));
    ASSERT_TRUE(write_file(dir.file("env.txt"), "HOST_CPU: Intel\n"));
    ASSERT_TRUE(write_file(dir.file("qemu.cmdline"), "qemu-system-x86_64 -m 1024\n"));
}

TEST(LogDirSafety, PlantedInputsCountAsMissing)
{
    tarn_test::TempDir secret_dir;
    std::string secret = secret_dir.file("secret");
    ASSERT_TRUE(write_file(secret, "HOST_CPU: root-only secret\nLinux version secret\n"));
    struct input_case {
        const char *name;
        const char *missing_shows;   // what the reports say of the input when it counts as missing
    };
    const input_case inputs[] = {
        {"serial.log", "HAS_SERIAL=0\n"},
        {"trace.bin", "HAS_TRACE=0\n"},
        {"env.txt", "--- Environment ---\n  (not available)\n"},
        {"qemu.cmdline", "--- QEMU Command Line ---\n  (not available)\n"},
    };
    const char *const plants[] = {"symlink", "fifo", "directory"};
    for (const input_case &in : inputs) {
        for (const char *plant : plants) {
            std::string what = std::string(in.name) + " as " + plant;
            tarn_test::TempDir dir;
            write_inputs(dir);
            std::string path = dir.file(in.name);
            ASSERT_EQ(unlink(path.c_str()), 0) << what;
            std::string note;
            if (std::string(plant) == "symlink") {
                ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0) << what;
                note = "Note: " + path + " is a symbolic link; taken as missing\n";
            } else if (std::string(plant) == "fifo") {
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << what;
                note = "Note: " + path + " is a FIFO; taken as missing\n";
            } else {
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << what;
                note = "Note: " + path + " is a directory; taken as missing\n";
            }
            // A FIFO without a writer must not make the analyzer wait.
            analyzer_test::run_result r = run_analyzer("analyze " + quote(dir.path()), "timeout 20");
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            EXPECT_EQ(r.err, note) << what;
            std::string reports = read_text(dir.file("report.json")) + read_text(dir.file("report.txt")) +
                                  read_text(dir.file("analysis.meta"));
            EXPECT_NE(reports.find(in.missing_shows), std::string::npos) << what << "\n" << reports;
            EXPECT_EQ(reports.find("secret"), std::string::npos) << what;
        }
    }
}

TEST(LogDirSafety, PlantedReportsAreReplacedNotFollowed)
{
    tarn_test::TempDir dir, elsewhere;
    write_inputs(dir);
    std::string victim = elsewhere.file("victim");
    ASSERT_TRUE(write_file(victim, "precious\n"));
    ASSERT_EQ(symlink(victim.c_str(), dir.file("report.json").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.file("created").c_str(), dir.file("report.txt").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("analysis.meta").c_str(), 0644), 0);

    analyzer_test::run_result r = run_analyzer("analyze " + quote(dir.path()), "umask 022;");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(victim), "precious\n");
    EXPECT_EQ(listing(elsewhere.path()), "victim\n");
    for (const char *name : report_names) {
        struct stat st;
        ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
    EXPECT_NE(read_text(dir.file("analysis.meta")).find("BOOT_RESULT=success\n"), std::string::npos);

    // The mode is 0644 less the caller's umask.
    std::string out;
    ASSERT_EQ(tarn_test::run("umask 077; " + quote(BOOT_ANALYZER) + " analyze " + quote(dir.path()), &out), 0) << out;
    struct stat st;
    ASSERT_EQ(stat(dir.file("report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LogDirSafety, FailedReportLeavesTheOldOneIntact)
{
    // Writes cut short by the file size limit (a full disk as far as the analyzer can tell): the
    // two large reports fail, the previous ones stay as they were, and no temporary file is left.
    tarn_test::TempDir dir;
    write_inputs(dir);
    std::string env;
    for (int i = 0; i < 64; i++)
        env += "KEY" + std::to_string(i) + ": " + std::string(500, 'v') + "\n";
    ASSERT_TRUE(write_file(dir.file("env.txt"), env));
    for (const char *name : report_names)
        ASSERT_TRUE(write_file(dir.file(name), std::string("old ") + name + "\n"));
    std::string out;
    int status = tarn_test::run("trap '' XFSZ; ulimit -f 16; " + quote(BOOT_ANALYZER) + " analyze " +
                                quote(dir.path()), &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out, "Error: failed to generate report for '" + dir.path() + "'\n");
    EXPECT_EQ(read_text(dir.file("report.json")), "old report.json\n");
    EXPECT_EQ(read_text(dir.file("report.txt")), "old report.txt\n");
    EXPECT_EQ(read_text(dir.file("analysis.meta")).rfind("BOOT_RESULT=success\n", 0), 0u);
    EXPECT_EQ(listing(dir.path()), "analysis.meta\nenv.txt\nqemu.cmdline\nreport.html\nreport.json\nreport.txt\nserial.log\n"
                                   "timeline.svg\ntrace.bin\n");
}

TEST(LogDirSafety, LogsThatCannotBeReadToTheirEndFail)
{
    // Reading a process's own memory file from offset 0 fails with an I/O error: a real read
    // error on a file the analyzer opened without complaint.
    for (const char *args : {"serial /proc/self/mem", "serial /proc/self/mem --stages", "trace /proc/self/mem"}) {
        analyzer_test::run_result r = run_analyzer(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("Error: failed to parse"), std::string::npos) << args << r.err;
    }
    tarn_test::TempDir tmp;
    ASSERT_EQ(mkdir(tmp.file("serial.log").c_str(), 0755), 0);
    analyzer_test::run_result r = run_analyzer("serial " + quote(tmp.file("serial.log")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: failed to parse serial log '" + tmp.file("serial.log") + "'\n");

    // Inside a log directory (the memory file of the shell that runs the analyzer, bound over the
    // input) the same failure stops analyze before any report is written.
    auto bind_and_run = [](const std::string &target, const std::string &command) {
        return "unshare -m sh -c " + quote("mount --bind /proc/$$/mem " + quote(target) + " && " + command);
    };
    std::string probe = tmp.file("probe");
    ASSERT_TRUE(write_file(probe, ""));
    if (!tarn_test::is_root() || tarn_test::run(bind_and_run(probe, "true")) != 0)
        GTEST_SKIP() << "needs root and a mount namespace (unshare -m) to bind a failing file into a log directory";
    for (const char *name : {"serial.log", "trace.bin"}) {
        tarn_test::TempDir dir;
        write_inputs(dir);
        std::string out;
        int status = tarn_test::run(bind_and_run(dir.file(name), quote(BOOT_ANALYZER) + " analyze " + quote(dir.path())),
                                    &out);
        EXPECT_EQ(status, 1) << name << "\n" << out;
        EXPECT_EQ(out, "Error: failed to read " + dir.file(name) + ": Input/output error\n"
                       "Error: failed to generate report for '" + dir.path() + "'\n") << name;
        for (const char *report : report_names)
            EXPECT_FALSE(file_exists(dir.file(report))) << name << " " << report;
    }
}

TEST(LogDirSafety, EmptyDirectoryNameAndUnwritableOutput)
{
    analyzer_test::run_result r = run_analyzer("analyze ''");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << r.err;

    tarn_test::TempDir dir;
    write_inputs(dir);
    std::string out;
    EXPECT_EQ(tarn_test::run("{ " + quote(BOOT_ANALYZER) + " analyze " + quote(dir.path()) + " >/dev/full; }", &out), 1);
    EXPECT_EQ(out, "Error: failed to write output: No space left on device\n");
}

} // namespace
