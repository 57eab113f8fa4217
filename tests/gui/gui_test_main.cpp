// Window tests run the real window under the offscreen platform, with the program's style sheet.
#include <gtest/gtest.h>

#include <QApplication>

#include "embedded_files.h"

// Under the sanitizers: full allocation stacks, so that the suppression of the offscreen platform's
// own leaks matches only them.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
extern "C" const char *__lsan_default_options()
{
    return "suppressions=" TARN_GUI_LSAN_SUPPRESSIONS;
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setStyleSheet(QString::fromUtf8(reinterpret_cast<const char *>(style_sheet_hexData),
                                        static_cast<int>(style_sheet_hexData_size)));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
