#include "ViewsTestSupport.h"

namespace {

class HomeViewTest : public ViewsFixture {
protected:
    void SetUp() override
    {
        ViewsFixture::SetUp();
        launch();
        enroll();
    }

    // The setup section's card shown: "A" to "D".
    QString setupCard() const
    {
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
    struct Case {
        const char *name;
        bool connected, dohValid, helperRunning, helperProtecting, extConfigured, extEnabled;
        const char *title;
        const char *shield;
        const char *internet;
        const char *systemDNS;
        const char *setup;
    };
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
        scrollToTop("homeScroll");
    }
}

TEST_F(HomeViewTest, SetupSectionActions)
{
    // Required, with and without the verification's warning.
    EXPECT_TRUE(text("setupDescription").startsWith("Click below to enable DNS protection."));
    AppStateTestAccess::setDohConfigWarning(*state, QStringLiteral("DNS servers point at 8.8.8.8 <b>"));
    settle();
    EXPECT_EQ(text("setupDescription"), "DNS servers point at 8.8.8.8 <b>");
    press("enableProtectionButton");
    EXPECT_TRUE(find("homeView")->property("showDoHInstructions").toBool());
    EXPECT_TRUE(find("instructionsView"));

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
        EXPECT_EQ(text("upgradeStatusText"), QString::fromUtf8(c.text));
        EXPECT_EQ(find("upgradeStatusIcon")->property("name").toString(), c.icon);
    }

    AppStateTestAccess::setDohBaseUrl(*state, QString());
    AppStateTestAccess::setApiBaseUrl(*state, QString());
    settle();
    EXPECT_FALSE(item("testProtectionButton")->isEnabled());
    AppStateTestAccess::setApiBaseUrl(*state, QStringLiteral("https://api.family.example/api/v1"));
    settle();
    press("testProtectionButton");
    AppStateTestAccess::setDohBaseUrl(*state, QStringLiteral("http://dns.family.example"));
    settle();
    EXPECT_FALSE(item("testProtectionButton")->isEnabled());
    AppStateTestAccess::setDohBaseUrl(*state, QStringLiteral(" https://dns.family.example/api/v1/ "));
    settle();
    press("testProtectionButton");
    EXPECT_EQ(openedURLs, (QList<QUrl>{QUrl("https://api.family.example/check"), QUrl("https://dns.family.example/check")}));
}

TEST_F(HomeViewTest, LastCheckinBarAndComingOnScreen)
{
    // Coming on screen restarted the heartbeat and asked the services to start.
    EXPECT_TRUE(service->isRunning());
    EXPECT_FALSE(find("lastCheckinSection"));
    AppStateTestAccess::setLastCheckinTime(*state, clock.now().addSecs(-125));
    settle();
    EXPECT_EQ(text("lastCheckinText"), "Last check-in: 2 minutes ago");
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
    window()->hide();
    window()->show();
    settle();
    EXPECT_TRUE(diagnostics.contains("BackgroundService: Services already running"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return diagnostics.anyContains("[AppState] Heartbeat failed"); }, 30000));
    EXPECT_EQ(diagnostics.lines().filter("BackgroundService: Starting background services").size(), 0);

    // The gear opens the settings sheet.
    press("settingsButton");
    EXPECT_TRUE(find("settingsView"));
}

} // namespace
