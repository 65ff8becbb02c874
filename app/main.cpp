// The menu-bar application: one running copy per user, the shared services wired together, and
// the scene run in the application's event loop.

#include "app/LoginAgent.h"
#include "app/SharedServices.h"
#include "app/Startup.h"
#include "app/VelquistChildMacApp.h"
#include "platform/Appearance.h"
#include "platform/DesktopPresence.h"
#include "platform/Diagnostics.h"
#include "platform/SingleInstance.h"
#include "platform/StopSignals.h"

#include <QApplication>
#include <QDeadlineTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// How long an agent start waits for a copy that is handing over to the agent to end.
constexpr int handOverPatienceMs = 10000;

// How long, from the first question to the desktop, the first window may wait for the desktop's
// colours; an answer after that still recolours it when it comes.
constexpr int appearancePatienceMs = 300;

} // namespace

int main(int argc, char **argv)
{
    // First of all: a session that ends while the program is still being made (a logout right
    // after login) must still get the orderly stop, which is watched for only once the scene
    // exists. Where they cannot be held, watching them tries once more.
    StopSignals::hold();
    // A reader of the diagnostic lines that goes away (a closed terminal, "| head") must never end
    // the child's protection: its writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velquist Child"));
    QApplication::setApplicationVersion(QStringLiteral(VELQUIST_APP_VERSION));

    // Before anything reads or writes the stored state: two copies would check in twice and
    // overwrite each other's state.
    SingleInstance singleInstance(SingleInstance::defaultFolder(), LoginAgent::label);
    const bool loginStart = LoginAgent::isLoginStart(QApplication::arguments());
    if (singleInstance.claim(loginStart ? handOverPatienceMs : 0) == SingleInstance::Claim::secondary)
        return 0;

    // Asked first, so that the desktop answers while the services and the scene are made.
    const QDeadlineTimer appearanceDeadline(appearancePatienceMs);
    Appearance &appearance = Appearance::session();

    if (!SharedServices::wire())
        return 1;
    const AppServices services = SharedServices::appServices();
    VelquistChildMacApp scene(services, [] { QCoreApplication::quit(); });
    scene.theme().follow(appearance);
    AppDelegate &delegate = scene.appDelegate();
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    // Logging out or powering off asks the application to quit, as on the desktop it was made for;
    // the termination steps then run and report which of the two it was. The quit is queued: a
    // stop held from before the loop is acted on as soon as the stop signals are watched, and a
    // quit asked before the loop runs would be lost.
    const auto quit = [] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };
    Startup startup({scene, appearance, DesktopPresence::shared(), DesktopPresence::workspaceCenter(),
                     services.presence, singleInstance, quit});
    if (!StopSignals::watch([&startup] { startup.stopRequested(); }))
        Diagnostics::line(
            QStringLiteral("Could not watch the stop signals; the session's end skips the termination steps"));
    startup.launchWhenAnswered(appearanceDeadline);
    const int status = application.exec();
    // The termination steps ran as the loop ended. A worker thread may still wait on a system tool
    // or the network, and the shared services it uses are never torn down: leave without running
    // destructors, which would wait for those threads or pull objects from under them.
    std::fflush(nullptr);
    ::_exit(status);
}
