#pragma once

// The start between the application object and the first window. The first window waits for the
// desktop's colours, for a bounded time, from the running loop; whatever comes meanwhile is acted
// on, once: a stop ends the start there through the termination steps (the launch never runs
// after it), a power-off is noted for the presence report, and another copy's reopen is kept
// until the launch's window is up. The same stop, and its telling of a logout from a quit, serves
// the whole run.

#include <QDeadlineTimer>
#include <QObject>

#include <functional>

class Appearance;
class DesktopPresence;
class NotificationCenter;
class PresenceReporter;
class SingleInstance;
class VelquistChildMacApp;

class Startup final : public QObject {
    Q_OBJECT
public:
    // What the start acts on and listens to: the objects outlive it, and `quit` is its own copy.
    struct Dependencies {
        VelquistChildMacApp &scene;
        Appearance &appearance;
        DesktopPresence &desktop;
        // The workspace's centre, on which the desktop posts the power-off.
        NotificationCenter &workspace;
        PresenceReporter &presence;
        SingleInstance &singleInstance;
        // Asks the application to end; the termination steps then run as its loop ends.
        std::function<void()> quit;
    };

    explicit Startup(Dependencies dependencies, QObject *parent = nullptr);

    // The launch runs from the loop once the desktop's colours are told or `deadline` passes,
    // unless the program is stopping by then.
    void launchWhenAnswered(QDeadlineTimer deadline);

    // The session asks the program to stop (SIGTERM, SIGHUP or SIGINT), before or after the
    // launch. The launch never runs after it; the application is asked to end once the desktop
    // has told whether the session is ending, which the termination steps report.
    void stopRequested();

    bool hasLaunched() const { return m_launched; }

private:
    void quit();

    Dependencies m_dependencies;
    bool m_stopping = false; // no launch from now on
    bool m_quitting = false;
    bool m_launched = false;
};
