// The stop signals' hold. A process holds them once and keeps them held, so each test holds them
// in a child process of its own, from signal actions it sets there: the test program leaves its own
// actions as they were and passes run whole, in any order, and however it was started. This
// binary puts a sigaction() of its own in front of the C library's, so that a refusal can be made
// to happen.

#include "ProcessSignals.h"
#include "platform/StopSignals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The signal whose handler sigaction() refuses to set; 0: none. And how many it refused.
volatile sig_atomic_t refused = 0;
volatile sig_atomic_t refusals = 0;

std::string actionOf(int signal)
{
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0)
        return std::string("unreadable: ") + std::strerror(errno);
    if (current.sa_handler == SIG_DFL)
        return "its default action";
    if (current.sa_handler == SIG_IGN)
        return "ignored";
    return "caught";
}

// A line of `faults` when the signal's action is not the one expected.
void expectAction(std::string &faults, int signal, const std::string &expected)
{
    const std::string actual = actionOf(signal);
    if (actual != expected)
        faults += std::string(strsignal(signal)) + ": " + actual + ", expected " + expected + "\n";
}

// Runs `part` in a child process; what it found wrong comes back, one line a fault, and nothing
// when all was as expected.
std::string inChild(const std::function<void(std::string &faults)> &part)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return std::string("no pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0)
        return std::string("no child: ") + std::strerror(errno);
    if (child == 0) {
        ::close(ends[0]);
        std::string faults;
        part(faults);
        for (std::size_t sent = 0; sent < faults.size();) {
            const ssize_t written = ::write(ends[1], faults.data() + sent, faults.size() - sent);
            if (written <= 0)
                ::_exit(2);
            sent += std::size_t(written);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string faults;
    char bytes[512];
    for (ssize_t got; (got = ::read(ends[0], bytes, sizeof bytes)) != 0;) {
        if (got < 0 && errno != EINTR)
            break;
        if (got > 0)
            faults.append(bytes, std::size_t(got));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        faults += "the child did not end normally (wait status " + std::to_string(status) + ")\n";
    return faults;
}

} // namespace

extern "C" int sigaction(int signal, const struct sigaction *action, struct sigaction *previous)
{
    using Real = int (*)(int, const struct sigaction *, struct sigaction *);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sigaction"));
    if (action && signal == refused) {
        refusals = refusals + 1;
        errno = EINVAL;
        return -1;
    }
    return real(signal, action, previous);
}

// A hold that fails part way leaves none of the signals caught, each as it was: a stop caught into
// a pipe that no loop reads would be lost, and the action the program was started with is its
// starter's choice (here SIGTERM ignored). The next try holds them all.
TEST(StopSignals, AHoldThatFailsPartWayPutsEverySignalBackAsItWas)
{
    for (const int refusedSignal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(refusedSignal));
        const auto holdRefused = [refusedSignal](std::string &faults) {
            setSignalAction(SIGTERM, SIG_IGN);
            setSignalAction(SIGHUP, SIG_DFL);
            setSignalAction(SIGINT, SIG_DFL);
            refused = refusedSignal;
            if (StopSignals::hold())
                faults += "the hold succeeded through a refusal\n";
            if (refusals != 1)
                faults += "refused " + std::to_string(refusals) + " times, expected once\n";
            expectAction(faults, SIGTERM, "ignored");
            expectAction(faults, SIGHUP, "its default action");
            expectAction(faults, SIGINT, "its default action");

            refused = 0;
            if (!StopSignals::hold())
                faults += "the next hold failed\n";
            for (const int signal : {SIGTERM, SIGHUP, SIGINT})
                expectAction(faults, signal, "caught");
        };
        EXPECT_EQ(inChild(holdRefused), "");
    }
}

// "nohup" and a script's background job hand SIGHUP and SIGINT down ignored, and they stay so;
// SIGTERM, the session's stop, is held whatever it was.
TEST(StopSignals, HangupAndInterruptStartedIgnoredStayIgnored)
{
    const auto holdStartedIgnored = [](std::string &faults) {
        for (const int signal : {SIGTERM, SIGHUP, SIGINT})
            setSignalAction(signal, SIG_IGN);
        if (!StopSignals::hold())
            faults += "the hold failed\n";
        expectAction(faults, SIGTERM, "caught");
        expectAction(faults, SIGHUP, "ignored");
        expectAction(faults, SIGINT, "ignored");
    };
    EXPECT_EQ(inChild(holdStartedIgnored), "");
}
