// User notifications on a private session bus (the test runs under tests/support/with-private-bus)
// against a notification server of our own, with the feed against the fake service behind them.
#include "FeedTestFixture.h"

#include "notices/NotificationManager.h"
#include "platform/NotificationCenter.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>

namespace {

class NotificationTest : public FeedTest {
protected:
    void SetUp() override
    {
        FeedTest::SetUp();
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus: run under tests/support/with-private-bus";
        startServer();
        center = std::make_unique<UserNotificationCenter>(QDBusConnection::sessionBus());
        manager = std::make_unique<NotificationManager>(*center, inProcess);
        manager->configure();
        inProcess.addObserver(NotificationManager::velquistShowMainWindow, &observer, [this] { ++shownWindows; });
    }

    void TearDown() override
    {
        server.kill();
        server.waitForFinished();
        FeedTest::TearDown();
    }

    void startServer(const QString &mode = QStringLiteral("--markup"))
    {
        server.setProgram(QStringLiteral(FAKE_NOTIFICATION_SERVER));
        server.setArguments(mode.isEmpty() ? QStringList() : QStringList{mode});
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start();
        ASSERT_TRUE(waitFor([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
        }));
    }

    QDBusMessage control(const QString &method, const QVariantList &arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/control"),
                                                              QStringLiteral("com.velquist.test.Notifications"), method);
        message.setArguments(arguments);
        return QDBusConnection::sessionBus().call(message);
    }

    std::vector<QJsonObject> calls(const QString &method)
    {
        std::vector<QJsonObject> found;
        const QJsonArray all = QJsonDocument::fromJson(control(QStringLiteral("Calls")).arguments().value(0).toString().toUtf8()).array();
        for (const QJsonValue &call : all) {
            if (call.toObject().value("method").toString() == method)
                found.push_back(call.toObject());
        }
        return found;
    }

    bool waitForNotifies(size_t count) { return waitFor([&] { return calls("Notify").size() >= count; }); }

    // The server ends and another takes the name, as after a crash or a change of desktop.
    void restartServer(const QString &mode)
    {
        server.kill();
        server.waitForFinished();
        ASSERT_TRUE(waitFor([] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
        }));
        startServer(mode);
        settle();
    }

    // The application ends and starts again, with what it keeps in the user's defaults.
    void restartApplication()
    {
        manager.reset();
        center = std::make_unique<UserNotificationCenter>(QDBusConnection::sessionBus(), defaults.get());
        manager = std::make_unique<NotificationManager>(*center, inProcess);
        manager->configure();
        if (feed) {
            feed = makeFeed();
            manager->setFeed(feed.get());
        }
    }

    uint idOf(size_t notify) { return uint(calls("Notify").at(notify).value("id").toInt()); }

    void feedWithNotice()
    {
        makeDevice();
        noticeId = server_.addNotice(deviceId, {{"title", "videos.example was blocked"}, {"body", "Ask if you need it."}});
        feed = makeFeed();
        manager->setFeed(feed.get());
        feed->start();
        ASSERT_TRUE(pollsNow(*feed));
        finishPoll(*feed);
        ASSERT_TRUE(waitFor([&] { return center->isShown(noticeId); }));
    }

    std::unique_ptr<BlockNoticeFeed> makeFeed()
    {
        return std::make_unique<BlockNoticeFeed>(
            BlockNoticeFeed::Services{*state, keychainService, *network, *defaults, timers, clock}, manager.get());
    }

    devservice::DevService &server_ = FlowTest::server;
    QProcess server;
    NotificationCenter inProcess;
    QObject observer;
    int shownWindows = 0;
    std::unique_ptr<UserNotificationCenter> center;
    std::unique_ptr<NotificationManager> manager;
    std::unique_ptr<BlockNoticeFeed> feed;
    QString noticeId;
};

const QJsonArray defaultOnly{"default", "Open"};
const QJsonArray withAsk{"default", "Open", "VELQUIST_ASK_PARENT", "Ask a parent"};

