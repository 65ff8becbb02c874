// The desktop's colour scheme from a settings portal of our own on a private bus.
#include "platform/Appearance.h"
#include "FakeSettingsPortal.h"
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

namespace {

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

    void offer(uint scheme, bool knowsReadOne = true)
    {
        ASSERT_TRUE(portal.offer(address, {.scheme = scheme, .knowsReadOne = knowsReadOne}));
    }

    void change(const QString &group, const QString &key, uint scheme) { portal.change(group, key, scheme); }
    void withdraw() { portal.withdraw(); }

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
    FakeSettingsPortal portal;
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
    QDBusMessage forged = QDBusMessage::createSignal(FakeSettingsPortal::path, FakeSettingsPortal::interface, QStringLiteral("SettingChanged"));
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

