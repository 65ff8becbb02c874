/*
 * Drives the real home screen in a launched window and checks what it shows. Most tests change
 * AppState or BackgroundService through their test access classes, call settle() so that the scene
 * catches up, and then read texts, properties and positions by object name. Reading before
 * settle() would compare against the previous picture. HomeViewTest begins with an enrolled device
 * on screen. ComingOnScreenTest works against a test server instead and counts the requests that
 * arrive there, so its tests decide for themselves when to launch and enroll.
 */
#include "ViewsServiceSupport.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>

namespace {

class HomeViewTest : public ViewsFixture {
protected:
    // Leaves the application launched and the device enrolled, so a test's first line already
    // finds the home view. A test that needs another start, such as an enrollment record stored
    // before launch, cannot use this fixture.
    void SetUp() override
    {
        ViewsFixture::SetUp();
        launch();
        enroll();
    }

    // The setup section's card shown: "A" to "D".
    QString setupCard() const
    {
        // Tries the object names setupStateA to setupStateD in that order and gives the first one
        // found. With no card shown the result is an empty string, which fails the comparison in
        // the caller instead of crashing it.
        for (const char *state : {"A", "B", "C", "D"}) {
            if (find(QStringLiteral("setupState") + state))
                return state;
        }
        return {};
    }
};

TEST_F(HomeViewTest, ProtectionCardsFollowTheState)
{
    ASSERT_TRUE(find("homeView"));
    EXPECT_EQ(item("contentView")->size(), QSizeF(480, 620));
    // The six booleans go into the state and the service; the strings after `title` are what the
    // screen must then show. Rows are filled by position, so a new field has to be added at the
    // same place in each row.
    struct Case {
        const char *name;
        bool connected, dohValid, helperRunning, helperProtecting, extConfigured, extEnabled;
        const char *title;
        const char *shield;
        const char *internet;
        const char *systemDNS;
        const char *setup;
    };
    // Protection counts as active through any one of three ways: a valid DNS check, a protecting
    // helper, or system DNS that is both configured and enabled. Configured without enabled gives
    // "Needs Approval" and no protection. A helper that runs without protecting gives
    // "Disconnected" and card C. In the first row nothing is set and the server is not connected,
    // so the title is "Connecting..." rather than "Protection Needed".
    const std::vector<Case> cases = {
        {"home-connecting", false, false, false, false, false, false, "Connecting...", "shield.slash", "Needs Setup",
         "Not Configured", "D"},
        {"home-protection-needed", true, false, false, false, false, false, "Protection Needed", "shield.slash",
         "Needs Setup", "Not Configured", "D"},
        {"home-system-dns-only", true, false, false, false, true, true, "Protection Active", "shield.fill",
         "Needs Setup", "Active", "D"},
        {"home-needs-approval", true, false, false, false, true, false, "Protection Needed", "shield.slash",
         "Needs Setup", "Needs Approval", "D"},
        {"home-helper-protecting", true, false, true, true, false, false, "Protection Active", "shield.fill",
         "Connecting...", "Not Configured", "B"},
        {"home-helper-disconnected", true, false, true, false, false, false, "Protection Needed", "shield.slash",
         "Disconnected", "Not Configured", "C"},
        {"home-active", true, true, false, false, false, false, "Protection Active", "shield.fill", "Active",
         "Not Configured", "A"},
    };
    // All rows run in one launched window. Each pass sets all six inputs, so nothing is carried
    // over from the row before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppStateTestAccess::setIsConnectedToServer(*state, c.connected);
        AppStateTestAccess::setIsDoHValid(*state, c.dohValid);
        BackgroundServiceTestAccess::setHelper(*service, c.helperRunning, c.helperProtecting);
        BackgroundServiceTestAccess::setSystemDNS(*service, c.extConfigured, c.extEnabled);
        settle();
        EXPECT_EQ(text("protectionTitle"), c.title);
        EXPECT_EQ(find("protectionShield")->property("name").toString(), c.shield);
        EXPECT_EQ(cardValue("serverConnectionCard"), c.connected ? "Connected" : "Disconnected");
        EXPECT_EQ(cardValue("internetProtectionCard"), c.internet);
        EXPECT_EQ(cardValue("systemDNSCard"), c.systemDNS);
        // The internet card's colour follows the DNS verification alone.
        EXPECT_EQ(find("internetProtectionCard")->property("isPositive").toBool(), c.dohValid);
        EXPECT_EQ(setupCard(), c.setup);
        saveScreenshot(c.name);
        scrollToEnd("homeScroll");
        saveScreenshot(QString(c.name) + "-scrolled");
        // Back to the top, or the next row's first screenshot would start scrolled down.
        scrollToTop("homeScroll");
    }
}

