// VelquistHelper: the root daemon. No arguments; the service manager starts it and stops it with
// SIGTERM.
#include "Logger.h"
#include "VelquistHelperDaemon.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT arrive as readable data on a descriptor watched by the main loop, so the
// orderly stop runs there and never inside a signal handler. They are blocked before any thread
// exists, so every thread inherits the block and none takes them the default way.
int blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

// Connections and tool runs each hold descriptors: with the soft limit at the hard one, a crowd of
// clients never leaves the log or the next tool run without one.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Files and folders the daemon makes are never writable by group or others, whatever umask the
    // service manager (or a user starting it by hand) left.
    ::umask(022);
    raiseDescriptorLimit();
    const int stopSignals = blockStopSignals();
    if (stopSignals < 0) {
        // Without it SIGTERM could never stop the daemon: better not to start.
        std::perror("VelquistHelper: cannot watch SIGTERM and SIGINT");
        return 1;
    }
    // A peer or a reader of standard output that went away must never end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    VelquistHelperDaemon &daemon = VelquistHelperDaemon::shared();

    QSocketNotifier notifier(stopSignals, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&daemon, stopSignals] {
        signalfd_siginfo received{};
        [[maybe_unused]] const ssize_t size = ::read(stopSignals, &received, sizeof received);
        daemon.stop([] {
            std::fflush(stdout);
            // Worker threads may still hold the components: end without running static destructors.
            ::_exit(0);
        });
    });

    daemon.run();
    return app.exec();
}