TEST_F(NotificationTest, PostsCarryTheAskActionWhenAskableAndReplaceByIdentifier)
{
    manager->post("n1", "videos.example <was> blocked", "Tom & <b>Jerry</b>", true);
    manager->post("n2", "Second", "Plain", false);
    ASSERT_TRUE(waitForNotifies(2));
    manager->post("n1", "Decided", "Allowed", false);
    ASSERT_TRUE(waitForNotifies(3));

    const auto notifies = calls("Notify");
    EXPECT_EQ(notifies[0].value("actions").toArray(), withAsk);
    EXPECT_EQ(notifies[0].value("summary").toString(), "videos.example <was> blocked");
    EXPECT_EQ(notifies[0].value("body").toString(), "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;");
    EXPECT_EQ(notifies[0].value("replaces_id").toInt(), 0);
    EXPECT_EQ(notifies[0].value("hints").toObject().value("suppress-sound"), QJsonValue(true));
    EXPECT_EQ(notifies[1].value("actions").toArray(), defaultOnly);
    EXPECT_EQ(notifies[1].value("replaces_id").toInt(), 0);
    EXPECT_EQ(notifies[2].value("replaces_id").toInt(), notifies[0].value("id").toInt());
    EXPECT_EQ(notifies[2].value("actions").toArray(), defaultOnly);
}

TEST_F(NotificationTest, AskAParentFromTheNotificationPostsTheOutcomeUnderItsTitle)
{
    feedWithNotice();
    const QJsonObject shown = calls("Notify")[0];
    EXPECT_EQ(shown.value("summary").toString(), "videos.example was blocked");
    EXPECT_EQ(shown.value("actions").toArray(), withAsk);
    const uint id = uint(shown.value("id").toInt());

    // Answered slowly, so that a second choice of the action comes while the first ask runs.
    server_.scriptOnce("POST", askPath, [] {
        devservice::Reply slow;
        slow.status = 201;
        slow.body = R"({"message":"Your parent has been asked."})";
        slow.delayMs = 800;
        return slow;
    }());
    control("InvokeAction", {id, QStringLiteral("VELQUIST_ASK_PARENT")});
    ASSERT_TRUE(waitFor([&] { return feed->asking().contains(noticeId); }));
    control("InvokeAction", {id, QStringLiteral("VELQUIST_ASK_PARENT")});
    ASSERT_TRUE(waitForNotifies(2));
    settle();

    const auto notifies = calls("Notify");
    ASSERT_EQ(notifies.size(), 2u);
    EXPECT_EQ(notifies[1].value("replaces_id").toInt(), int(id));
    EXPECT_EQ(notifies[1].value("summary").toString(), "videos.example was blocked");
    EXPECT_EQ(notifies[1].value("body").toString(), "Your parent has been asked.");
    EXPECT_EQ(notifies[1].value("actions").toArray(), defaultOnly);
    EXPECT_EQ(requestsTo(askPath).size(), 1u);
    EXPECT_EQ(shownWindows, 0);
}

TEST_F(NotificationTest, ATapShowsTheMainWindowAndOnlyTheServiceIsHeard)
{
    manager->post("n1", "Blocked", "Body", true);
    ASSERT_TRUE(waitFor([&] { return center->isShown("n1"); }));
    const uint id = uint(calls("Notify")[0].value("id").toInt());

    // The same signal from another bus name, and one for a notification this run never posted.
    QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger"));
    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    forged.setArguments({id, QStringLiteral("default")});
    forger.send(forged);
    control("InvokeAction", {id + 100, QStringLiteral("default")});
    settle();
    EXPECT_EQ(shownWindows, 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("forger"));

    control("InvokeAction", {id, QStringLiteral("default")});
    ASSERT_TRUE(waitFor([&] { return shownWindows == 1; }));

    // Closed by the user: not a tap, and the notification is gone for good.
    control("Close", {id, 2u});
    control("InvokeAction", {id, QStringLiteral("default")});
    settle();
    EXPECT_EQ(shownWindows, 1);
}

TEST_F(NotificationTest, RemoveAllClosesEveryNotificationOfTheRun)
{
    manager->post("n1", "One", "Body", true);
    manager->post("n2", "Two", "Body", false);
    ASSERT_TRUE(waitFor([&] { return center->isShown("n1") && center->isShown("n2"); }));
    manager->post("n3", "Three", "Body", false); // maybe still on its way
    manager->removeAllNotifications();
    ASSERT_TRUE(waitFor([&] { return calls("CloseNotification").size() >= 2; }));
    settle();
    QSet<int> closed;
    for (const QJsonObject &call : calls("CloseNotification"))
        closed.insert(call.value("id").toInt());
    QSet<int> shown;
    for (const QJsonObject &call : calls("Notify"))
        shown.insert(call.value("id").toInt());
    EXPECT_EQ(closed, shown);
}

