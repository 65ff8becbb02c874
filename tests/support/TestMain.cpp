// gtest entry point with a Qt application object on the main thread, so that queued completions,
// timers and network replies run while a test waits with QTest::qWaitFor.
#include "TestRun.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return runAllTestsReportingSkips();
}
