#pragma once

// The one wrapper of the system's DNS-over-HTTPS setting: saves the family's endpoint as the
// system-wide setting and publishes what the platform reports back. Main thread only.

#include "core/AppStateForwards.h"
#include "platform/DNSSettingsStore.h"
#include "protection/ServiceControls.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class TimerFactory;

class DNSSettingsError {
public:
    enum class Case { invalidEndpoint, saveFailed, systemRestriction, configurationDisabled };
    DNSSettingsError(Case which, QString payload = {}) : m_case(which), m_payload(std::move(payload)) {}
    Case which() const { return m_case; }
    QString description() const;

private:
    Case m_case;
    QString m_payload;
};

class DNSSettingsManager final : public QObject, public SystemDNSSettingsState, public SystemDNSSettingsControl {
    Q_OBJECT
    // Published properties; every set notifies, also with an unchanged value.
    Q_PROPERTY(bool isConfigured READ isConfigured NOTIFY isConfiguredChanged)
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool needsUserActivation READ needsUserActivation NOTIFY needsUserActivationChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)

public:
    // Success, or why it failed.
    using Completion = SystemDNSSettingsControl::Completion;

    // Starts loading the saved configuration.
    DNSSettingsManager(DNSSettingsStore &store, TimerFactory &timers, QObject *parent = nullptr);

    static DNSSettingsManager &shared();

    bool isConfigured() const override { return m_isConfigured; }
    bool isEnabled() const override { return m_isEnabled; }
    bool needsUserActivation() const { return m_needsUserActivation; }
    QString errorMessage() const { return m_errorMessage; }
    QString statusMessage() const { return m_statusMessage; }
    QString currentEndpoint() const { return m_currentEndpoint; }

    void configureDNS(const QString &endpoint, Completion completion) override;
    void loadCurrentConfiguration() override;
    void reapplyConfigurationIfNeeded(const QString &endpoint, Completion completion) override;

signals:
    void isConfiguredChanged();
    void isEnabledChanged();
    void needsUserActivationChanged();
    void errorMessageChanged();
    void statusMessageChanged();

private:
    void applyLoaded(const DNSSettingsStore::Loaded &loaded);
    void applySaved(const QString &endpoint, const std::optional<PlatformError> &error, const Completion &completion);
    // Publishes the status that follows from isEnabled; `notEnabledLine` is logged when it is off.
    void publishActivation(const QString &notEnabledLine);
    // Validation failures publish on a later turn of the main queue and complete at once.
    void refuseEndpoint(const DNSSettingsError &error, const QString &status, const Completion &completion);

    void setIsConfigured(bool value);
    void setIsEnabled(bool value);
    void setNeedsUserActivation(bool value);
    void setErrorMessage(const QString &value);
    void setStatusMessage(const QString &value);

    bool m_isConfigured = false;
    bool m_isEnabled = false;
    bool m_needsUserActivation = false;
    QString m_errorMessage;
    QString m_statusMessage = QStringLiteral("Not configured");
    DNSSettingsStore &m_store;
    QString m_currentEndpoint;
    TimerFactory &m_timers;
};
