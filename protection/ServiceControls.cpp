/*
 * Passes device events straight to the referenced network service, which must outlive the sender,
 * and hands out one shared do-nothing object per interface.
 */
#include "protection/ServiceControls.h"

#include "core/NetworkService.h"

void NetworkEventSender::sendEvent(const QString &deviceId, const QString &event, const std::optional<QString> &reason)
{
    m_network.sendEvent(deviceId, event, reason);
}

void NetworkEventSender::sendEventSync(const QString &deviceId, const QString &event,
                                       const std::optional<QString> &reason, double timeoutSeconds)
{
    m_network.sendEventSync(deviceId, event, reason, timeoutSeconds);
}

NullPresenceControl &NullPresenceControl::instance()
{
    // A function-local static is built on the first call, once even when threads race, so no
    // start-up order between source files matters.
    static NullPresenceControl null;
    return null;
}

NullHelperChannel &NullHelperChannel::instance()
{
    static NullHelperChannel null;
    return null;
}

NullSystemDNSSettings &NullSystemDNSSettings::instance()
{
    static NullSystemDNSSettings null;
    return null;
}

NullDeviceEventSender &NullDeviceEventSender::instance()
{
    static NullDeviceEventSender null;
    return null;
}
