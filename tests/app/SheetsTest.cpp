#include "ViewsTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {

class SheetsTest : public ViewsFixture {
protected:
    void SetUp() override
    {
        ViewsFixture::SetUp();
        launch();
        // The sheets' buttons are pressed with no further steps, so each test has to begin on the
        // home screen, which takes the enrollment screen's place only once the device is enrolled.
        enroll();
    }

    void openSettings()
    {
        press("settingsButton");
        ASSERT_TRUE(find("settingsView"));
    }

    QString rowValue(const QString &row) const
    {
        QObject *found = find(row);
        return found ? text(found->findChild<QObject *>("rowValue")) : QStringLiteral("<none>");
    }

    QString entryValue(const QString &entry) const
    {
        QObject *found = find(entry);
        return found ? text(found->findChild<QObject *>("entryValue")) : QStringLiteral("<none>");
    }

    static QString clipboardText()
    {
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        // Keeps a clipboard without any text apart from one that holds an empty text, which reads
        // as "".
        return data && data->hasText() ? data->text() : QStringLiteral("<no text>");
    }
};

TEST_F(SheetsTest, SettingsRowsFollowTheState)
{
    openSettings();
    struct Case {
        const char *deviceID;
        const char *shown;
    };
    // At most eight characters are kept and the dots always follow: "dev-12345678-abcd" gives
    // "dev-1234...", "abc" keeps all three, and an empty ID leaves the dots alone.
    for (const Case &c : std::vector<Case>{{"dev-12345678-abcd", "dev-1234..."}, {"abc", "abc..."}, {"", "..."}}) {
        AppStateTestAccess::setDeviceID(*state, c.deviceID);
        settle();
        EXPECT_EQ(rowValue("deviceIDRow"), c.shown);
    }
    // No settle() is needed here: the rows read next do not show the ID, and saving a picture
    // settles before it grabs the window.
    AppStateTestAccess::setDeviceID(*state, "dev-12345678-abcd");
    EXPECT_EQ(rowValue("statusRow"), "Enrolled");
    EXPECT_EQ(rowValue("serverConnectionRow"), "Disconnected");
    EXPECT_EQ(rowValue("dnsStatusRow"), "Not Configured");
    EXPECT_EQ(rowValue("helperRow"), "Not Installed");
    EXPECT_FALSE(find("baseUrlEntry"));
    EXPECT_FALSE(find("baseUrlDivider"));
    saveScreenshot("settings-sheet-initial");

    // Values change while the sheet is open.
    AppStateTestAccess::setIsConnectedToServer(*state, true);
    AppStateTestAccess::setIsDoHValid(*state, true);
    // With both flags on the row reads "Running"; the instructions test sets only the first, which
    // is enough for its installed box.
    BackgroundServiceTestAccess::setHelper(*service, true, true);
    AppStateTestAccess::setDohEndpoint(*state, "https://dns.family.example/dns-query/tok3n");
    AppStateTestAccess::setDohBaseUrl(*state, "https://dns.family.example");
    settle();
    EXPECT_EQ(rowValue("serverConnectionRow"), "Connected");
    EXPECT_EQ(rowValue("dnsStatusRow"), "Active");
    EXPECT_EQ(rowValue("helperRow"), "Running");
    EXPECT_EQ(entryValue("endpointEntry"), "https://dns.family.example/dns-query/tok3n");
    EXPECT_EQ(entryValue("baseUrlEntry"), "https://dns.family.example");
    EXPECT_TRUE(find("baseUrlDivider"));
    saveScreenshot("settings-sheet-protected");
    scrollToEnd("settingsScroll");
    saveScreenshot("settings-sheet-actions");

    press("copyEndpointButton");
    EXPECT_EQ(clipboardText(), "https://dns.family.example/dns-query/tok3n");
    // Copying without an endpoint must replace the address copied above with an empty text, not
    // leave it on the clipboard.
    AppStateTestAccess::setDohEndpoint(*state, QString());
    settle();
    press("copyEndpointButton");
    EXPECT_EQ(clipboardText(), "");

    // Cleared so that the count covers only what this press logs.
    diagnostics.clear();
    press("forceSyncButton");
    EXPECT_EQ(diagnostics.lines().filter("BackgroundService: Performing").size(), 2)
        << diagnostics.lines().join('\n').toStdString();

    press("doneButton");
    EXPECT_FALSE(find("settingsView"));
    EXPECT_FALSE(find("homeView")->property("showSettings").toBool());
}

