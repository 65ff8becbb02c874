// The guard in front of a test's kill(): a pid kill() would take for a group or for every process
// is refused, whatever the caller's integer made of it. The probes send the null signal, which only
// asks whether the process could be signalled, so a guard that let one through signals nothing.

#include "ProcessSignals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unistd.h>

namespace {

TEST(SignalProcess, RefusesEveryPidThatIsNotOneProcessAsKillTakesIt)
{
    const qint64 refused[] = {
        0,
        -1,
        -qint64(::getpid()), // the group whose leader has this pid
        4294967295,          // -1 once narrowed to pid_t
        4294967296,          // 0 once narrowed
        4294967296 + qint64(::getpid()),
        std::numeric_limits<qint64>::min(),
    };
    for (const qint64 pid : refused) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(signalProcess(pid, 0));
    }
    EXPECT_TRUE(signalProcess(::getpid(), 0));
}

} // namespace
