#pragma once

// What the application state calls on services that are built after it (the scheduler, the
// notice feed, user notifications, the presence reporter, the system DNS settings manager). Each
// interface holds exactly the calls made; the application's composition root wires the real ones.

#include <QString>
#include <QStringList>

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

// Null objects: what an unwired forward does. The scheduler reports no protection state yet, the
// screen counts as on and the system DNS setting as off; everything else does nothing.
struct NullProtectionScheduler final : ProtectionScheduler {
    void startServices(AppState &) override {}
    void configureSystemDNS() override {}
    void syncSettingsWithHelper() override {}
    ProtectionHint currentProtectionHint() const override { return {}; }
};
struct NullNoticeFeedControl final : NoticeFeedControl {
    void start() override {}
    void stop() override {}
    void pollSoon() override {}
    void reset() override {}
};
struct NullNotificationCleaner final : NotificationCleaner {
    void removeAllNotifications() override {}
};
struct NullScreenStateSource final : ScreenStateSource {
    QString currentScreenState() override { return QStringLiteral("on"); }
};
struct NullSystemDNSSettingsState final : SystemDNSSettingsState {
    bool isEnabled() const override { return false; }
};

namespace NullForwards {
inline NullProtectionScheduler scheduler;
inline NullNoticeFeedControl noticeFeed;
inline NullNotificationCleaner notifications;
inline NullScreenStateSource presence;
inline NullSystemDNSSettingsState dnsSettings;
} // namespace NullForwards

// Each forward is a null object until wired (tests wire what they look at).
struct AppStateForwards {
    ProtectionScheduler *scheduler = &NullForwards::scheduler;
    NoticeFeedControl *noticeFeed = &NullForwards::noticeFeed;
    NotificationCleaner *notifications = &NullForwards::notifications;
    ScreenStateSource *presence = &NullForwards::presence;
    SystemDNSSettingsState *dnsSettings = &NullForwards::dnsSettings;

    // Names of the forwards still unwired (a null object or no object at all); the application's
    // composition root wires them all.
    QStringList unwired() const
    {
        QStringList names;
        const auto check = [&names](const void *wired, const void *null, const char *name) {
            if (!wired || wired == null)
                names.append(QString::fromLatin1(name));
        };
        check(scheduler, &NullForwards::scheduler, "scheduler");
        check(noticeFeed, &NullForwards::noticeFeed, "noticeFeed");
        check(notifications, &NullForwards::notifications, "notifications");
        check(presence, &NullForwards::presence, "presence");
        check(dnsSettings, &NullForwards::dnsSettings, "dnsSettings");
        return names;
    }

    // A forward set to no object at all is the null object again.
    AppStateForwards completed() const
    {
        AppStateForwards result = *this;
        const AppStateForwards nulls;
        if (!result.scheduler)
            result.scheduler = nulls.scheduler;
        if (!result.noticeFeed)
            result.noticeFeed = nulls.noticeFeed;
        if (!result.notifications)
            result.notifications = nulls.notifications;
        if (!result.presence)
            result.presence = nulls.presence;
        if (!result.dnsSettings)
            result.dnsSettings = nulls.dnsSettings;
        return result;
    }
};
