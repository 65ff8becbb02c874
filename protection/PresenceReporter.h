#pragma once

// Whether someone is at the computer: screen locks, idle time and the application's end, reported
// to the service as device events. Main thread only.

#include "core/AppStateForwards.h"
#include "protection/ServiceControls.h"

#include <QObject>
#include <QString>

#include <functional>

class NotificationCenter;

// Where the reporter's observations come from and where its reports go; each one inert until
// wired.
struct PresenceEnvironment {
    NotificationCenter *distributedCenter = nullptr; // screen locks and the screen saver
    NotificationCenter *workspaceCenter = nullptr;   // session switches and power-off
    DeviceEventSender *events = &NullDeviceEventSender::instance();
    std::function<QString()> deviceId = [] { return QString(); };
    // The process was started by the login agent.
    std::function<bool()> startedAtLogin = [] { return false; };
    // Seconds since the last user input; 0 when it cannot be read.
    std::function<double()> idleSeconds = [] { return 0.0; };
};

class PresenceReporter final : public QObject, public PresenceControl, public ScreenStateSource {
    Q_OBJECT
public:
    static constexpr double idleThreshold = 300;

    explicit PresenceReporter(PresenceEnvironment environment = {}, QObject *parent = nullptr);
    ~PresenceReporter() override;

    // The application's reporter: the desktop's signals and idle time, the device API client and
    // the application's state. Whether the login agent started the process comes from the
    // application shell, which wires it with wireLoginStart() before the first use.
    static PresenceReporter &shared();
    static void wireLoginStart(std::function<bool()> startedAtLogin);
    static bool isLoginStartWired();

    void start() override;
    void stop() override;
    // Blocks at most 2 seconds, without an event loop, while the end is reported.
    void reportTermination();
    QString currentScreenState() override;

    void onLock();
    void onUnlock();
    void onPowerOff();

private:
    void sendScreenEvent(const QString &event);
    double idleSeconds() const { return m_environment.idleSeconds(); }

    PresenceEnvironment m_environment;
    NotificationCenter *m_ownDistributed = nullptr; // inert centres when none is given
    NotificationCenter *m_ownWorkspace = nullptr;
    bool m_started = false;
    bool m_locked = false;
    bool m_poweringOff = false;
};
