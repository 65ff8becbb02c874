// The menu-bar application: one running copy per user, the shared services wired together, and
// the scene run in the application's event loop.

#include "app/LoginAgent.h"
#include "app/VelquistChildMacApp.h"
#include "core/AppState.h"
#include "notices/BlockNoticeFeed.h"
#include "notices/NotificationManager.h"
#include "platform/Diagnostics.h"
#include "platform/NotificationCenter.h"
#include "platform/SingleInstance.h"
#include "platform/StopSignals.h"
#include "protection/BackgroundService.h"
#include "protection/DNSSettingsManager.h"
#include "protection/PresenceReporter.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// How long an agent start waits for a copy that is handing over to the agent to end.
constexpr int handOverPatienceMs = 10000;

// Wires the calls that earlier services make into later ones. False, with a line naming what is
// missing, when the production wiring is incomplete: a missing forward would silently do nothing.
bool wireSharedServices()
{
    PresenceReporter::wireLoginStart([] { return LoginAgent::shared().startedAtLogin(); });
    AppStateForwards forwards;
    forwards.scheduler = &BackgroundService::shared();
    forwards.noticeFeed = &BlockNoticeFeed::shared();
    forwards.notifications = &NotificationManager::shared();
    forwards.presence = &PresenceReporter::shared();
    forwards.dnsSettings = &DNSSettingsManager::shared();
    AppState::shared().setForwards(forwards);

    QStringList unwired = forwards.unwired();
    if (!PresenceReporter::isLoginStartWired())
        unwired.append(QStringLiteral("loginStart"));
    if (unwired.isEmpty())
        return true;
    Diagnostics::line(QStringLiteral("Incomplete wiring of the shared services: ") + unwired.join(QStringLiteral(", ")));
    return false;
}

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

    if (!wireSharedServices())
        return 1;
    VelquistChildMacApp scene({AppState::shared(), BackgroundService::shared(), LoginAgent::shared(),
                               NotificationManager::shared(), BlockNoticeFeed::shared(), PresenceReporter::shared(),
                               NotificationCenter::defaultCenter()},
                              [] { QCoreApplication::quit(); });
    AppDelegate &delegate = scene.appDelegate();
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    // The session's end asks the application to quit, as logging out does on the desktop it was
    // made for; the termination steps then run.
    if (!StopSignals::watch([] { QCoreApplication::quit(); }))
        Diagnostics::line(QStringLiteral("Could not watch the stop signals; the session's end skips the termination steps"));
    delegate.observeReopenRequests(singleInstance);
    scene.launch();
    const int status = application.exec();
    // The termination steps ran as the loop ended. A worker thread may still wait on a system tool
    // or the network, and the shared services it uses are never torn down: leave without running
    // destructors, which would wait for those threads or pull objects from under them.
    std::fflush(nullptr);
    ::_exit(status);
}
