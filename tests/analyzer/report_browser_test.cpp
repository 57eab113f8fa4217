// report.html and timeline.svg as a person sees them: Debian's chromium renders the page of a good
// and of a bad boot headless, and the picture must be drawn: the verdict's colour, the stage bars
// of the timeline and the guest's screenshot carried inside the page are on the screen.
#include "report.h"
#include "shell_helpers.h"
#include "test_util.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// Copies by byte count, so a NUL byte in the file does not end the text early.
std::string read_text(const std::string &path)
{
    std::vector<unsigned char> b = tarn_test::read_file(path);
    return std::string(b.begin(), b.end());
}

bool write_text(const std::string &path, const std::string &text)
{
    return tarn_test::write_file(path, text.data(), text.size());
}

using tarn_test::quote;

// Returns the first of the two command names that have_tool finds. An empty string means neither
// was found, and the test then skips instead of failing.
std::string chromium()
{
    for (const char *name : {"chromium", "chromium-browser"})
        if (tarn_test::have_tool(name))
            return name;
    return "";
}

// A guest screen of a colour no report uses, so the test sees whether the page shows it.
bool write_guest_screen(const std::string &path)
{
    // The magenta block is 240 by 120, which is 28800 pixels on a black ground.
    QImage img(320, 200, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so the ground is filled before the block is drawn.
    img.fill(QColor(0, 0, 0));
    for (int y = 40; y < 160; y++)
        for (int x = 40; x < 280; x++)
            img.setPixel(x, y, qRgb(255, 0, 255));
    return img.save(QString::fromStdString(path), "PNG");
}

// One recorded boot and what its page must show. times holds one arrival time in milliseconds per
// ended console line: the good boot has six, and its unfinished login prompt has none. Unused
// places in stages_drawn are nullptr.
struct boot_case {
    const char *name;
    const char *serial;
    const char *times;
    const char *verdict_colour;   // of the verdict box
    const char *stages_drawn[4];  // stages whose bars must be on the screen
};

// Counts exact matches of red, green and blue. The mask drops the alpha byte, so 0x6f8fbf from the
// table of bars equals the opaque 0xff6f8fbf that a screenshot holds. Blended edge pixels do not
// count.
int pixels_of(const QImage &img, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < img.height(); y++)
        for (int x = 0; x < img.width(); x++)
            n += (img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
    return n;
}

} // namespace

TEST(ReportBrowser, PageOfAGoodAndABadBootIsDrawn)
{
    std::string browser = chromium();
    if (browser.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    const boot_case cases[] = {
        {"good",
         "BdsDxe: loading Boot0001\r\nWelcome to GRUB!\r\n[    0.000000] Linux version 6.1.0\r\n"
         "[    0.500000] pci 0000:00:01.0: [1234:1111]\r\n[    2.000000] systemd[1]: Started Journal Service.\r\n"
         "Welcome\r\ndebian login: ",
         "1000\n3000\n9000\n9500\n12000\n14000\n", "#2f8f2f", {"firmware", "bootloader", "hardware_init", "userspace"}},
        {"bad",
         "Welcome to GRUB!\r\n[    0.000000] Linux version 6.1.0\r\n[    0.500000] pci 0000:00:01.0: [1234:1111]\r\n"
         "Cannot find the live medium\r\n[    2.4] Kernel panic - not syncing: Attempted to kill init!\r\n",
         "3000\n9000\n9500\n11000\n11100\n", "#c02020", {"bootloader", "kernel_init", "hardware_init", nullptr}},
    };
    static const struct {
        const char *stage;
        QRgb colour;
    } bar_colours[] = {
        {"firmware", 0x6f8fbf}, {"bootloader", 0x8f6fbf}, {"kernel_init", 0x3f9f9f},
        {"hardware_init", 0x5faf5f}, {"userspace", 0x9faf3f},
    };
    for (const boot_case &c : cases) {
        tarn_test::TempDir dir;
        ASSERT_TRUE(write_text(dir.file("serial.log"), c.serial));
        ASSERT_TRUE(write_text(dir.file("serial.times"), c.times));
        ASSERT_TRUE(write_guest_screen(dir.file("screen-05-end.png")));
        ASSERT_TRUE(write_text(dir.file("events.txt"), "15000 screenshot screen-05-end.png\n15100 end test\n"));
        ASSERT_EQ(report_generate(dir.path().c_str()), 0) << c.name;

        // The picture names the stages of a boot on its axis; the firmware and the shell only when
        // the console showed them.
        std::string svg = read_text(dir.file("timeline.svg"));
        for (const char *stage : {"bootloader", "kernel_init", "hardware_init", "userspace", "login", "complete"})
            EXPECT_NE(svg.find(std::string(">") + stage + "</text>"), std::string::npos) << c.name << " " << stage;
        bool firmware_shown = strstr(c.serial, "SeaBIOS") || strstr(c.serial, "BdsDxe");
        EXPECT_EQ(svg.find(">firmware</text>") != std::string::npos, firmware_shown) << c.name;
        EXPECT_EQ(svg.find(">shell</text>"), std::string::npos) << c.name;

        tarn_test::TempDir profile;
        std::string shot = dir.file("page.png");
        std::string cmd = "timeout 120 " + browser + " --headless --disable-gpu --disable-quic --no-first-run "
                          "--disable-background-networking --disable-component-update --disable-sync "
                          "--user-data-dir=" + quote(profile.path()) + (tarn_test::is_root() ? " --no-sandbox" : "") +
                          " --hide-scrollbars --window-size=1100,1500 --screenshot=" + quote(shot) + " " +
                          quote("file://" + dir.file("report.html")) + " 2>&1";
        std::string out;
        ASSERT_EQ(tarn_test::run(cmd, &out), 0) << out;
        QImage img(QString::fromStdString(shot));
        ASSERT_FALSE(img.isNull()) << c.name << ": no screenshot\n" << out;
        std::set<QRgb> colours;
        for (int y = 0; y < img.height(); y += 4)
            for (int x = 0; x < img.width(); x += 4)
                colours.insert(img.pixel(x, y));
        EXPECT_GT(colours.size(), 20u) << c.name << ": the page is blank";
        EXPECT_GT(pixels_of(img, QColor(c.verdict_colour).rgb()), 500) << c.name << ": no verdict box";
        EXPECT_GT(pixels_of(img, qRgb(255, 0, 255)), 10000) << c.name << ": the guest's screenshot is not shown";
        for (const char *stage : c.stages_drawn) {
            if (!stage)
                continue;
            for (const auto &b : bar_colours) {
                if (std::string(b.stage) == stage) {
                    EXPECT_GT(pixels_of(img, b.colour), 50) << c.name << ": no bar for " << stage;
                }
            }
        }
        // Kept for a person to look at when TARNWICK_KEEP_REPORT_SHOTS names a directory.
        const char *keep = getenv("TARNWICK_KEEP_REPORT_SHOTS");
        if (keep && *keep)
            tarn_test::run("cp " + quote(shot) + " " + quote(std::string(keep) + "/report-" + c.name + ".png"));
    }
}
