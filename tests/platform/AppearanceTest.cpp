// The desktop's colour scheme from a settings portal of our own on a private bus.
#include "platform/Appearance.h"
#include "platform/Diagnostics.h"
#include "FakeSettingsPortal.h"
#include "PrivateBus.h"
#include "ProcessSignals.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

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

    // Waits, in the event loop, for `appearance` to call back as the first frame's launch does;
    // its first call tells whether the answer came. How many calls there were is counted on
    // after: there must be one.
    struct Callback {
        std::optional<bool> answered;
        int calls = 0;
    };
    static std::shared_ptr<Callback> whenAnswered(Appearance &appearance, int boundMs)
    {
        auto callback = std::make_shared<Callback>();
        appearance.whenAnswered(QDeadlineTimer(boundMs), &appearance, [callback](bool answered) {
            if (!callback->answered)
                callback->answered = answered;
            ++callback->calls;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return callback->calls > 0; }, boundMs + 10000)) << "never called back";
        return callback;
    }

    // The first frame's wait on a new appearance: how long the making and the wait took, and
    // whether the answer came within them.
    struct FirstFrame {
        std::unique_ptr<Appearance> appearance;
        qint64 waitedMs;
        std::shared_ptr<Callback> callback;
    };
    FirstFrame firstFrame(int boundMs)
    {
        QElapsedTimer clock;
        clock.start();
        auto appearance = std::make_unique<Appearance>(client());
        auto callback = whenAnswered(*appearance, boundMs);
        return {std::move(appearance), clock.elapsed(), callback};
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
        EXPECT_EQ(whenAnswered(appearance, 5000)->answered, true);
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
// recolours the windows when it comes, from an older portal too.
TEST_F(AppearanceTest, ALateAnswerIsWaitedForBrieflyAndAppliedWhenItComes)
{
    for (const bool knowsReadOne : {true, false}) {
        SCOPED_TRACE(knowsReadOne ? "ReadOne" : "older portal: Read");
        offer(1, knowsReadOne, 2000);
        const FirstFrame first = firstFrame(300);
        Appearance &appearance = *first.appearance;
        EXPECT_EQ(first.callback->answered, false);
        // Not a second per question: the bound, with room for a busy machine.
        EXPECT_LT(first.waitedMs, 800);
        EXPECT_FALSE(appearance.isDark());

        EXPECT_TRUE(becomes(appearance, true));
        EXPECT_EQ(portal.readsAsked(), 2); // "ReadOne", and "Read" alongside
        EXPECT_EQ(first.callback->calls, 1) << "called again by the late answer";
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        withdraw();
        QDBusConnection::disconnectFromBus(QStringLiteral("appearance-client"));
    }
}

// A frame about to be drawn takes an answer that has come while its event still waits in the
// queue: taken there, without the loop, it is not taken again when that event runs. An older
// portal's refusal of "ReadOne" comes with the answer of the "Read" asked alongside, which is
// taken with it: no question waits for the loop.
TEST_F(AppearanceTest, AnAnswerTakenAheadOfItsEventIsTakenOnce)
{
    for (const bool knowsReadOne : {true, false}) {
        SCOPED_TRACE(knowsReadOne ? "ReadOne" : "older portal: Read");
        offer(1, knowsReadOne);
        QDBusConnection connection = client();
        Appearance appearance(connection);
        QSignalSpy answers(&appearance, &Appearance::answered);
        ASSERT_TRUE(portal.waitUntilAnswersReached(connection, 2));
        appearance.takeArrivedAnswer();
        EXPECT_TRUE(appearance.isDark());
        EXPECT_EQ(answers.size(), 1);
        QTest::qWait(300); // the answers' own events have run by now
        EXPECT_EQ(portal.readsAsked(), 2);
        EXPECT_EQ(answers.size(), 1);
        EXPECT_TRUE(appearance.isDark());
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
    EXPECT_EQ(first.callback->answered, false);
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

// At login the first read is what starts the portal: the bus holds it (both its questions) until
// the portal owns its name, then hands it over. Its answer is the new portal's and is taken;
// nothing is asked again.
TEST_F(AppearanceTest, TheReadThatStartsThePortalIsAnsweredByItWithoutAskingAgain)
{
    for (const bool knowsReadOne : {true, false}) {
        SCOPED_TRACE(knowsReadOne ? "ReadOne" : "older portal: Read");
        // The bus "starts" the portal by running a stand-in that tells its pid and waits; the
        // portal of our own then takes the name.
        QTemporaryDir services;
        ASSERT_TRUE(services.isValid());
        const QString started = services.filePath(QStringLiteral("started.pid"));
        QFile description(services.filePath(QStringLiteral("org.freedesktop.portal.Desktop.service")));
        ASSERT_TRUE(description.open(QIODevice::WriteOnly));
        description.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/sh -c 'echo $$ > "
                          + started.toUtf8() + "; exec sleep 60'\n");
        description.close();
        PrivateBus activating(services.path());
        ASSERT_FALSE(activating.address().isEmpty());
        QDBusConnection connection = QDBusConnection::connectToBus(activating.address(), QStringLiteral("activating-client"));
        ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        {
            Appearance appearance(connection);
            ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(started); }, 10000)) << "the bus started nothing";
            FakeSettingsPortal starting;
            ASSERT_TRUE(starting.offer(activating.address(), {.scheme = 1, .knowsReadOne = knowsReadOne}));
            EXPECT_TRUE(becomes(appearance, true));
            QTest::qWait(300);
            EXPECT_EQ(starting.readsAsked(), 2);
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        }
        // The stand-in the bus started waits a minute: end it now.
        QFile pid(started);
        ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
        const QByteArray written = pid.readAll();
        EXPECT_TRUE(signalProcess(written.trimmed().toLongLong(), SIGKILL))
            << "the stand-in wrote \"" << written.toStdString() << '"';
        QDBusConnection::disconnectFromBus(QStringLiteral("activating-client"));
    }
}

} // namespace

