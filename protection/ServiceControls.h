#pragma once

// What the protection services call on each other and on the device API. Every interface has a
// null object, the default wherever one is taken, so that an unwired call does nothing instead of
// being skipped by a test of its own; the application's composition root checks that it wired the
// real ones.

#include "protection/HelperClient.h"

#include <QString>

#include <functional>
#include <optional>

class DNSSettingsError;
class NetworkService;

// What the scheduler starts and stops together with its own timers, besides the notice feed.
class PresenceControl {
public:
    virtual ~PresenceControl() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// The system DNS-over-HTTPS settings as the scheduler drives them.
class SystemDNSSettingsControl {
public:
    virtual ~SystemDNSSettingsControl() = default;
    using Completion = std::function<void(const std::optional<DNSSettingsError> &)>;
    virtual void configureDNS(const QString &endpoint, Completion completion) = 0;
    virtual void reapplyConfigurationIfNeeded(const QString &endpoint, Completion completion) = 0;
    virtual void loadCurrentConfiguration() = 0;
    virtual bool isConfigured() const = 0;
    virtual bool isEnabled() const = 0;
};

// Device events to the service: one sent without waiting, one that blocks at most `timeoutSeconds`.
class DeviceEventSender {
public:
    virtual ~DeviceEventSender() = default;
    virtual void sendEvent(const QString &deviceId, const QString &event, const std::optional<QString> &reason) = 0;
    virtual void sendEventSync(const QString &deviceId, const QString &event, const std::optional<QString> &reason,
                               double timeoutSeconds) = 0;
};

// The device API client as the event sender.
class NetworkEventSender final : public DeviceEventSender {
public:
    explicit NetworkEventSender(NetworkService &network) : m_network(network) {}
    void sendEvent(const QString &deviceId, const QString &event, const std::optional<QString> &reason) override;
    void sendEventSync(const QString &deviceId, const QString &event, const std::optional<QString> &reason,
                       double timeoutSeconds) override;

private:
    NetworkService &m_network;
};

// ---- null objects -------------------------------------------------------------------------------

struct NullPresenceControl final : PresenceControl {
    void start() override {}
    void stop() override {}
    static NullPresenceControl &instance();
};

// No daemon: no socket file, and requests that never complete.
struct NullHelperChannel final : HelperChannel {
    QString socketPath() const override { return {}; }
    void getStatus(StatusCompletion) override {}
    void updateSettings(const HelperDNSSettings &, DoneCompletion) override {}
    void enableProtection(DoneCompletion) override {}
    static NullHelperChannel &instance();
};

// Nothing saved and nothing ever completes.
struct NullSystemDNSSettings final : SystemDNSSettingsControl {
    void configureDNS(const QString &, Completion) override {}
    void reapplyConfigurationIfNeeded(const QString &, Completion) override {}
    void loadCurrentConfiguration() override {}
    bool isConfigured() const override { return false; }
    bool isEnabled() const override { return false; }
    static NullSystemDNSSettings &instance();
};

struct NullDeviceEventSender final : DeviceEventSender {
    void sendEvent(const QString &, const QString &, const std::optional<QString> &) override {}
    void sendEventSync(const QString &, const QString &, const std::optional<QString> &, double) override {}
    static NullDeviceEventSender &instance();
};