TEST_F(HomeViewTest, SetupSectionActions)
{
    // Required, with and without the verification's warning.
    EXPECT_TRUE(text("setupDescription").startsWith("Click below to enable DNS protection."));
    // The tag in the warning is deliberate: it must appear as typed, not turn the text bold. The
    // warning replaces the usual description completely.
    AppStateTestAccess::setDohConfigWarning(*state, QStringLiteral("DNS servers point at 8.8.8.8 <b>"));
    settle();
    EXPECT_EQ(text("setupDescription"), "DNS servers point at 8.8.8.8 <b>");
    press("enableProtectionButton");
    EXPECT_TRUE(find("homeView")->property("showDoHInstructions").toBool());
    EXPECT_TRUE(find("instructionsView"));

    // Closing the sheet must also reset the home view's property, not just remove the sheet.
    press("doneButton");
    EXPECT_FALSE(find("homeView")->property("showDoHInstructions").toBool());
    EXPECT_FALSE(find("instructionsView"));

    // Disconnected: the one action is reconnecting.
    BackgroundServiceTestAccess::setHelper(*service, true, false);
    settle();
    EXPECT_TRUE(find("reconnectButton"));
    EXPECT_FALSE(find("enableProtectionButton"));
}

TEST_F(HomeViewTest, SecurityUpdateAndTestPage)
{
    // Pairs each upgrade state with its status line and icon name.
    struct Case {
        const char *upgradeState;
        const char *text;
        const char *icon;
    };
    for (const Case &c : std::vector<Case>{{"legacy", "Update available", "arrow.up.circle"},
                                           {"pending", "Finishing setup\u2026", "arrow.triangle.2.circlepath"},
                                           {"upgraded", "Protection is up to date", "checkmark.seal.fill"}}) {
        AppStateTestAccess::setUpgradeState(*state, c.upgradeState);
        settle();
        // The "pending" text ends in an ellipsis, which takes several bytes in the literal, so the
        // bytes are decoded as UTF-8 before the comparison.
        EXPECT_EQ(text("upgradeStatusText"), QString::fromUtf8(c.text));
        EXPECT_EQ(find("upgradeStatusIcon")->property("name").toString(), c.icon);
    }

    // With neither address there is nothing to open, so the button is disabled.
    AppStateTestAccess::setDohBaseUrl(*state, QString());
    AppStateTestAccess::setApiBaseUrl(*state, QString());
    settle();
    EXPECT_FALSE(item("testProtectionButton")->isEnabled());
    AppStateTestAccess::setApiBaseUrl(*state, QStringLiteral("https://api.family.example/api/v1"));
    settle();
    press("testProtectionButton");
    // A DNS address that is not https disables the button even though the API address is still
    // usable: the screen does not fall back once a DNS address is set.
    AppStateTestAccess::setDohBaseUrl(*state, QStringLiteral("http://dns.family.example"));
    settle();
    EXPECT_FALSE(item("testProtectionButton")->isEnabled());
    // The DNS address now wins over the API address. The blanks around it and its whole path,
    // trailing slash included, must not reach the opened URL.
    AppStateTestAccess::setDohBaseUrl(*state, QStringLiteral(" https://dns.family.example/api/v1/ "));
    settle();
    press("testProtectionButton");
    // Exactly two pages, in the order of the two presses.
    EXPECT_EQ(openedURLs, (QList<QUrl>{QUrl("https://api.family.example/check"), QUrl("https://dns.family.example/check")}));
}

