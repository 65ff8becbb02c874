/*
 * Checks the tray menu line by line against stored notices, server answers and published state, by
 * running the real scene and reading the menu back. Notices, requests and service addresses go
 * into defaults before launch(), since the feed reads them at the start; enrollment and flags are
 * set afterwards. The tests then call openMenu(), which returns the menu's lines as text, and call
 * it again after a change to see the new state.
 */
#include "ViewsServiceSupport.h"
#include "notices/BlockNoticeState.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTcpServer>

namespace {

class StatusMenuTest : public ViewsWithServiceFixture {
protected:
    // The number in the id sets the age in minutes: "n3" gives 3, so the notice lies 180 seconds
    // before clock.now(). A higher number is thus an older notice.
    BlockedNotice notice(const QString &id, const QString &title, bool ask = true)
    {
        return {.id = id, .at = clock.now().addSecs(-60 * id.mid(1).toInt()), .title = title, .body = {}, .ask = ask};
    }

    ChildUnblockRequest request(const QString &noticeId, const QString &status, const QString &title)
    {
        return {.id = "req-" + noticeId, .noticeId = noticeId, .status = status, .createdAt = clock.now().addSecs(-60),
                .updatedAt = clock.now(), .title = title, .body = {}};
    }

    // The feed's stored state, read when the application starts.
    void store(const BlockNoticeState &noticeState) { defaults.set(BlockNoticeFeed::defaultsKey, noticeState.toJson()); }

    // A device the feed may ask for: enrolled, upgraded and holding its secret.
    void makeReadyToAsk(const QString &deviceID = QStringLiteral("dev-12345678-abcd"))
    {
        // enroll() works on the running state, so the tests call launch() first. A failing ASSERT
        // here leaves only this helper, and the calling test goes on.
        enroll(deviceID);
        ASSERT_TRUE(keychainService.setSecret(secret));
        AppStateTestAccess::setUpgradeState(*state, QStringLiteral("upgraded"));
    }

