// A notification server of our own for tests: it owns org.freedesktop.Notifications on the session
// bus, records every call, and on request of the test (interface com.velquist.test.Notifications
// on /control) emits ActionInvoked or NotificationClosed as the desktop would. Each recorded call
// carries "at_us", the wall-clock time it arrived in microseconds, for latency benchmarks.
// A test may also make it answer every call with an error of its choosing (FailWith), or leave its
// capabilities unknown (--no-capabilities: GetCapabilities answers with an error).
// Usage: fake-notification-server [--markup | --no-capabilities]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <cstdio>

namespace {

const QString servicePath = QStringLiteral("/org/freedesktop/Notifications");
const QString serviceInterface = QStringLiteral("org.freedesktop.Notifications");

// QDBusContext gives a slot access to the call it is serving, which sendErrorReply() needs.
// Control works on the public fields from the same event loop, so they need no lock.
class Server : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    enum class Capabilities { plain, markup, unknown };
    explicit Server(Capabilities capabilities) : m_capabilities(capabilities) {}

    // Empty: calls are answered.
    QString errorMessage;

    // Only for use inside a slot called over D-Bus. Once it returns true the error has been sent,
    // and whatever the slot then returns is ignored.
    bool failed()
    {
        if (errorMessage.isEmpty())
            return false;
        sendErrorReply(QStringLiteral("org.freedesktop.Notifications.Error.Test"), errorMessage);
        return true;
    }

    QJsonArray calls;
    // Starts at 1 because 0 in a Notify call means that nothing is replaced.
    uint nextId = 1;

    // Takes the call by value, so the time stamp goes into a copy of its own. The system clock is
    // used since another process can compare its own wall-clock time with it, which a steady clock
    // does not promise.
    void record(QJsonObject call)
    {
        call.insert("at_us", qint64(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()));
        calls.append(call);
    }

public Q_SLOTS:
    QStringList GetCapabilities()
    {
        // Recorded before the refusal below, so a test can see that the client asked even when it
        // got an error.
        record(QJsonObject{{"method", "GetCapabilities"}});
        if (m_capabilities == Capabilities::unknown) {
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("No capabilities"));
            return {};
        }
        QStringList capabilities{"actions", "body"};
        if (m_capabilities == Capabilities::markup)
            capabilities << "body-markup";
        return capabilities;
    }

    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout)
    {
        // Refused before anything is recorded or an id is spent: such a call leaves no entry, and
        // the next accepted one gets the id it would have had.
        if (failed())
            return 0;
        // Two new notifications get 1 and 2; one that replaces 1 gets 1 again, and the next new
        // one gets 3. A replaced id is taken as it comes, without a check that it was ever handed
        // out.
        const uint id = replacesId != 0 ? replacesId : nextId++;
        // QJsonValue has no constructor for an unsigned int, hence the casts to qint64, which also
        // keep ids above 2147483647 positive.
        record(QJsonObject{{"method", "Notify"},
                                 {"id", qint64(id)},
                                 {"app_name", appName},
                                 {"replaces_id", qint64(replacesId)},
                                 {"app_icon", appIcon},
                                 {"summary", summary},
                                 {"body", body},
                                 {"actions", QJsonArray::fromStringList(actions)},
                                 {"hints", QJsonObject::fromVariantMap(hints)},
                                 {"expire_timeout", expireTimeout}});
        return id;
    }

    // Only recorded: no NotificationClosed follows until the test calls Close on /control.
    void CloseNotification(uint id) { record(QJsonObject{{"method", "CloseNotification"}, {"id", qint64(id)}}); }

    // QtDBus sends the return value first and then the reference parameters in their order, so the
    // reply carries name, vendor, version and specification version.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        // Recorded before the check, so unlike Notify a refused call shows up in the list.
        record(QJsonObject{{"method", "GetServerInformation"}});
        if (failed())
            return {};
        vendor = QStringLiteral("velquist-tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake-notification-server");
    }

private:
    Capabilities m_capabilities;
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.velquist.test.Notifications")
public:
    explicit Control(Server &server) : m_server(server) {}

public Q_SLOTS:
    // Gives the calls oldest first, "[]" before the first one, and does not clear them: a test
    // that asks twice sees the earlier entries again.
    QString Calls() { return QString::fromUtf8(QJsonDocument(m_server.calls).toJson(QJsonDocument::Compact)); }
    // Neither the id nor the key is checked against what was shown, so a test can also signal for
    // a notification the client does not know.
    void InvokeAction(uint id, const QString &key) { emitSignal("ActionInvoked", {id, key}); }
    void Close(uint id, uint reason) { emitSignal("NotificationClosed", {id, reason}); }
    // An empty message brings the normal answers back.
    void FailWith(const QString &message) { m_server.errorMessage = message; }

private:
    void emitSignal(const QString &name, const QVariantList &arguments)
    {
        // Composed by hand with the notification path and interface, because Control is exported
        // under others. It leaves on the connection that owns the service name, so clients see the
        // server as its sender.
        QDBusMessage signal = QDBusMessage::createSignal(servicePath, serviceInterface, name);
        signal.setArguments(arguments);
        QDBusConnection::sessionBus().send(signal);
    }
    Server &m_server;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QStringList arguments = app.arguments();
    Server::Capabilities capabilities = Server::Capabilities::plain;
    // With both options given, --markup wins.
    if (arguments.contains(QStringLiteral("--markup")))
        capabilities = Server::Capabilities::markup;
    else if (arguments.contains(QStringLiteral("--no-capabilities")))
        capabilities = Server::Capabilities::unknown;
    Server server(capabilities);
    Control control(server);
    // The name is requested last, so its appearance on the bus tells a waiting test that both
    // objects can be called.
    if (!bus.registerObject(servicePath, &server, QDBusConnection::ExportAllSlots) ||
        !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(serviceInterface)) {
        std::fprintf(stderr, "fake-notification-server: cannot own the name on the session bus\n");
        return 1;
    }
    return app.exec();
}

#include "FakeNotificationServer.moc"