TEST_F(HomeViewTest, LastCheckinBarAndComingOnScreen)
{
    // Coming on screen restarted the heartbeat and asked the services to start.
    EXPECT_TRUE(service->isRunning());
    EXPECT_FALSE(find("lastCheckinSection"));
    // Whole minutes are shown and the rest is dropped: 125 seconds read as 2 minutes. The later
    // steps add to this: 125 + 600 = 725 seconds give 12 minutes, and another 60 give 785 seconds,
    // or 13 minutes.
    AppStateTestAccess::setLastCheckinTime(*state, clock.now().addSecs(-125));
    settle();
    EXPECT_EQ(text("lastCheckinText"), "Last check-in: 2 minutes ago");
    // Ten minutes on, a failed check-in publishes the connection only: the time text moves on too,
    // as does every other publish of what the screen shows.
    clock.advance(600);
    AppStateTestAccess::setIsConnectedToServer(*state, false);
    settle();
    EXPECT_EQ(text("lastCheckinText"), "Last check-in: 12 minutes ago");
    clock.advance(60);
    // This publish comes from the service rather than from the application state, and it carries
    // no time of its own; the text has to be worked out anew all the same.
    BackgroundServiceTestAccess::setSystemDNS(*service, false, false);
    settle();
    EXPECT_EQ(text("lastCheckinText"), "Last check-in: 13 minutes ago");
    // Cleared so that the check-in line below can only come from this press, not from the launch.
    diagnostics.clear();
    press("refreshButton");
    EXPECT_TRUE(diagnostics.anyContains("BackgroundService: Performing checkin")) << diagnostics.lines().join('\n').toStdString();
    AppStateTestAccess::setUpgradeState(*state, "upgraded");
    AppStateTestAccess::setIsConnectedToServer(*state, true);
    settle();
    scrollToEnd("homeScroll");
    saveScreenshot("home-scrolled-to-last-checkin");

    // Showing the window again sends another heartbeat at once and asks the running services to
    // start, which they only log.
    diagnostics.clear();
    // Hiding first is what makes the following show() count as a new showing.
    window()->hide();
    window()->show();
    settle();
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Services already running"));
    // The heartbeat is sent in the background and fails some time later, so the test waits for its
    // log line instead of expecting it straight after settle().
    EXPECT_TRUE(QTest::qWaitFor([&] { return diagnostics.anyContains("[AppState] Heartbeat failed"); }, 30000));
    // No line about starting: the services that were already running were not started a second
    // time.
    EXPECT_EQ(diagnostics.lines().filter("BackgroundService: Starting background services").size(), 0);

    // The gear opens the settings sheet.
    press("settingsButton");
    EXPECT_TRUE(find("settingsView"));
}

TEST_F(HomeViewTest, EveryScrollingScreenShowsItsIndicatorWhileThereIsMoreBelow)
{
    EXPECT_TRUE(showsScrollIndicator("homeScroll"));
    press("settingsButton");
    EXPECT_TRUE(showsScrollIndicator("settingsScroll"));
    press("doneButton");
    press("enableProtectionButton");
    EXPECT_TRUE(showsScrollIndicator("instructionsScroll"));
    press("doneButton");
    // Clearing the enrollment swaps the home screen for the enrollment screen in the same window.
    // It comes last because the home screen's buttons are gone afterwards.
    state->clearEnrollment();
    settle();
    // The enrollment screen's one action lies below the fold: the indicator says so.
    EXPECT_TRUE(showsScrollIndicator("enrollmentScroll"));
}

TEST_F(HomeViewTest, AScrollAreaWithRoomForItsContentShowsNoIndicator)
{
    // Uses the engine that runs the home view, so the area is built in the same QML environment as
    // the real screens. The content is 100 high in an area of 300 and leaves room to spare.
    QQmlComponent component(qmlEngine(item("homeView")));
    component.setData(R"(
        import QtQuick
        import "qrc:/Velquist"
        ScrollArea {
            objectName: "area"
            width: 200
            height: 300
            column: content
            Rectangle { id: content; objectName: "content"; implicitWidth: 10; implicitHeight: 100 }
        })", QUrl(QStringLiteral("qrc:/Velquist/ScrollAreaTest.qml")));
    // Declared after the component, so the area is destroyed before it at the end of the test.
    std::unique_ptr<QObject> area(component.create());
    ASSERT_TRUE(area) << component.errorString().toStdString();
    auto *areaItem = qobject_cast<QQuickItem *>(area.get());
    // An item created from a component has no visual parent and would not be part of any window.
    // Placing it in the window's content, above the rest, makes it take part in layout and
    // drawing.
    areaItem->setParentItem(window()->contentItem());
    areaItem->setZ(100);
    EXPECT_FALSE(showsScrollIndicator(areaItem));
    // The same area with content of 600 in its 300: the indicator has to follow a height that
    // changes later, not just the one at creation.
    areaItem->findChild<QQuickItem *>("content")->setProperty("implicitHeight", 600);
    EXPECT_TRUE(showsScrollIndicator(areaItem));
}

