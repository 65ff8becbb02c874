#pragma once

// The device events a presence reporter sends, recorded as "event reason" ("-" without a reason),
// whether sent in the background or waited for.

#include "protection/ServiceControls.h"

#include <QStringList>

struct RecordingEvents final : DeviceEventSender {
    QStringList sent;
    void sendEvent(const QString &, const QString &event, const std::optional<QString> &reason) override
    {
        sent.append(event + ' ' + reason.value_or("-"));
    }
    void sendEventSync(const QString &id, const QString &event, const std::optional<QString> &reason, double) override
    {
        sendEvent(id, event, reason);
    }
};