    const QByteArray secret = QByteArray(32, 'k');
};

TEST_F(StatusMenuTest, ItemsOrderAndKeyEquivalentsWithoutBlockedSites)
{
    launch();
    ASSERT_TRUE(scene->appDelegate().statusItem());
    EXPECT_FALSE(scene->appDelegate().statusItem()->icon().isNull());
    const QStringList before = {"Velquist Child (off)", "Server: Disconnected (off)", "DNS Filter: Not Configured (off)",
                                "---", "Show Window\tCtrl+S", "Refresh Status\tCtrl+R", "Check In Now", "---",
                                "Background Services: Stopped (off)", "---", "Quit Velquist\tCtrl+Q"};
    EXPECT_EQ(openMenu(), before);
    saveMenuScreenshot("status-menu-not-enrolled");

    // Each opening reads the state anew.
    enroll();
    AppStateTestAccess::setIsConnectedToServer(*state, true);
    AppStateTestAccess::setIsDoHValid(*state, true);
    const QStringList after = openMenu();
    // Positions count from the title at 0: server and DNS are 1 and 2, and the services line is 8,
    // after two separators and three actions. They hold only while no blocked sites add a section
    // above "Show Window".
    EXPECT_EQ(after.mid(1, 2), QStringList({"Server: Connected (off)", "DNS Filter: Active (off)"}));
    EXPECT_EQ(after.at(8), "Background Services: Running (off)");
    saveMenuScreenshot("status-menu-enrolled");

    // Its actions: showing the window and checking in.
    diagnostics.clear();
    for (QAction *item : menu()->actions()) {
        if (item->text() == QLatin1String("Check In Now"))
            item->trigger();
    }
    // The log was emptied just before the trigger, so a check-in logged during launch or
    // enrollment can't satisfy this.
    EXPECT_TRUE(diagnostics.anyContains("BackgroundService: Performing checkin"));
}

TEST_F(StatusMenuTest, ClickingTheItemOpensAFreshMenu)
{
    launch();
    QSystemTrayIcon *item = scene->appDelegate().statusItem();
    ASSERT_TRUE(item);
    enroll();
    AppStateTestAccess::setIsConnectedToServer(*state, true);

    emit item->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(menu()->isVisible());
    const QStringList lines = openMenu();
    EXPECT_EQ(lines.value(1), "Server: Connected (off)");
    menu()->hide();

    // Other activations (a double click, the middle button) open nothing.
    emit item->activated(QSystemTrayIcon::DoubleClick);
    // The menu was hidden first, so a double click that opened it would show here.
    EXPECT_FALSE(menu()->isVisible());
}

// The notices n1 to n5 lie 60 to 300 seconds back, n6 and n7 360 and 420, so the last two drop
// out. Of the five, n1 has no request and n5 an expired one, and both offer the ask; n2 and n3
// show their request's title; n4 was stored with ask false and gets no second line.
TEST_F(StatusMenuTest, SevenBlockedSitesShowTheNewestFiveEachWithAtMostOneLine)
{
    BlockNoticeState stored;
    stored.notices = {notice("n1", "tom&jerry.example was blocked"), notice("n2", "videos.example\twas blocked"),
                      notice("n3", "chat.example was blocked"),      notice("n4", "ads.example was blocked", false),
                      notice("n5", "news.example was blocked"),      notice("n6", "shop.example was blocked"),
                      notice("n7", "old.example was blocked")};
    // Titles are shown as given: a tab is a blank, not the start of a shortcut text.
    stored.requests = {request("n2", "allowed", "A parent allowed\tvideos.example"),
                       request("n3", "pending", "Waiting for a parent"),
                       request("n5", "expired", "Your request expired")};
    store(stored);
    launch();
    enroll();
    // All seven stay in the feed, so the limit of five belongs to the menu.
    ASSERT_EQ(feed->entries().size(), 7);

    // Qt menu text writes a literal ampersand as two; a single one would mark the next letter as a
    // mnemonic. The tabs before the shortcuts come from the listing, as the loop below finds none
    // in an item's own text.
    EXPECT_EQ(openMenu(),
              QStringList({"Velquist Child (off)", "Server: Disconnected (off)", "DNS Filter: Not Configured (off)", "---",
                           "Recently blocked (off)",
                           "tom&&jerry.example was blocked", "    Ask a parent",
                           "videos.example was blocked", "    A parent allowed videos.example (off)",
                           "chat.example was blocked", "    Waiting for a parent (off)",
                           "ads.example was blocked",
                           "news.example was blocked", "    Ask a parent",
                           "---", "Show Window\tCtrl+S", "Refresh Status\tCtrl+R", "Check In Now", "---",
                           "Background Services: Running (off)", "---", "Quit Velquist\tCtrl+Q"}));
    for (const QAction *item : menu()->actions()) {
        EXPECT_FALSE(item->text().contains(u'\t')) << item->text().toStdString();
        if (item->text().startsWith(QLatin1String("    "))) {
            EXPECT_EQ(item->property(AppDelegate::indentationLevelProperty).toInt(), 1);
        }
        if (item->text() == QLatin1String("    Ask a parent")) {
            // Both offers have the same text, so the id in data() is what tells "n1" from "n5".
            EXPECT_EQ(item->data().toString().size(), 2); // the notice id
        }
    }
    saveMenuScreenshot("status-menu-recently-blocked");

    // A notice's title shows the main window.
    window()->hide();
    choose("videos.example was blocked");
    EXPECT_TRUE(window()->isVisible());
}

TEST_F(StatusMenuTest, AnAskInFlightOffersNoSecondAsk)
{
    // A service that accepts and never answers keeps the ask in flight.
    QTcpServer silent;
    // Without a given port the system picks a free one, so serverPort() is read only after this
    // call. The new address replaces the closed port from SetUp(), where the ask would fail at
    // once instead of staying open.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    defaults.set(QStringLiteral("com.velquist.apiBaseURL"), QStringLiteral("https://127.0.0.1:%1/api/v1").arg(silent.serverPort()));
    BlockNoticeState stored;
    stored.notices = {notice("n1", "games.example was blocked"), notice("n2", "videos.example was blocked")};
    store(stored);
    launch();
    makeReadyToAsk();

    openMenu();
    choose("    Ask a parent");
    EXPECT_TRUE(feed->asking().contains("n1"));
    const QStringList lines = openMenu();
    const qsizetype games = lines.indexOf("games.example was blocked");
    ASSERT_NE(games, -1);
    EXPECT_EQ(lines.at(games + 1), "videos.example was blocked"); // no line while its ask runs
    EXPECT_EQ(lines.at(games + 2), "    Ask a parent");
}

TEST_F(StatusMenuTest, AskingFromTheMenuPostsTheOutcomeAndAFeatureOffStopsTheOffers)
{
    useService();
    const QString deviceID = QStringLiteral("4D2C61AA-7E0B-4C55-9A1F-0D3E2B8C5F10");
    server.addEnrolledDevice(deviceID);
    // The service needs the same device id and secret that makeReadyToAsk() later gives the
    // application.
    server.setDeviceSecret(deviceID, secret);
    devservice::Reply off;
    off.status = 403;
    off.body = R"({"code":"asking_disabled","message":"Asking is off for this device."})";
    server.script("POST", "/api/v1/device/unblock-requests", off);

    BlockNoticeState stored;
    stored.notices = {notice("n1", "games.example was blocked"), notice("n2", "videos.example was blocked")};
    store(stored);
    launch();
    makeReadyToAsk(deviceID);

    openMenu();
    diagnostics.clear();
    choose("    Ask a parent");
    // The answer arrives through the event loop, so the test waits for it, at most 30 seconds. The
    // refusal ends asking for the whole feed: n2 was not asked about, yet its offer must be gone
    // below as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !feed->askAvailable(); }, 30000));
    // The outcome went to the user notifications (which have no desktop service here).
    EXPECT_TRUE(QTest::qWaitFor([&] { return diagnostics.anyContains("[Notifications] post failed: "); }, 30000))
        << diagnostics.lines().join('\n').toStdString();

    const QStringList lines = openMenu();
    EXPECT_FALSE(lines.contains("    Ask a parent"));
    const qsizetype games = lines.indexOf("games.example was blocked");
    ASSERT_NE(games, -1);
    EXPECT_EQ(lines.at(games + 1), "    Asking is off for this device. (off)");
    EXPECT_EQ(lines.at(games + 2), "videos.example was blocked");
    saveMenuScreenshot("status-menu-asking-off");
}

} // namespace
