#pragma once

// What the application state calls on services that are built after it (the scheduler, the
// notice feed, user notifications, the presence reporter, the system DNS settings manager). Each
// interface holds exactly the calls made; the application's composition root wires the real ones.

#include <QString>

#include <optional>

class AppState;

// The protection state the check-in reports: absent until the first one was observed.
struct ProtectionHint {
    std::optional<QString> tunnelState; // "up" or "down"
    std::optional<bool> isProtected;
};

class ProtectionScheduler {
public:
    virtual ~ProtectionScheduler() = default;
    virtual void startServices(AppState &appState) = 0;
    virtual void configureSystemDNS() = 0;
    virtual void syncSettingsWithHelper() = 0;
    virtual ProtectionHint currentProtectionHint() const = 0;
};

// The block-notice feed's poll loop, as the state and the scheduler drive it.
class NoticeFeedControl {
public:
    virtual ~NoticeFeedControl() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void pollSoon() = 0;
    // Stops the loop and forgets everything, stored state included.
    virtual void reset() = 0;
};

class NotificationCleaner {
public:
    virtual ~NotificationCleaner() = default;
    // Removes every delivered and pending user notification of the application.
    virtual void removeAllNotifications() = 0;
};

class ScreenStateSource {
public:
    virtual ~ScreenStateSource() = default;
    // "on" or "off".
    virtual QString currentScreenState() = 0;
};

class SystemDNSSettingsState {
public:
    virtual ~SystemDNSSettingsState() = default;
    virtual bool isEnabled() const = 0;
};

// Any of them may be missing (tests, or a service not built yet): its calls are then skipped.
struct AppStateForwards {
    ProtectionScheduler *scheduler = nullptr;
    NoticeFeedControl *noticeFeed = nullptr;
    NotificationCleaner *notifications = nullptr;
    ScreenStateSource *presence = nullptr;
    SystemDNSSettingsState *dnsSettings = nullptr;
};
