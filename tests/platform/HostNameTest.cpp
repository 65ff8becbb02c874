// The machine's name from the host-name service on a private bus standing in for the system bus.
#include "platform/HostName.h"
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QHostInfo>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

namespace {

// The host-name service's one property that is read, answered from its own thread.
class FakeHostNameService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.hostname1")
    Q_PROPERTY(QString PrettyHostname READ prettyHostname)
public:
    explicit FakeHostNameService(QString pretty) : m_pretty(std::move(pretty)) {}
    QString prettyHostname() const { return m_pretty; }

private:
    QString m_pretty;
};

class HostNameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One private bus for the whole process, named as the system bus before anything uses it.
        bus = new PrivateBus;
        address = bus->address();
        ASSERT_FALSE(address.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    }

    static void TearDownTestSuite() { delete bus; }

    // Offers the service with this pretty name until the test ends.
    void offer(const QString &pretty)
    {
        thread = std::make_unique<QThread>();
        thread->start();
        service = new FakeHostNameService(pretty);
        service->moveToThread(thread.get());
        QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("fake-hostnamed"));
        ASSERT_TRUE(connection.isConnected());
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/hostname1"), service,
                                              QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.hostname1")));
    }

    // Takes the service off the bus again.
    void withdraw()
    {
        if (!thread)
            return;
        QDBusConnection connection(QStringLiteral("fake-hostnamed"));
        connection.unregisterService(QStringLiteral("org.freedesktop.hostname1"));
        connection.unregisterObject(QStringLiteral("/org/freedesktop/hostname1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-hostnamed"));
        QMetaObject::invokeMethod(service, &QObject::deleteLater);
        thread->quit();
        thread->wait();
        thread.reset();
    }

    void TearDown() override { withdraw(); }

    static inline PrivateBus *bus = nullptr;
    static inline QString address;
    std::unique_ptr<QThread> thread;
    FakeHostNameService *service = nullptr;
};

TEST_F(HostNameTest, PrettyNameWhenTheServiceHasOneElseTheHostName)
{
    struct Case {
        std::optional<QString> pretty; // no value: no service on the bus
        QString expected;
    };
    const QString hostName = QHostInfo::localHostName();
    for (const Case &c : std::vector<Case>{{QString::fromUtf8("Robin’s MacBook"), QString::fromUtf8("Robin’s MacBook")},
                                           {QStringLiteral("  Study Mac \n"), QStringLiteral("Study Mac")},
                                           {QString(), hostName},
                                           {std::nullopt, hostName}}) {
        SCOPED_TRACE(c.pretty.value_or("<no service>").toStdString());
        if (c.pretty)
            offer(*c.pretty);
        EXPECT_EQ(HostName::localizedName(), c.expected);
        withdraw();
    }
}

} // namespace

#include "HostNameTest.moc"