TEST_F(SheetsTest, ResetAsksFirstThenStopsTheServicesBeforeClearingTheEnrollment)
{
    openSettings();
    press("resetEnrollmentButton");
    ASSERT_TRUE(find("resetAlert"));
    EXPECT_EQ(text("alertTitle"), "Reset Enrollment?");
    EXPECT_EQ(text("alertMessage"),
              "This will remove this device from parental monitoring. You will need to enroll again.");
    saveScreenshot("settings-reset-alert");

    press("alertCancelButton");
    EXPECT_FALSE(find("resetAlert"));
    EXPECT_TRUE(find("settingsView"));
    EXPECT_TRUE(state->isEnrolled());

    press("resetEnrollmentButton");
    diagnostics.clear();
    press("alertAcceptButton");
    // Clearing the enrollment also leaves the services stopped, so isRunning() alone would not
    // prove the order; the first stop in the log does.
    const QStringList lines = diagnostics.lines();
    const qsizetype stop = lines.indexOf("BackgroundService: Stopping all services");
    const qsizetype cleared = lines.indexOf("[AppState] Enrollment cleared");
    // A missing line has index -1, which would pass the comparison below if only the stop were
    // absent.
    ASSERT_NE(stop, -1) << lines.join('\n').toStdString();
    ASSERT_NE(cleared, -1) << lines.join('\n').toStdString();
    EXPECT_LT(stop, cleared);
    EXPECT_FALSE(state->isEnrolled());
    EXPECT_FALSE(service->isRunning());
    EXPECT_FALSE(find("settingsView"));
    EXPECT_TRUE(find("enrollmentView"));
}

TEST_F(SheetsTest, InstructionsFollowTheHelperAndTheAddress)
{
    AppStateTestAccess::setDohEndpoint(*state, "https://dns.family.example/dns-query/tok3n");
    press("enableProtectionButton");
    ASSERT_TRUE(find("instructionsView"));
    EXPECT_TRUE(find("helperInstallBox"));
    EXPECT_FALSE(find("helperInstalledBox"));
    // Held across the endpoint change below, so the same item must update its description in
    // place.
    QObject *step5 = find("addDNSServerStep");
    ASSERT_TRUE(step5);
    EXPECT_EQ(step5->property("description").toString(), "Click \"+\" and add: " + state->getDNSServerAddress());
    // The literal pins the address itself: the host alone, without scheme or path.
    EXPECT_EQ(step5->property("description").toString(), "Click \"+\" and add: dns.family.example");
    EXPECT_EQ(text("endpointText"), "https://dns.family.example/dns-query/tok3n");
    saveScreenshot("instructions-sheet-helper-missing");
    scrollToEnd("instructionsScroll");
    saveScreenshot("instructions-sheet-manual-steps");

    // The first step has room above, the last room below and no connector.
    const QList<QObject *> connectors = find("manualStepsCard")->findChildren<QObject *>("connector");
    // The search returns hidden connectors too, so only visible ones are counted; being scrolled
    // out of view does not make an item invisible.
    int shownConnectors = 0;
    for (QObject *connector : connectors)
        shownConnectors += qobject_cast<QQuickItem *>(connector)->isVisible() ? 1 : 0;
    EXPECT_EQ(shownConnectors, 6);

    BackgroundServiceTestAccess::setHelper(*service, true, false);
    AppStateTestAccess::setDohEndpoint(*state, "https://other.family.example/dns-query/x");
    settle();
    EXPECT_FALSE(find("helperInstallBox"));
    EXPECT_TRUE(find("helperInstalledBox"));
    EXPECT_EQ(step5->property("description").toString(), "Click \"+\" and add: other.family.example");
    press("copyToClipboardButton");
    EXPECT_EQ(clipboardText(), "https://other.family.example/dns-query/x");
    // The view was left at its end by the earlier picture, and this one is to show the top.
    scrollToTop("instructionsScroll");
    saveScreenshot("instructions-sheet-helper-running");

    press("doneButton");
    EXPECT_FALSE(find("instructionsView"));
    EXPECT_TRUE(state->isEnrolled());
}

} // namespace
