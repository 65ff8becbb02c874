// The desktop's real D-Bus signals on a private bus (run under dbus-run-session): a login manager
// and an idle monitor of our own answer calls and emit signals, and the presence reporter's
// handlers run on them.
#include "Fakes.h"
#include "platform/DesktopPresence.h"
#include "platform/NotificationCenter.h"
#include "protection/PresenceReporter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public Q_SLOTS:
    QDBusObjectPath GetSessionByPID(quint32) { return QDBusObjectPath(sessionPath); }
};

class FakeIdleMonitor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.IdleMonitor")
public:
    std::atomic<quint64> idleMs{0};
public Q_SLOTS:
    quint64 GetIdletime() { return idleMs; }
};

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

class PresenceDBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
        // The services answer on a thread of their own: the presence layer calls them blocking.
        services.start();
        login.moveToThread(&services);
        idleMonitor.moveToThread(&services);
        ASSERT_TRUE(bus.registerService("org.freedesktop.login1"));
        ASSERT_TRUE(bus.registerService("org.gnome.Mutter.IdleMonitor"));
        ASSERT_TRUE(bus.registerObject("/org/freedesktop/login1", &login, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerObject("/org/gnome/Mutter/IdleMonitor/Core", &idleMonitor,
                                       QDBusConnection::ExportAllSlots));
    }

    void TearDown() override
    {
        services.quit();
        services.wait();
    }

    void emitSignal(const QString &path, const QString &interface, const QString &name, const QVariantList &arguments)
    {
        QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
        message.setArguments(arguments);
        ASSERT_TRUE(bus.send(message));
    }

    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("desktop-services"));
    QThread services;
    FakeLoginManager login;
    FakeIdleMonitor idleMonitor;
};

} // namespace

TEST_F(PresenceDBusTest, TheDesktopsSignalsReachTheReportersHandlers)
{
    NotificationCenter distributed;
    NotificationCenter workspace;
    // The login manager lives on the private session bus here, in place of the system bus.
    DesktopPresence presence(distributed, workspace, QDBusConnection::sessionBus(), QDBusConnection::sessionBus());
    EXPECT_EQ(presence.sessionPath(), sessionPath);

    RecordingEvents events;
    PresenceEnvironment environment;
    environment.distributedCenter = &distributed;
    environment.workspaceCenter = &workspace;
    environment.events = &events;
    environment.deviceId = [] { return QStringLiteral("dev-1"); };
    PresenceReporter reporter(environment);
    reporter.start();

    const auto expect = [&](const QStringList &sent) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return events.sent == sent; }, 10000)) << events.sent.join(", ").toStdString();
    };
    emitSignal(sessionPath, "org.freedesktop.login1.Session", "Lock", {});
    expect({"screen_off -"});
    emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {true});
    emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {false});
    expect({"screen_off -", "screen_unlocked -"});
    emitSignal(sessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
               {"org.freedesktop.login1.Session", QVariantMap{{"Active", false}}, QStringList()});
    expect({"screen_off -", "screen_unlocked -", "screen_off -"});
    emitSignal(sessionPath, "org.freedesktop.login1.Session", "Unlock", {});
    expect({"screen_off -", "screen_unlocked -", "screen_off -", "screen_unlocked -"});

    emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", {true});
    QTest::qWait(300);
    reporter.reportTermination();
    EXPECT_EQ(events.sent.last(), "shutdown power_off");
}

TEST_F(PresenceDBusTest, IdleTimeComesFromTheSessionsIdleMonitor)
{
    for (const auto &[ms, state] : std::vector<std::pair<quint64, QString>>{{299000, "on"}, {300000, "off"}}) {
        idleMonitor.idleMs = ms;
        EXPECT_DOUBLE_EQ(DesktopPresence::idleSeconds(), double(ms) / 1000.0);
        PresenceEnvironment environment;
        environment.idleSeconds = [] { return DesktopPresence::idleSeconds(); };
        EXPECT_EQ(PresenceReporter(environment).currentScreenState(), state);
    }
    // A session without an idle monitor reads 0.
    bus.unregisterService("org.gnome.Mutter.IdleMonitor");
    EXPECT_EQ(DesktopPresence::idleSeconds(), 0.0);
}

#include "PresenceDBusTest.moc"
