// The menu-bar application: one running copy per user, the shared services wired together, and
// the scene run in the application's event loop.

#include "app/LoginAgent.h"
#include "app/SharedServices.h"
#include "app/VelquistChildMacApp.h"
#include "platform/Appearance.h"
#include "platform/DesktopPresence.h"
#include "platform/Diagnostics.h"
#include "platform/NotificationCenter.h"
#include "platform/SingleInstance.h"
#include "platform/StopSignals.h"
#include "protection/PresenceReporter.h"

#include <QApplication>
#include <QDeadlineTimer>

#include <csignal>
#include <cstdio>
#include <utility>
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
    VelquistChildMacApp scene(SharedServices::appServices(), [] { QCoreApplication::quit(); });
    scene.theme().follow(appearance);
    AppDelegate &delegate = scene.appDelegate();
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    // Logging out or powering off asks the application to quit, as on the desktop it was made for;
    // the termination steps then run and report which of the two it was. Powering off is announced
    // while the login manager waits for this process, so the report goes out before it is killed.
    // A stop, whenever it comes from here on, runs the termination steps once; one that comes
    // while the first window waits for the desktop's colours ends the start there: the launch
    // never runs after it.
    bool stopping = false;
    DesktopPresence &desktop = DesktopPresence::shared();
    if (!StopSignals::watch([&desktop, &stopping] {
            if (std::exchange(stopping, true))
                return;
            desktop.stopRequested();
            QCoreApplication::quit();
        }))
        Diagnostics::line(QStringLiteral("Could not watch the stop signals; the session's end skips the termination steps"));
    QObject::connect(&desktop, &DesktopPresence::poweringOff, &application, [&stopping] {
        stopping = true;
        QCoreApplication::quit();
    });
    // The presence reporter follows the desktop once the launch has started the services: a
    // power-off announced before then is noted for its report here.
    QObject beforeLaunch;
    NotificationCenter &workspace = DesktopPresence::workspaceCenter();
    workspace.addObserver(PresenceNotifications::willPowerOff, &beforeLaunch,
                          [&presence = SharedServices::appServices().presence] { presence.onPowerOff(); });
    delegate.observeReopenRequests(singleInstance);
    // The launch runs from the application's loop, so that nothing that comes during the wait is
    // lost: quitting does nothing before the loop runs.
    appearance.whenAnswered(appearanceDeadline, &scene, [&scene, &stopping, &workspace, &beforeLaunch](bool) {
        if (stopping)
            return;
        workspace.removeObserver(&beforeLaunch);
        scene.launch();
    });
    const int status = application.exec();
    // The termination steps ran as the loop ended. A worker thread may still wait on a system tool
    // or the network, and the shared services it uses are never torn down: leave without running
    // destructors, which would wait for those threads or pull objects from under them.
    std::fflush(nullptr);
    ::_exit(status);
}
