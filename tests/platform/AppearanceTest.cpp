// The desktop's colour scheme from a settings portal of our own on a private bus.
#include "platform/Appearance.h"
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The settings portal's reading methods and its change signal. An older portal knows only "Read",
// whose answer is wrapped in one more variant.
class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    FakeSettingsPortal(uint scheme, bool knowsReadOne) : m_scheme(scheme), m_knowsReadOne(knowsReadOne) {}

    void change(const QString &group, const QString &key, uint scheme)
    {
        if (key == QLatin1String("color-scheme"))
            m_scheme = scheme;
        emit SettingChanged(group, key, QDBusVariant(scheme));
    }

public slots:
    QDBusVariant ReadOne(const QString &group, const QString &key, const QDBusMessage &message)
    {
        if (!m_knowsReadOne) {
            message.setDelayedReply(true);
            QDBusConnection(QStringLiteral("fake-portal"))
                .send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), "no"));
            return {};
        }
        return QDBusVariant(value(group, key));
    }
    QDBusVariant Read(const QString &group, const QString &key)
    {
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value(group, key))));
    }

signals:
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    QVariant value(const QString &group, const QString &key) const
    {
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return QVariant::fromValue(m_scheme);
        return {};
    }

    uint m_scheme;
    bool m_knowsReadOne;
};

class AppearanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = new PrivateBus;
        address = bus->address();
        ASSERT_FALSE(address.isEmpty());
    }

    static void TearDownTestSuite() { delete bus; }

    // The application's own connection to the private bus.
    QDBusConnection client()
    {
        return QDBusConnection::connectToBus(address, QStringLiteral("appearance-client"));
    }

    // Offers the portal, answering from its own thread, until withdrawn.
    void offer(uint scheme, bool knowsReadOne = true)
    {
        thread = std::make_unique<QThread>();
        thread->start();
        portal = new FakeSettingsPortal(scheme, knowsReadOne);
        portal->moveToThread(thread.get());
        // Registered from its own thread, so that what relays its signals lives there too.
        bool offered = false;
        QMetaObject::invokeMethod(
            portal,
            [&] {
                QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("fake-portal"));
                offered = connection.registerObject(portalPath, portal,
                                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
                    && connection.registerService(portalService);
            },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(offered);
    }

    void change(const QString &group, const QString &key, uint scheme)
    {
        QMetaObject::invokeMethod(portal, [portal = portal, group, key, scheme] { portal->change(group, key, scheme); });
    }

    void withdraw()
    {
        if (!thread)
            return;
        QDBusConnection connection(QStringLiteral("fake-portal"));
        connection.unregisterService(portalService);
        connection.unregisterObject(portalPath);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
        QMetaObject::invokeMethod(portal, &QObject::deleteLater);
        thread->quit();
        thread->wait();
        thread.reset();
    }

    void TearDown() override
    {
        withdraw();
        QDBusConnection::disconnectFromBus(QStringLiteral("appearance-client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("look-alike"));
    }

    // Waits for the appearance to become `dark`; true when it did.
    static bool becomes(const Appearance &appearance, bool dark)
    {
        return QTest::qWaitFor([&] { return appearance.isDark() == dark; }, 5000);
    }

    static inline PrivateBus *bus = nullptr;
    static inline QString address;
    std::unique_ptr<QThread> thread;
    FakeSettingsPortal *portal = nullptr;
};

TEST_F(AppearanceTest, ReadsTheSchemeAtStartDarkOnlyWhenTheDesktopPrefersIt)
{
    struct Case {
        const char *name;
        std::optional<uint> scheme; // no value: no portal on the bus
        bool knowsReadOne;
        bool dark;
    };
    for (const Case &c : std::vector<Case>{{"no portal", std::nullopt, true, false},
                                           {"no preference", 0u, true, false},
                                           {"prefers dark", 1u, true, true},
                                           {"prefers light", 2u, true, false},
                                           {"older portal, prefers dark", 1u, false, true}}) {
        SCOPED_TRACE(c.name);
        if (c.scheme)
            offer(*c.scheme, c.knowsReadOne);
        Appearance appearance(client());
        EXPECT_EQ(appearance.isDark(), c.dark); // at once: the first frame is drawn right
        withdraw();
        QDBusConnection::disconnectFromBus(QStringLiteral("appearance-client"));
    }
}

TEST_F(AppearanceTest, FollowsThePortalsChangesAndNobodyElses)
{
    offer(2);
    Appearance appearance(client());
    QSignalSpy changes(&appearance, &Appearance::isDarkChanged);
    ASSERT_FALSE(appearance.isDark());

    change("org.freedesktop.appearance", "color-scheme", 1);
    EXPECT_TRUE(becomes(appearance, true));
    change("org.freedesktop.appearance", "contrast", 0); // another setting: no change
    change("org.gnome.desktop.interface", "color-scheme", 2);
    QTest::qWait(300);
    EXPECT_TRUE(appearance.isDark());

    // The same signal from any other program of the session is not the desktop's word.
    QDBusConnection lookAlike = QDBusConnection::connectToBus(address, QStringLiteral("look-alike"));
    QDBusMessage forged = QDBusMessage::createSignal(portalPath, settingsInterface, QStringLiteral("SettingChanged"));
    forged << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(uint(2)));
    ASSERT_TRUE(lookAlike.send(forged));
    QTest::qWait(300);
    EXPECT_TRUE(appearance.isDark());
    EXPECT_EQ(changes.size(), 1);

    // A portal that leaves takes its word with it; the next one is asked afresh.
    withdraw();
    EXPECT_TRUE(becomes(appearance, false));
    offer(1);
    EXPECT_TRUE(becomes(appearance, true));
}

} // namespace

#include "AppearanceTest.moc"
