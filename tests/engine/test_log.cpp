/*
 * Checks the log by writing entries and then reading the file back as text. The fixture points the
 * global g_log_file straight at a file in a fresh temporary directory, so the tests using it never
 * see each other's entries. stamped_entries walks the text entry by entry and leaves the
 * fixed-length stamp to stamp_at, while the thread test cannot know the order and hands single
 * lines to thread_line. The LogInit test does without the fixture and pairs tarnwick_log_init with
 * tarnwick_log_exit.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

std::string read_text(const std::string &path)
{
    std::vector<unsigned char> d = tarn_test::read_file(path);
    return std::string(d.begin(), d.end());
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { snprintf(g_log_file, sizeof(g_log_file), "%s", dir.file("log.txt").c_str()); }
    std::string text() { return read_text(dir.file("log.txt")); }
    tarn_test::TempDir dir;
};

// The stamp in front of every entry: "[YYYY/MM/DD hh:mm:ss] ", the month from 01 to 12.
const size_t kStampLen = 22;

bool stamp_at(const std::string &t, size_t pos)
{
    // In this shape d stands for any digit, and the other characters must match as they are.
    static const char shape[] = "[dddd/dd/dd dd:dd:dd] ";
    // Checked first, so that the indexes below stay inside the text, also when an entry is missing
    // at its end.
    if (t.size() < pos + kStampLen)
        return false;
    for (size_t i = 0; i < kStampLen; i++) {
        unsigned char c = static_cast<unsigned char>(t[pos + i]);
        if (shape[i] == 'd' ? !isdigit(c) : c != static_cast<unsigned char>(shape[i]))
            return false;
    }
    // The shape alone would accept month 00, which is what a zero-based month gives in January.
    int month = (t[pos + 6] - '0') * 10 + (t[pos + 7] - '0');
    return month >= 1 && month <= 12;
}

// The text is exactly these entries, each with its stamp in front.
bool stamped_entries(const std::string &t, const std::vector<std::string> &entries)
{
    size_t pos = 0;
    for (const std::string &e : entries) {
        // An empty entry must still have its stamp; it then adds no text of its own.
        if (!stamp_at(t, pos))
            return false;
        pos += kStampLen;
        if (t.compare(pos, e.size(), e) != 0)
            return false;
        pos += e.size();
    }
    // Text left over behind the last entry is a failure too.
    return pos == t.size();
}

// One line of the thread test: "thread <digit> entry <number> " and 40 x.
bool thread_line(const std::string &l)
{
    if (!stamp_at(l, 0))
        return false;
    const std::string head = "thread ";
    size_t p = kStampLen;
    if (l.compare(p, head.size(), head) != 0)
        return false;
    p += head.size();
    if (p >= l.size() || !isdigit(static_cast<unsigned char>(l[p])))
        return false;
    p++;
    const std::string mid = " entry ";
    if (l.compare(p, mid.size(), mid) != 0)
        return false;
    p += mid.size();
    size_t digits = 0;
    while (p < l.size() && isdigit(static_cast<unsigned char>(l[p]))) {
        p++;
        digits++;
    }
    // The rest must match to the last character, so a piece of another thread's entry inside the
    // line fails here.
    return digits > 0 && l.substr(p) == " " + std::string(40, 'x');
}

} // namespace

TEST_F(LogTest, EntriesCarryStampAndTheirOwnLineEnds)
{
    tarnwick_syslog(1, "first %d\n", 1);
    // Without a line end the next entry follows on the same line, but with a stamp of its own.
    tarnwick_syslog(2, "no end ");
    tarnwick_syslog(1, "joined\n");
    tarnwick_syslog_newline(1, "cluster size %lu %s", 4096UL, "bytes");
    tarnwick_syslog_printf("FAT_FS: Error could not load FAT details (%d)!\r\n", -2);
    tarnwick_syslog(1, "%s", "");
    EXPECT_TRUE(stamped_entries(text(), {"first 1\n", "no end ", "joined\n", "cluster size 4096 bytes\n",
                                          "FAT_FS: Error could not load FAT details (-2)!\r\n", ""}))
        << text();
}

TEST_F(LogTest, LongMessagesAreCutTo511Bytes)
{
    std::string longmsg(600, 'a');
    // The message is 601 bytes long, so the cut removes its line end as well.
    // tarnwick_syslog_newline adds the line end after the cut, which gives 512 bytes.
    tarnwick_syslog(1, "%s\n", longmsg.c_str());
    tarnwick_syslog_newline(1, "%s", longmsg.c_str());
    std::string t = text();
    EXPECT_TRUE(stamped_entries(t, {std::string(511, 'a'), std::string(511, 'a') + "\n"})) << t.size();
}

TEST_F(LogTest, UnwritablePathDropsEntriesSilently)
{
    // A log file that cannot be opened: the entry is dropped, nothing is created, and the next
    // entry to a usable file is written as if nothing had happened.
    tarn_test::TempDir other;
    std::string unusable = other.file("missing-dir/log.txt");
    snprintf(g_log_file, sizeof(g_log_file), "%s", unusable.c_str());
    tarnwick_syslog(1, "dropped\n");
    tarnwick_syslog_newline(1, "dropped too");
    EXPECT_NE(access(other.file("missing-dir").c_str(), F_OK), 0) << "the log created a directory";
    std::string usable = other.file("log.txt");
    snprintf(g_log_file, sizeof(g_log_file), "%s", usable.c_str());
    tarnwick_syslog(1, "kept\n");
    std::vector<unsigned char> d = tarn_test::read_file(usable);
    std::string t(d.begin(), d.end());
    EXPECT_TRUE(stamped_entries(t, {"kept\n"})) << t;
}

TEST_F(LogTest, ThreadsNeverInterleaveInsideAnEntry)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                tarnwick_syslog(1, "thread %d entry %d %s\n", t, i, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        });
    }
    for (auto &th : threads)
        th.join();
    std::string t = text();
    size_t count = 0, start = 0;
    while (start < t.size()) {
        size_t nl = t.find('\n', start);
        // This has to stop the test: with npos, nl + 1 wraps to 0 and the loop would start over
        // forever.
        ASSERT_NE(nl, std::string::npos);
        std::string l = t.substr(start, nl - start);
        EXPECT_TRUE(thread_line(l)) << l;
        count++;
        start = nl + 1;
    }
    // 8 threads with 200 entries; a lost entry shows up only in this count.
    EXPECT_EQ(count, 1600u);
}

TEST(LogInit, DeletesFilesOfFourMebibytesOrMore)
{
    tarn_test::TempDir dir;
    // 4194304 is 4 MiB, and the row before it is one byte less. The returned size is the one found
    // before a deletion.
    struct { unsigned long long size; bool kept; } cases[] = {{0, true}, {4194303, true}, {4194304, false}};
    for (const auto &c : cases) {
        std::string path = dir.file("log" + std::to_string(c.size) + ".txt");
        ASSERT_TRUE(tarn_test::make_sparse_file(path, c.size));
        long long found = tarnwick_log_init(path.c_str());
        EXPECT_EQ(found, static_cast<long long>(c.size));
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.kept) << c.size;
        EXPECT_STREQ(g_log_file, path.c_str());
        tarnwick_log_exit();
    }
    EXPECT_EQ(tarnwick_log_init(dir.file("missing.txt").c_str()), 0);
    tarnwick_log_exit();
    std::string huge(5000, 'p');
    tarnwick_log_init(huge.c_str());
    // The path is cut to 4095 characters, not refused.
    EXPECT_EQ(strlen(g_log_file), 4095u);
    tarnwick_log_exit();
}
