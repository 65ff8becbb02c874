#pragma once

// The application's scheduler of periodic protection work (check-in, DNS verification, helper
// synchronisation) and the holder of the helper daemon's last known status. Main thread only.

#include "core/AppStateForwards.h"
#include "protection/ServiceControls.h"
#include "shared/HelperDNSAddresses.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class RepeatingTimer;
class TimerFactory;

// The daemon, the system DNS settings and the service as the scheduler reaches them; each one
// does nothing until wired.
struct ProtectionLinks {
    HelperChannel *helper = &NullHelperChannel::instance();
    SystemDNSSettingsControl *dnsSettings = &NullSystemDNSSettings::instance();
    DeviceEventSender *events = &NullDeviceEventSender::instance();
    // Host names to numeric addresses; blocks, so it runs on the utility queue.
    std::function<QStringList(const QStringList &)> resolve = HelperDNSAddresses::resolve;
    // The device id of the application's one state, for a report made once the given state is gone.
    std::function<QString()> sharedDeviceId = [] { return QString(); };
};

class BackgroundService final : public QObject, public ProtectionScheduler {
    Q_OBJECT
    // Published properties; every set notifies, also with an unchanged value.
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(int checkinCount READ checkinCount NOTIFY checkinCountChanged)
    Q_PROPERTY(int dohVerificationCount READ dohVerificationCount NOTIFY dohVerificationCountChanged)
    Q_PROPERTY(bool isHelperRunning READ isHelperRunning NOTIFY isHelperRunningChanged)
    Q_PROPERTY(bool isHelperProtectionEnabled READ isHelperProtectionEnabled NOTIFY isHelperProtectionEnabledChanged)
    Q_PROPERTY(bool helperDNSEnforcementActive READ helperDNSEnforcementActive NOTIFY helperDNSEnforcementActiveChanged)
    Q_PROPERTY(bool helperFirewallActive READ helperFirewallActive NOTIFY helperFirewallActiveChanged)
    Q_PROPERTY(QStringList helperIssues READ helperIssues NOTIFY helperIssuesChanged)
    Q_PROPERTY(bool isDNSExtensionConfigured READ isDNSExtensionConfigured NOTIFY isDNSExtensionConfiguredChanged)
    Q_PROPERTY(bool isDNSExtensionEnabled READ isDNSExtensionEnabled NOTIFY isDNSExtensionEnabledChanged)
    Q_PROPERTY(bool isFullyProtected READ isFullyProtected NOTIFY isFullyProtectedChanged)

public:
    static constexpr double checkinInterval = 60;
    static constexpr double dohVerificationInterval = 30;
    static constexpr double helperSyncInterval = 15;

    BackgroundService(TimerFactory &timers, PresenceControl &presence, NoticeFeedControl &noticeFeed,
                      ProtectionLinks links = {}, QObject *parent = nullptr);
    ~BackgroundService() override;

    static BackgroundService &shared();

    bool isRunning() const { return m_isRunning; }
    int checkinCount() const { return m_checkinCount; }
    int dohVerificationCount() const { return m_dohVerificationCount; }
    bool isHelperRunning() const { return m_isHelperRunning; }
    bool isHelperProtectionEnabled() const { return m_isHelperProtectionEnabled; }
    bool helperDNSEnforcementActive() const { return m_helperDNSEnforcementActive; }
    bool helperFirewallActive() const { return m_helperFirewallActive; }
    QStringList helperIssues() const { return m_helperIssues; }
    bool isDNSExtensionConfigured() const { return m_isDNSExtensionConfigured; }
    bool isDNSExtensionEnabled() const { return m_isDNSExtensionEnabled; }
    // The daemon runs, its protection is on and it enforces DNS; the firewall does not count.
    bool isFullyProtected() const;

    void startServices(AppState &appState) override;
    Q_INVOKABLE void stopServices();
    Q_INVOKABLE void performImmediateCheckin();
    Q_INVOKABLE void performImmediateDoHVerification();

    // Helper daemon synchronisation, status and protection reports.
    Q_INVOKABLE void syncSettingsWithHelper() override;
    void enableHelperProtection();
    void resyncHelperIfEndpointChanged();
    void refreshHelperStatus();
    void reportProtectionTransitionIfNeeded(bool protectedNow);
    ProtectionHint currentProtectionHint() const override;

    // The system DNS-over-HTTPS setting.
    void configureSystemDNS() override;
    void refreshDNSExtensionStatus();
    void reapplySystemDNSIfNeeded();

signals:
    void isRunningChanged();
    void checkinCountChanged();
    void dohVerificationCountChanged();
    void isHelperRunningChanged();
    void isHelperProtectionEnabledChanged();
    void helperDNSEnforcementActiveChanged();
    void helperFirewallActiveChanged();
    void helperIssuesChanged();
    void isDNSExtensionConfiguredChanged();
    void isDNSExtensionEnabledChanged();
    void isFullyProtectedChanged();

private:
    friend struct BackgroundServiceTestAccess;

    void performInitialTasks();
    void startCheckinTimer();
    void performCheckin();
    void startDoHVerificationTimer();
    void performDoHVerification();
    void startHelperSyncTimer();
    void performHelperSync();
    void startTimer(std::shared_ptr<RepeatingTimer> &field, double interval, void (BackgroundService::*tick)(),
                    const QString &lineStart);
    // The state given to startServices() is still alive and enrolled.
    bool isEnrolled() const;
    // The result of a host-name resolution started for `endpoint`, back on the main thread.
    void finishHelperSync(const QString &endpoint, const QStringList &hosts, const QStringList &addresses);

    void setIsRunning(bool value);
    void setCheckinCount(int value);
    void setDohVerificationCount(int value);
    void setIsHelperRunning(bool value);
    void setIsHelperProtectionEnabled(bool value);
    void setHelperDNSEnforcementActive(bool value);
    void setHelperFirewallActive(bool value);
    void setHelperIssues(const QStringList &value);
    void setIsDNSExtensionConfigured(bool value);
    void setIsDNSExtensionEnabled(bool value);

    bool m_isRunning = false;
    int m_checkinCount = 0;
    int m_dohVerificationCount = 0;
    bool m_isHelperRunning = false;
    bool m_isHelperProtectionEnabled = false;
    bool m_helperDNSEnforcementActive = false;
    bool m_helperFirewallActive = false;
    QStringList m_helperIssues;
    bool m_isDNSExtensionConfigured = false;
    bool m_isDNSExtensionEnabled = false;
    std::shared_ptr<RepeatingTimer> m_checkinTimer;
    std::shared_ptr<RepeatingTimer> m_dohVerificationTimer;
    std::shared_ptr<RepeatingTimer> m_helperSyncTimer;
    QPointer<AppState> m_appState;
    QString m_lastSyncedDoHEndpoint;
    bool m_isResolvingHelperDNS = false;
    std::optional<bool> m_lastProtectedReported;

    TimerFactory &m_timers;
    PresenceControl &m_presence;
    NoticeFeedControl &m_noticeFeed;
    ProtectionLinks m_links;
};
