#pragma once

// The application's real scene (AppState, launch agent, notice feed, background service and the
// scene itself) built over the test environment's stand-ins, for the shell and view tests.

#include "AppTestSupport.h"
#include "app/VelquistChildMacApp.h"
#include "notices/BlockNoticeFeed.h"
#include "notices/NotificationManager.h"
#include "platform/NotificationCenter.h"
#include "protection/BackgroundService.h"
#include "protection/PresenceReporter.h"

class SceneEnvironment : public AppTestEnvironment {
public:
    // Builds every object of a start with these arguments; the scene is not launched yet.
    void buildScene(QStringList arguments) { buildScene(std::move(arguments), presence); }

    // The same, with a presence reporter of the test's own.
    void buildScene(QStringList arguments, PresenceReporter &presenceReporter)
    {
        state = makeState();
        agent = makeAgent(*state, std::move(arguments));
        feed = std::make_unique<BlockNoticeFeed>(
            BlockNoticeFeed::Services{*state, keychainService, network, defaults, timers, clock}, &notifications);
        service = std::make_unique<BackgroundService>(timers, presenceReporter, *feed);
        scene = std::make_unique<VelquistChildMacApp>(
            AppServices{*state, *service, *agent, notifications, *feed, presenceReporter, center},
            [this] { scene->appDelegate().applicationWillTerminate(); });
    }

    // The main windows the user sees.
    static QList<QWindow *> visibleMainWindows()
    {
        QList<QWindow *> visible;
        for (QWindow *window : AppDelegate::mainWindowCandidates()) {
            if (window->isVisible())
                visible.append(window);
        }
        return visible;
    }

    PresenceReporter presence;
    NotificationCenter center;
    // No session bus: nothing is shown.
    UserNotificationCenter userNotifications{QDBusConnection(QStringLiteral("velquist-no-bus"))};
    NotificationManager notifications{userNotifications, center};
    DiagnosticsCapture diagnostics;
    std::unique_ptr<AppState> state;
    std::unique_ptr<LoginAgent> agent;
    std::unique_ptr<BlockNoticeFeed> feed;
    std::unique_ptr<BackgroundService> service;
    std::unique_ptr<VelquistChildMacApp> scene;
};