TEST_F(NotificationTest, AuthorizationIsGrantedWhenAServiceAnswers)
{
    manager->requestAuthorization();
    ASSERT_TRUE(waitFor([&] { return diagnostics.contains("[Notifications] authorization granted"); }));

    server.kill();
    server.waitForFinished();
    ASSERT_TRUE(waitFor([] {
        return !QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
    }));
    manager->requestAuthorization();
    ASSERT_TRUE(waitFor([&] { return diagnostics.anyContains("[Notifications] authorization error: "); }));
    manager->post("n1", "Blocked", "Body", false);
    ASSERT_TRUE(waitFor([&] { return diagnostics.anyContains("[Notifications] post failed: "); }));
}

// What each kind of notification offered is all that is taken from it: the child owns the session
// bus and may send any action key for any id. The feed is not ready, so an ask answers at once.
TEST_F(NotificationTest, AnActionIsTakenOnlyWhereTheNotificationOfferedIt)
{
    makeDevice(QStringLiteral("pending"));
    feed = makeFeed();
    manager->setFeed(feed.get());
    manager->post("askable", "games.example was blocked", "Ask if you need it.", true);
    manager->post("plain", "videos.example was blocked", "", false);
    ASSERT_TRUE(waitFor([&] { return center->isShown("askable") && center->isShown("plain"); }));
    const uint askable = idOf(0);
    const uint plain = idOf(1);

    control("InvokeAction", {plain, QStringLiteral("VELQUIST_ASK_PARENT")});
    control("InvokeAction", {askable, QStringLiteral("open-anything")});
    settle();
    EXPECT_EQ(calls("Notify").size(), 2u);
    EXPECT_TRUE(feed->messages().isEmpty());
    EXPECT_EQ(shownWindows, 0);

    // "Ask a parent" while the feed is not ready: the outcome replaces the notification, with its
    // title and the default message, and offers no further ask.
    control("InvokeAction", {askable, QStringLiteral("VELQUIST_ASK_PARENT")});
    ASSERT_TRUE(waitForNotifies(3));
    const QJsonObject outcome = calls("Notify")[2];
    EXPECT_EQ(outcome.value("replaces_id").toInt(), int(askable));
    EXPECT_EQ(outcome.value("summary").toString(), "games.example was blocked");
    EXPECT_EQ(outcome.value("body").toString(), "Couldn't ask right now. Try again later.");
    EXPECT_EQ(outcome.value("actions").toArray(), defaultOnly);
    control("InvokeAction", {askable, QStringLiteral("VELQUIST_ASK_PARENT")});
    settle();
    EXPECT_EQ(calls("Notify").size(), 3u);
    EXPECT_EQ(requestsTo(askPath).size(), 0u);

    control("InvokeAction", {plain, QStringLiteral("default")});
    ASSERT_TRUE(waitFor([&] { return shownWindows == 1; }));
}

