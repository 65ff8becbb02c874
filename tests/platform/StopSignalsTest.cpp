// The stop signals' hold, in a process of its own: this binary puts a sigaction() of its own in
// front of the C library's, so that a refusal can be made to happen.

#include "platform/StopSignals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dlfcn.h>

namespace {

// The signal whose handler sigaction() refuses to set; 0: none.
volatile sig_atomic_t refused = 0;

void (*handlerOf(int signal))(int)
{
    struct sigaction current {};
    EXPECT_EQ(::sigaction(signal, nullptr, &current), 0);
    return current.sa_handler;
}

} // namespace

extern "C" int sigaction(int signal, const struct sigaction *action, struct sigaction *previous)
{
    using Real = int (*)(int, const struct sigaction *, struct sigaction *);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sigaction"));
    if (action && signal == refused) {
        errno = EINVAL;
        return -1;
    }
    return real(signal, action, previous);
}

// A hold that fails part way leaves none of the signals caught: a stop caught into a pipe that no
// loop reads would be lost, where the default action at least ends the program. The next try
// holds them all.
TEST(StopSignals, AHoldThatFailsPartWayLeavesEverySignalAtItsDefaultAction)
{
    refused = SIGINT;
    EXPECT_FALSE(StopSignals::hold());
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        EXPECT_EQ(handlerOf(signal), SIG_DFL);
    }

    refused = 0;
    EXPECT_TRUE(StopSignals::hold());
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        EXPECT_NE(handlerOf(signal), SIG_DFL);
        EXPECT_NE(handlerOf(signal), SIG_IGN);
    }
}

// "nohup" and a shell's background job hand SIGHUP and SIGINT down ignored, and they stay so;
// SIGTERM, the session's stop, is held whatever it was.
TEST(StopSignals, HangupAndInterruptStartedIgnoredStayIgnored)
{
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        std::signal(signal, SIG_IGN);
    EXPECT_TRUE(StopSignals::hold());
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    EXPECT_EQ(handlerOf(SIGINT), SIG_IGN);
    EXPECT_NE(handlerOf(SIGTERM), SIG_IGN);
    EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
}
