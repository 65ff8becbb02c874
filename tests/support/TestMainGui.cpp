// gtest entry point with a widgets application object, for tests of windows, menus and the tray
// icon. They run offscreen unless told otherwise, also when ctest lists them.
#include "TestRun.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return runAllTestsReportingSkips();
}
