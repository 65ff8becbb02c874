/*
 * Adds a listener to gtest's own that prints a line as each skipped test ends, then picks the exit
 * status from the run's result and its skip count.
 */
#include "TestRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int skippedExitCode = 77;

class SkipReporter : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &test) override
    {
        const ::testing::TestResult &result = *test.result();
        if (!result.Skipped())
            return;
        std::string reason;
        // Stops at the first skip part with a message; earlier failures or empty skips are passed
        // over.
        for (int i = 0; i < result.total_part_count() && reason.empty(); ++i)
            if (result.GetTestPartResult(i).skipped())
                reason = result.GetTestPartResult(i).message();
        for (char &c : reason)
            if (c == '\n' || c == '\r')
                c = ' ';
        std::printf("Skipped test %s.%s: %s\n", test.test_suite_name(), test.name(),
                    reason.empty() ? "(no reason given)" : reason.c_str());
        // Piped output is buffered, so a later crash could lose the line.
        std::fflush(stdout);
    }
};

} // namespace

int runAllTestsReportingSkips()
{
    ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    // gtest owns and deletes the listener.
    unit.listeners().Append(new SkipReporter);
    const int status = RUN_ALL_TESTS();
    // A failed run keeps its nonzero status, even with skips.
    if (status == 0 && unit.skipped_test_count() > 0)
        return skippedExitCode;
    return status;
}
