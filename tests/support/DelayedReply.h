#pragma once

// How the desktop services of our own answer a call late or never: the call's reply goes out from
// the context object's thread after `delayMs`, or not at all when there is no delay.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

inline void replyAfter(const QDBusMessage &call, const QDBusMessage &reply, std::optional<int> delayMs,
                       QDBusConnection bus, QObject *context, std::function<void()> sent = {})
{
    call.setDelayedReply(true);
    if (!delayMs)
        return;
    QTimer::singleShot(*delayMs, context, [bus, reply, sent = std::move(sent)]() mutable {
        bus.send(reply);
        if (sent)
            sent();
    });
}
