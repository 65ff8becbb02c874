// The presence reporter: lock tracking from the notification centres, the screen state, and the
// application's end reported to the real fake service over HTTPS.
#include "../core/FlowTestFixture.h"
#include "platform/DesktopPresence.h"
#include "platform/NotificationCenter.h"
#include "protection/PresenceReporter.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using namespace PresenceNotifications;

const QString deviceId = QStringLiteral("4D2C61AA-7E0B-4C55-9A1F-0D3E2B8C5F10");

// The real API client against the fake service over HTTPS, as the check-in flow tests have it.
class PresenceReporterTest : public FlowTest {
protected:
    void SetUp() override
    {
        FlowTest::SetUp();
        server.addEnrolledDevice(deviceId);
        events = std::make_unique<NetworkEventSender>(*network);
    }

    std::unique_ptr<PresenceReporter> makeReporter()
    {
        PresenceEnvironment environment;
        environment.distributedCenter = &distributed;
        environment.workspaceCenter = &workspace;
        environment.events = events.get();
        environment.deviceId = [this] { return currentDeviceId; };
        environment.startedAtLogin = [this] { return startedAtLogin; };
        environment.idleSeconds = [this] { return idle; };
        return std::make_unique<PresenceReporter>(environment);
    }

    // Device events the service received, each as "event reason".
    QStringList receivedEvents() const
    {
        QStringList found;
        for (const auto &request : requestsTo("/api/v1/device/event")) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            EXPECT_EQ(body.value("device_id").toString(), deviceId);
            found.append(body.value("event").toString() + ' ' + body.value("reason").toString("-"));
        }
        return found;
    }

    std::unique_ptr<NetworkEventSender> events;
    NotificationCenter distributed;
    NotificationCenter workspace;
    QString currentDeviceId = deviceId;
    bool startedAtLogin = false;
    double idle = 0;
};

} // namespace

TEST_F(PresenceReporterTest, OneScreenOffPerLockAndAnUnlockOnlyAfterALock)
{
    auto reporter = makeReporter();
    reporter->start();
    reporter->start();
    EXPECT_EQ(diagnostics.lines(), QStringList({"[PresenceReporter] started"}));

    distributed.post(screenIsUnlocked); // no lock before it: nothing
    distributed.post(screenIsLocked);
    distributed.post(screensaverDidStart);
    workspace.post(sessionDidResignActive);
    EXPECT_EQ(reporter->currentScreenState(), "off");
    distributed.post(screensaverDidStop); // counts as the unlock
    workspace.post(sessionDidBecomeActive);
    workspace.post(sessionDidResignActive);
    ASSERT_TRUE(QTest::qWaitFor([&] { return receivedEvents().size() == 3; }, 10000));
    QTest::qWait(200);
    // Sent without waiting, on parallel connections: their order of arrival is not fixed.
    QStringList received = receivedEvents();
    received.sort();
    EXPECT_EQ(received, QStringList({"screen_off -", "screen_off -", "screen_unlocked -"}));

    // Stopped: nothing is observed, and the lock state is kept.
    reporter->stop();
    distributed.post(screenIsUnlocked);
    EXPECT_EQ(reporter->currentScreenState(), "off");
    EXPECT_TRUE(diagnostics.contains("[PresenceReporter] stopped"));
}

TEST_F(PresenceReporterTest, ALockBeforeEnrollmentIsRememberedAndTheUnlockAfterItIsSent)
{
    currentDeviceId.clear();
    auto reporter = makeReporter();
    reporter->start();
    distributed.post(screenIsLocked);
    currentDeviceId = deviceId;
    distributed.post(screenIsUnlocked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !receivedEvents().isEmpty(); }, 10000));
    QTest::qWait(200);
    EXPECT_EQ(receivedEvents(), QStringList({"screen_unlocked -"}));
}

TEST_F(PresenceReporterTest, ScreenStateTurnsOffAtThreeHundredSecondsWithoutInput)
{
    auto reporter = makeReporter();
    for (const auto &[seconds, state] : std::vector<std::pair<double, QString>>{
             {0, "on"}, {299, "on"}, {299.999, "on"}, {300, "off"}, {4000, "off"}}) {
        idle = seconds;
        EXPECT_EQ(reporter->currentScreenState(), state) << seconds;
    }
}

TEST_F(PresenceReporterTest, TheEndIsReportedUnlessTheLoginAgentStartedTheProcess)
{
    struct Case {
        const char *name;
        bool startedAtLogin;
        bool poweringOff;
        QStringList expected;
    };
    for (const Case &c : {
             Case{"quit by hand", false, false, {"protection_off app_quit"}},
             Case{"started by the login agent", true, false, {}},
             Case{"powering off, by hand", false, true, {"shutdown power_off"}},
             Case{"powering off, login agent", true, true, {"shutdown power_off"}},
         }) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        startedAtLogin = c.startedAtLogin;
        auto reporter = makeReporter();
        reporter->start();
        if (c.poweringOff)
            workspace.post(willPowerOff);
        // Synchronous: the event has reached the service when the call returns.
        reporter->reportTermination();
        EXPECT_EQ(receivedEvents(), c.expected);
    }

    // Not enrolled: nothing.
    server.clearRequests();
    currentDeviceId.clear();
    makeReporter()->reportTermination();
    EXPECT_TRUE(receivedEvents().isEmpty());
}

TEST_F(PresenceReporterTest, AServiceThatHoldsItsReplyDelaysTheQuitAtMostAboutTwoSeconds)
{
    devservice::Reply held;
    held.body = "{}";
    held.delayMs = 20000;
    server.script("POST", "/api/v1/device/event", held);
    auto reporter = makeReporter();
    QElapsedTimer clock;
    clock.start();
    reporter->reportTermination();
    // Generous: the bound is 2 s; a loaded machine may add some.
    EXPECT_LT(clock.elapsed(), 8000);
}
