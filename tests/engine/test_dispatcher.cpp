#include "dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk.h"
#include "log_capture.h"
#include "settings.h"
#include "status.h"

namespace {

// The handler receives no buffer length, so these 256 bytes must match the limit it applies
// itself. Emptying the buffer first makes an untouched reply come back as "", which is how the
// tests recognise an ignored method or a reply that did not fit.
std::string call(const std::string &request)
{
    char reply[256];
    reply[0] = '\0';
    tarnwick_func_handler(request.c_str(), reply);
    return reply;
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings requests write this file, so it has to be redirected before the first call of a
        // test.
        snprintf(g_ini_file, sizeof(g_ini_file), "%s", dir.file("Tarnwick2Disk.ini").c_str());
        g_cur_language[0] = '\0';
        g_cur_part_style = 0;
        g_cur_show_all = 0;
        g_current_progress = TARN_PROGRESS_IDLE;
        g_cur_process_result = 0;
        g_cur_process_type[0] = '\0';
        g_cur_process_diskname[0] = '\0';
        tarnwick_disk_list_alloc();
        g_disk_num = 0;
    }
    void TearDown() override
    {
        g_current_progress = TARN_PROGRESS_IDLE;
        tarnwick_disk_list_free();
    }
    // Appends to the table without a bounds check and returns a pointer into it. The pointer stays
    // usable until TearDown frees the table, but setting g_disk_num back to 0 makes the next call
    // reuse the first slot.
    tarnwick_disk *add_disk(const char *name, int type, const char *model)
    {
        tarnwick_disk *d = &g_disk_list[g_disk_num++];
        memset(d, 0, sizeof(*d));
        snprintf(d->disk_name, sizeof(d->disk_name), "%s", name);
        snprintf(d->disk_model, sizeof(d->disk_model), "%s", model);
        snprintf(d->human_readable_size, sizeof(d->human_readable_size), "%s", "16 GB");
        d->type = type;
        return d;
    }
    std::string ini()
    {
        std::vector<unsigned char> d = tarn_test::read_file(g_ini_file);
        return std::string(d.begin(), d.end());
    }
    tarn_test::TempDir dir;
    LogCapture log;
};

} // namespace

TEST_F(DispatcherTest, FixedAndBuiltReplies)
{
    struct Case {
        const char *request;
        const char *reply;
    } cases[] = {
        {"{\"method\":\"get_percent\"}", "{\"result\":\"success\",\"process_disk\":\"\",\"process_type\":\"\",\"percent\":100}"},
        {"not json", "{ \"result\" : \"invalidfmt\" }"},
        {"", "{ \"result\" : \"invalidfmt\" }"},
        {"{\"method\":\"reboot\"}", ""},
        {"{\"method\":7}", ""},
        {"{}", ""},
        {"[\"sysinfo\"]", ""},
        {"{\"method\":\"SYSINFO\"}", ""},
        {"{\"method\":\"refresh_device\"}", "{ \"result\" : \"success\" }"},
        {"{\"method\":\"get_dev_list\"}", "{\"list\":[]}"},
        {"{\"method\":\"install\",\"disk\":\"sdz\",\"reserve_space\":\"0\",\"partstyle\":0,\"secure_boot\":1}",
         "{ \"result\" : \"invalidfmt\" }"},
        {"{\"method\":\"clean\"}", "{ \"result\" : \"invalidfmt\" }"},
        {"{\"method\":\"update\",\"disk\":\"sdz\",\"secure_boot\":0}", "{ \"result\" : \"notfound\" }"},
    };
    // Unknown methods, a method that is not a string and a differently cased name all leave the
    // reply empty; only text that does not parse, or a request with unusable fields, gets
    // invalidfmt.
    for (const Case &c : cases) {
        EXPECT_EQ(call(c.request), c.reply) << c.request;
    }
    // None of the requests above may have started a job.
    EXPECT_EQ(g_current_progress.load(), TARN_PROGRESS_IDLE);
    std::string s = call("{\"method\":\"sysinfo\"}");
    // rfind with position 0 is a prefix test; the version text that follows is deliberately not
    // pinned.
    EXPECT_EQ(s.rfind("{\"token\":\"\",\"language\":\"\",\"tarnwick_ver\":\"", 0), 0u) << s;
    EXPECT_NE(s.find("\"partstyle\":0,\"busy\":false,\"process_disk\":\"\",\"process_type\":\"\"}"), std::string::npos) << s;
}