// Texts go whole, but for what the bus cannot carry, and markup is escaped wherever it could be
// rendered: by a server that renders it and by one whose capabilities are unknown.
TEST_F(NotificationTest, ARestartedServerIsAskedAgainAndItsIdsAreItsOwn)
{
    const QString body = QStringLiteral("Tom & <b>Jerry</b>");
    manager->post("n1", QStringLiteral("x") + QChar(0) + QStringLiteral("<b>y</b>"), body, true);
    ASSERT_TRUE(waitForNotifies(1));
    const uint before = idOf(0);
    EXPECT_EQ(calls("Notify")[0].value("summary").toString(), QStringLiteral("x\uFFFD<b>y</b>"));
    EXPECT_EQ(calls("Notify")[0].value("body").toString(), "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;");

    struct Case {
        QString mode;
        QString body;
    };
    const Case cases[] = {{"", body}, {"--no-capabilities", "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;"}, {"--markup", "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        restartServer(c.mode);
        // The new server's first id is the old one's: a click on it is not on ours.
        control("InvokeAction", {before, QStringLiteral("default")});
        settle();
        EXPECT_EQ(shownWindows, 0);
        EXPECT_FALSE(center->isShown("n1"));

        manager->post("n1", "Decided", body, false);
        ASSERT_TRUE(waitForNotifies(1));
        const QJsonObject sent = calls("Notify")[0];
        EXPECT_EQ(sent.value("replaces_id").toInt(), 0);
        EXPECT_EQ(sent.value("body").toString(), c.body);
        EXPECT_EQ(calls("GetCapabilities").size(), 1u);
    }

    // A huge body is sent cut.
    manager->post("n2", "Blocked", QString(1'200'000, QLatin1Char('x')), false);
    ASSERT_TRUE(waitForNotifies(2));
    EXPECT_EQ(calls("Notify")[1].value("body").toString(), QString(2000, QLatin1Char('x')) + QChar(0x2026));
}

// The server keeps showing what an earlier run posted: the next run replaces and clears it.
TEST_F(NotificationTest, NotificationsOutliveARunOfTheApplication)
{
    makeDevice(QStringLiteral("pending"));
    feed = makeFeed();
    restartApplication();
    manager->post("n1", "games.example was blocked", "Ask if you need it.", true);
    manager->post("n2", "videos.example was blocked", "", false);
    ASSERT_TRUE(waitFor([&] { return center->isShown("n1") && center->isShown("n2"); }));
    const uint first = idOf(0);
    const uint second = idOf(1);

    restartApplication();
    ASSERT_TRUE(waitFor([&] { return center->isShown("n1"); }));
    // The ask the earlier run offered still works, and the answer replaces its notification.
    control("InvokeAction", {first, QStringLiteral("VELQUIST_ASK_PARENT")});
    ASSERT_TRUE(waitForNotifies(3));
    EXPECT_EQ(calls("Notify")[2].value("replaces_id").toInt(), int(first));
    EXPECT_EQ(calls("Notify")[2].value("summary").toString(), "games.example was blocked");

    restartApplication();
    manager->removeAllNotifications();
    ASSERT_TRUE(waitFor([&] { return calls("CloseNotification").size() >= 2; }));
    QSet<int> closed;
    for (const QJsonObject &call : calls("CloseNotification"))
        closed.insert(call.value("id").toInt());
    EXPECT_EQ(closed, (QSet<int>{int(first), int(second)}));

    // Cleared, nothing is left to close after another restart.
    restartApplication();
    manager->removeAllNotifications();
    settle();
    EXPECT_EQ(calls("CloseNotification").size(), 2u);
}

// A server's error text carries a line break that would start a line of another component, and a
// right-to-left override that would make the line read backwards.
TEST_F(NotificationTest, AServersErrorTextCannotWriteLinesOfItsOwn)
{
    control("FailWith", {QStringLiteral("refused\n[BlockNotice] ask abcdef…: allowed \u202Edenied")});
    manager->requestAuthorization();
    manager->post("n1", "Blocked", "Body", false);
    ASSERT_TRUE(waitFor([&] { return diagnostics.anyContains("[Notifications] post failed: "); }));
    ASSERT_TRUE(waitFor([&] { return diagnostics.anyContains("[Notifications] authorization error: "); }));
    const QString shown = QStringLiteral("refused\\n[BlockNotice] ask abcdef…: allowed \\u{202e}denied");
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[Notifications] post failed: ") + shown)) << diagnostics.lines().join('\n').toStdString();
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[Notifications] authorization error: ") + shown));
    for (const QString &line : diagnostics.lines()) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("[BlockNotice]"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QChar(0x202E))) << line.toStdString();
    }
}

} // namespace

namespace {

// Clearing the enrollment, wired as the application wires it: the feed forgets everything and every
// notification of the run is closed.
TEST_F(NotificationTest, ClearingTheEnrollmentResetsTheFeedAndClosesItsNotifications)
{
    feedWithNotice();
    AppStateForwards forwards;
    forwards.noticeFeed = feed.get();
    forwards.notifications = manager.get();
    state->setForwards(forwards);
    ASSERT_TRUE(defaults->contains(BlockNoticeFeed::defaultsKey));
    const int shownId = calls("Notify")[0].value("id").toInt();

    state->clearEnrollment();
    EXPECT_FALSE(defaults->contains(BlockNoticeFeed::defaultsKey));
    EXPECT_TRUE(feed->entries().isEmpty());
    EXPECT_FALSE(feed->isRunning());
    ASSERT_TRUE(waitFor([&] { return !calls("CloseNotification").empty(); }));
    EXPECT_EQ(calls("CloseNotification")[0].value("id").toInt(), shownId);
    EXPECT_FALSE(center->isShown(noticeId));
}

} // namespace
