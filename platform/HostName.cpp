/*
 * Reads the PrettyHostname property of the hostname1 service over the system D-Bus and falls back
 * to Qt's local host name. Each failure on the bus side becomes an empty string, which is the one
 * condition the fallback tests.
 */
#include "platform/HostName.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QHostInfo>

namespace HostName {

namespace {

QString prettyHostName()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return {};
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
    // A missing service answers at once; a stuck one must not hold the window for long.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Properties.Get wraps the value in a variant, so it is unwrapped before its text is read.
    // Trimming makes a name of blanks count as empty.
    return reply.arguments().first().value<QDBusVariant>().variant().toString().trimmed();
}

} // namespace

QString localizedName()
{
    const QString pretty = prettyHostName();
    return pretty.isEmpty() ? QHostInfo::localHostName() : pretty;
}

} // namespace HostName
