// VelquistHelper: the root daemon. No arguments; the service manager starts it and stops it with
// SIGTERM.
#include "Logger.h"
#include "VelquistHelperDaemon.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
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

} // namespace

int main(int argc, char **argv)
{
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
        daemon.stop();
        std::fflush(stdout);
        // Worker threads may still hold the components: end without running static destructors.
        ::_exit(0);
    });

    daemon.run();
    return app.exec();
}
