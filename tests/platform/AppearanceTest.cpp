// The desktop's colour scheme from a settings portal of our own on a private bus.
#include "platform/Appearance.h"
#include "platform/Diagnostics.h"
#include "FakeSettingsPortal.h"
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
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

    void offer(uint scheme, bool knowsReadOne = true, std::optional<int> answerDelayMs = 0)
    {
        ASSERT_TRUE(portal.offer(address, {.scheme = scheme, .knowsReadOne = knowsReadOne, .answerDelayMs = answerDelayMs}));
    }

    void change(const QString &group, const QString &key, uint scheme) { portal.change(group, key, scheme); }
    void withdraw() { portal.withdraw(); }

    void TearDown() override
    {
        Diagnostics::setSink(previousSink);
        withdraw();
        QDBusConnection::disconnectFromBus(QStringLiteral("appearance-client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("look-alike"));
    }

    // Waits for the appearance to become `dark`; true when it did.
    static bool becomes(const Appearance &appearance, bool dark)
    {
        return QTest::qWaitFor([&] { return appearance.isDark() == dark; }, 10000);
    }

    // The first frame's wait on a new appearance: how long the making and the wait took, and
    // whether the answer came within them.
    struct FirstFrame {
        std::unique_ptr<Appearance> appearance;
        qint64 waitedMs;
        bool answered;
    };
    FirstFrame firstFrame(int boundMs)
    {
        QElapsedTimer clock;
        clock.start();
        auto appearance = std::make_unique<Appearance>(client());
        const bool answered = appearance->waitForAnswer(QDeadlineTimer(boundMs));
        return {std::move(appearance), clock.elapsed(), answered};
    }

    QStringList lines;
    Diagnostics::Sink previousSink = Diagnostics::setSink([this](const QString &line) { lines.append(line); });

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
        lines.clear();
        if (c.scheme)
            offer(*c.scheme, c.knowsReadOne);
        Appearance appearance(client());
        EXPECT_TRUE(appearance.waitForAnswer(QDeadlineTimer(5000)));
        EXPECT_EQ(appearance.isDark(), c.dark); // the first frame is drawn right
        // A portal that is missing is told once; an older portal's "ReadOne" is no failure.
        EXPECT_EQ(lines.filter("[Appearance] The desktop's colour scheme could not be read (").size(), c.scheme ? 0 : 1)
            << lines.join('\n').toStdString();
        if (!c.scheme) {
            EXPECT_TRUE(lines.value(0).contains("(org.freedesktop.DBus.Error.ServiceUnknown: ")) << lines.value(0).toStdString();
        }
        withdraw();
        QDBusConnection::disconnectFromBus(QStringLiteral("appearance-client"));
    }
}

// The portal's backend is slow: the first frame waits a bounded moment, in all, and the answer
// recolours the windows when it comes, even when an older portal needs a second question.
TEST_F(AppearanceTest, ALateAnswerIsWaitedForBrieflyAndAppliedWhenItComes)
{
    for (const bool knowsReadOne : {true, false}) {
        SCOPED_TRACE(knowsReadOne ? "ReadOne" : "older portal: ReadOne, then Read");
        offer(1, knowsReadOne, 2000);
        const FirstFrame first = firstFrame(300);
        Appearance &appearance = *first.appearance;
        EXPECT_FALSE(first.answered);
        // Not a second per question: the bound, with room for a busy machine.
        EXPECT_LT(first.waitedMs, 800);
        EXPECT_FALSE(appearance.isDark());

        EXPECT_TRUE(becomes(appearance, true));
        EXPECT_EQ(portal.readsAsked(), knowsReadOne ? 1 : 2);
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        withdraw();
        QDBusConnection::disconnectFromBus(QStringLiteral("appearance-client"));
    }
}

// A portal that owns its name and never answers: light, not held, and still the desktop's voice.
TEST_F(AppearanceTest, ASilentPortalLeavesTheWindowsLightAndIsStillFollowed)
{
    offer(1, true, std::nullopt);
    const FirstFrame first = firstFrame(300);
    Appearance &appearance = *first.appearance;
    EXPECT_FALSE(first.answered);
    EXPECT_LT(first.waitedMs, 800);
    EXPECT_FALSE(appearance.isDark());

    change("org.freedesktop.appearance", "color-scheme", 1);
    EXPECT_TRUE(becomes(appearance, true));
    // It leaves; its replacement is asked afresh.
    withdraw();
    EXPECT_TRUE(becomes(appearance, false));
    offer(1);
    EXPECT_TRUE(becomes(appearance, true));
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