TEST_F(HomeViewTest, SpacingsAndFadedLinesFollowTheNumbers)
{
    // The column's padding, then the header's own 20.
    EXPECT_EQ(positionInScroll("headerSection", "homeScroll").y(), 16 + 20);

    // The "OR" lines: the secondary colour at 30 % of its own opacity.
    press("enableProtectionButton");
    QQuickItem *divider = item("orDivider");
    ASSERT_TRUE(divider);
    // The divider is a line, the word and another line, in that order, and the indexes below
    // depend on it.
    const QList<QQuickItem *> parts = divider->childItems();
    ASSERT_EQ(parts.size(), 3);
    const QColor line = parts.at(0)->property("color").value<QColor>();
    const QColor secondary = parts.at(1)->property("color").value<QColor>();
    // A secondary colour with opacity 0.5 calls for a line of 0.15. The tolerance of 0.005 is a
    // little more than one step of an 8-bit channel, 1/255 or about 0.004.
    EXPECT_NEAR(line.alphaF(), secondary.alphaF() * 0.3, 0.005);
    EXPECT_EQ(parts.at(2)->property("color").value<QColor>(), line);
    press("doneButton");

    // The enrollment column's spacing between the logo and its titles.
    state->clearEnrollment();
    settle();
    QQuickItem *logo = item("logoSection");
    ASSERT_TRUE(logo);
    // The gap is the titles' top minus the logo's top minus the logo's height. With the logo at 40
    // and a height of 100, the titles would have to start at 172.
    EXPECT_EQ(positionInScroll("enrollmentTitles", "enrollmentScroll").y()
                  - positionInScroll("logoSection", "enrollmentScroll").y() - logo->height(),
              32);
    EXPECT_EQ(positionInScroll("logoSection", "enrollmentScroll").y(), 40);
}

TEST_F(HomeViewTest, TheDesktopsAppearanceReachesOurPartsAndTheToolkitsAlike)
{
    QQuickItem *card = item("protectionStatusCard");
    ASSERT_TRUE(card);
    // Three places of the window: its background, a card, and the toolkit's command strip.
    const QPoint background(4, int(window()->height()) - 4);
    // Mapped to the scene because the points are looked up in a picture of the whole window.
    // Twelve units in from the corner keeps the point clear of the card's edge. Using scene
    // positions as pixel positions needs a device pixel ratio of 1.
    const QPoint cardInside = card->mapToScene(QPointF(12, 12)).toPoint();
    const QPoint strip(int(window()->width()) - 4, 4);
    // Dark first and then light, so the second pass also proves that the change can be undone in a
    // running window.
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        scene->theme().setDark(dark);
        settle();
        const QImage picture = window()->grabWindow();
        for (const QPoint &place : {background, cardInside, strip}) {
            // Gray runs from 0 to 255. The bands below 80 and above 200 leave a wide gap, so a
            // part that stays at some middle gray fails in both passes.
            const int gray = qGray(picture.pixel(place));
            if (dark)
                EXPECT_LT(gray, 80) << place.x() << "," << place.y();
            else
                EXPECT_GT(gray, 200) << place.x() << "," << place.y();
        }
        // The card's fill is set in QML and the palette is what the toolkit's own controls use;
        // both must come from the same theme.
        const Theme::Colours &expected = dark ? Theme::dark : Theme::light;
        EXPECT_EQ(card->property("fill").value<QColor>(), expected.controlBackground);
        EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), expected.windowBackground);
    }
}

