#include "StopSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wakeUp[2] = {-1, -1};
bool held = false;

// The handler only writes a byte, which waits in the pipe until the loop reads it. A handler is
// reset to the default action when a program that the application starts execs, whichever thread
// starts it, so a browser opened from here, or a tool started from a worker thread, still stops
// when asked to; a blocked mask would be inherited by every thread made meanwhile and by the
// programs they start.
void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakeUp[1], &byte, 1);
    errno = savedErrno;
}

// Whoever started the program ignores these for it on purpose: "nohup" keeps it running when its
// terminal closes, and a shell without job control (a script, "sh -c") starts its background jobs
// with SIGINT ignored so that the terminal's interrupt does not reach them (an interactive shell
// puts them in a process group of their own instead). Taking them over would end the child's
// protection (and tell the family it was quit) where the user asked for the program to live on.
bool startedIgnored(int stopSignal)
{
    if (stopSignal == SIGTERM)
        return false;
    struct sigaction current {};
    return ::sigaction(stopSignal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

namespace StopSignals {

bool hold()
{
    if (held)
        return true;
    if (wakeUp[0] < 0 && ::pipe2(wakeUp, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // What each signal taken had before, so that a hold that fails part way puts it back.
    struct Taken {
        int signal;
        struct sigaction before;
    } taken[3];
    std::size_t takenCount = 0;
    for (const int stopSignal : {SIGTERM, SIGHUP, SIGINT}) {
        if (startedIgnored(stopSignal))
            continue;
        Taken &next = taken[takenCount];
        if (::sigaction(stopSignal, &action, &next.before) != 0) {
            // All or none: no signal may be caught into a pipe that no loop will read.
            while (takenCount > 0) {
                --takenCount;
                ::sigaction(taken[takenCount].signal, &taken[takenCount].before, nullptr);
            }
            return false;
        }
        next.signal = stopSignal;
        ++takenCount;
    }
    held = true;
    return true;
}

bool watch(std::function<void()> stop)
{
    if (!hold())
        return false;
    const auto drained = [] {
        bool any = false;
        char bytes[16];
        while (::read(wakeUp[0], bytes, sizeof bytes) > 0)
            any = true;
        return any;
    };
    auto *notifier = new QSocketNotifier(wakeUp[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [stop, drained] {
        if (drained())
            stop();
    });
    // A stop held since hold() is acted on now, before anything the loop would run first (the
    // launch, say).
    if (drained())
        stop();
    return true;
}

} // namespace StopSignals