TEST_F(DispatcherTest, StatusWhileBusyAndAfterFailure)
{
    tarnwick_status_begin("install", "sdb");
    // No worker runs here, so progress is set by hand: 31 of 62 steps gives 50 percent.
    g_current_progress = 31;
    EXPECT_EQ(call("{\"method\":\"get_percent\"}"),
              "{\"result\":\"success\",\"process_disk\":\"sdb\",\"process_type\":\"install\",\"percent\":50}");
    EXPECT_NE(call("{\"method\":\"sysinfo\"}").find("\"busy\":true"), std::string::npos);
    // The disk table is still empty at this point, so busy is answered without the disk having
    // been found.
    EXPECT_EQ(call("{\"method\":\"clean\",\"disk\":\"sdb\"}"), "{ \"result\" : \"busy\" }");

    // refresh_device leaves the table alone while a worker holds a pointer into it.
    add_disk("sdb", TARN_DEV_TYPE_USB, "Vendor Stick (USB)");
    EXPECT_EQ(call("{\"method\":\"refresh_device\"}"), "{ \"result\" : \"success\" }");
    EXPECT_EQ(g_disk_num, 1);

    // A non-zero result turns the reply into failed, while the disk and type of the finished job
    // stay readable.
    tarnwick_status_end(1);
    EXPECT_EQ(call("{\"method\":\"get_percent\"}"),
              "{\"result\":\"failed\",\"process_disk\":\"sdb\",\"process_type\":\"install\",\"percent\":100}");

    // Percentages are cut, not rounded: 61 * 100 / 62 is 98.4 and gives 98, 1 * 100 / 62 is 1.6
    // and gives 1.
    struct { uint32_t progress, percent; } pct[] = {{62, 100}, {31, 50}, {61, 98}, {1, 1}, {0, 0}};
    for (const auto &p : pct)
        EXPECT_EQ(tarnwick_progress_percent(p.progress), p.percent) << p.progress;
}

TEST_F(DispatcherTest, SettingsMethods)
{
    // The literal is split because a hex escape takes in every hex digit that follows, and the "a"
    // of "ais" would be one.
    EXPECT_EQ(call("{\"method\":\"sel_language\",\"language\":\"Fran\xc3\xa7" "ais\"}"), "{ \"result\" : \"success\" }");
    EXPECT_STREQ(g_cur_language, "Fran\xc3\xa7" "ais");
    EXPECT_EQ(ini(), "[Tarnwick]\nLanguage=Fran\xc3\xa7" "ais\nPartStyle=0\nShowAllDevice=0\n");

    EXPECT_EQ(call("{\"method\":\"sel_partstyle\",\"partstyle\":1}"), "{ \"result\" : \"success\" }");
    EXPECT_EQ(g_cur_part_style, 1u);
    // An out-of-range style is still answered with success, but the stored value stays 1. A
    // missing key behaves the same and adds a log line.
    EXPECT_EQ(call("{\"method\":\"sel_partstyle\",\"partstyle\":2}"), "{ \"result\" : \"success\" }");
    EXPECT_EQ(g_cur_part_style, 1u);
    log.clear();
    EXPECT_EQ(call("{\"method\":\"sel_partstyle\"}"), "{ \"result\" : \"success\" }");
    EXPECT_EQ(log.messages(), "Key partstyle is not found in json data.\n");
    EXPECT_EQ(ini(), "[Tarnwick]\nLanguage=Fran\xc3\xa7" "ais\nPartStyle=1\nShowAllDevice=0\n");

    std::string long_name(300, 'n');
    call("{\"method\":\"sel_language\",\"language\":\"" + long_name + "\"}");
    // An overlong name is cut to 126 characters rather than refused.
    EXPECT_EQ(std::string(g_cur_language), std::string(126, 'n'));
}

TEST_F(DispatcherTest, DevListFiltersUsbAndKeepsTheReplyLimit)
{
    tarnwick_disk *usb = add_disk("sdb", TARN_DEV_TYPE_USB, "SanDisk Cruzer (USB)");
    usb->installed = 1;
    snprintf(usb->installed_ver, sizeof(usb->installed_ver), "%s", "1.0.7");
    usb->installed_partstyle = 1;
    add_disk("sda", 1, "ATA Disk (scsi)");
    const std::string entry = "{\"name\":\"sdb\",\"model\":\"SanDisk Cruzer (USB)\",\"size\":\"16 GB\",\"tarn_valid\":1,"
                              "\"tarn_ver\":\"1.0.7\",\"tarn_secure_boot\":0,\"tarn_partstyle\":1}";
    EXPECT_EQ(call("{\"method\":\"get_dev_list\"}"), "{\"list\":[" + entry + "]}");
    EXPECT_EQ(call("{\"method\":\"get_dev_list\",\"alldev\":0}"), "{\"list\":[" + entry + "]}");

    // Two entries no longer fit into 256 bytes: the caller learns that the list failed, and does
    // not take it for a reply it can read nothing from.
    log.clear();
    EXPECT_EQ(call("{\"method\":\"get_dev_list\",\"alldev\":1}"), "{ \"result\" : \"failed\" }");
    EXPECT_EQ(log.messages(), "json buffer overflow\n");

    // Exactly 255 bytes are delivered, 256 are not.
    g_disk_num = 0;
    tarnwick_disk *d = add_disk("sdc", TARN_DEV_TYPE_USB, "");
    snprintf(d->installed_ver, sizeof(d->installed_ver), "%s", "?");
    std::string base = call("{\"method\":\"get_dev_list\"}");
    ASSERT_FALSE(base.empty());
    size_t pad = 255 - base.size();
    ASSERT_LT(pad, sizeof(d->disk_model));
    std::string model(pad, 'm');
    snprintf(d->disk_model, sizeof(d->disk_model), "%s", model.c_str());
    EXPECT_EQ(call("{\"method\":\"get_dev_list\"}").size(), 255u);
    model += 'm';
    snprintf(d->disk_model, sizeof(d->disk_model), "%s", model.c_str());
    EXPECT_EQ(call("{\"method\":\"get_dev_list\"}"), "{ \"result\" : \"failed\" }");
}