// Each showing of the home screen sends one heartbeat and fetches the device status once, as the
// service sees them.
class ComingOnScreenTest : public ViewsWithServiceFixture {
protected:
    // Prepares the service and registers the device there, but does not launch: one test stores
    // the enrollment before launching, the other enrolls in a window already shown.
    void SetUp() override
    {
        ViewsFixture::SetUp();
        useService();
        server.addEnrolledDevice(QStringLiteral("dev-12345678"));
    }

    // Counts are totals for the whole test and are not reset between showings, so expectShowings()
    // takes a running total.
    int heartbeats() const { return received("POST", "/api/v1/devices/heartbeat"); }
    int statusFetches() const { return received("GET", "/api/v1/devices/me"); }

    // Waits for this many of each, then a while longer for any that should not come.
    void expectShowings(int count)
    {
        // Waits for "at least" so that a surplus request ends the wait too and is then reported by
        // the exact comparison below, with the number that really came.
        EXPECT_TRUE(QTest::qWaitFor([&] { return heartbeats() >= count && statusFetches() >= count; }, 20000));
        QTest::qWait(500);
        EXPECT_EQ(heartbeats(), count);
        EXPECT_EQ(statusFetches(), count);
    }

    // Takes the window as an argument because a test may go on with a newly built one. A missing
    // animation is reported as a failure; otherwise its `false` would quietly satisfy a check that
    // nothing moves.
    bool runs(QWindow *in, const char *name) const
    {
        QObject *animation = in->findChild<QObject *>(name);
        EXPECT_TRUE(animation) << name;
        return animation && animation->property("running").toBool();
    }
};

TEST_F(ComingOnScreenTest, OnceForEachShowingOfTheWindowAndNoneWhileHiddenOrMinimised)
{
    // Stored before launch, so the application opens on the home screen and the first showing of
    // the window is also the first of the screen.
    storeEnrolledRecord();
    launch();
    ASSERT_TRUE(find("homeView"));
    expectShowings(1);
    BackgroundServiceTestAccess::setHelper(*service, true, true); // the connecting card's indicator
    settle();
    EXPECT_TRUE(runs(window(), "pulse"));
    EXPECT_TRUE(runs(window(), "connectingProgress"));

    window()->hide();
    settle();
    EXPECT_FALSE(runs(window(), "pulse"));
    EXPECT_FALSE(runs(window(), "connectingProgress"));
    window()->show();
    expectShowings(2);

    // Minimised, nothing moves; brought back, it is not a new showing.
    window()->showMinimized();
    settle();
    // Makes sure the platform really minimised the window; without that the two checks below would
    // say nothing about it.
    ASSERT_EQ(window()->visibility(), QWindow::Minimized);
    EXPECT_FALSE(runs(window(), "pulse"));
    EXPECT_FALSE(runs(window(), "connectingProgress"));
    window()->showNormal();
    settle();
    EXPECT_TRUE(runs(window(), "pulse"));
    EXPECT_TRUE(runs(window(), "connectingProgress"));
    // Still the same total as before minimising.
    expectShowings(2);

    // A window made when none is left, hidden while it is built, comes on screen once.
    window()->close();
    settle();
    // With its only window closed, the application is told to reopen and is given whether a
    // visible window is left.
    scene->appDelegate().applicationShouldHandleReopen(AppDelegate::hasVisibleWindows());
    settle();
    // Exactly one candidate: the closed window no longer counts, and first() below is therefore
    // the new one.
    ASSERT_EQ(AppDelegate::mainWindowCandidates().size(), 1);
    expectShowings(3);
    EXPECT_TRUE(runs(AppDelegate::mainWindowCandidates().first(), "pulse"));
}

TEST_F(ComingOnScreenTest, OnceWhenEnrollmentCompletesInAShownWindow)
{
    launch();
    ASSERT_TRUE(find("enrollmentView"));
    // The id is the one registered with the server in SetUp(). The window stays shown throughout,
    // so here it is the change of screen, not a show event, that has to trigger the single
    // heartbeat and fetch.
    enroll(QStringLiteral("dev-12345678"));
    ASSERT_TRUE(find("homeView"));
    expectShowings(1);
}

} // namespace
