// The whole story without a person: a child's Mac enrolls with a parent's account, takes the
// signing upgrade, is protected through the daemon, hears of a blocked site, asks a parent, gets
// the answer, and stays protected when someone turns the packet filter off. Each step is checked on
// the wire (the service's journal), on the daemon's socket, in the simulated system tools and on
// the screen (the application's own window and status menu), with a picture of each step.

#include "QRDecoder.h"
#include "SceneScreen.h"
#include "Story.h"

#include "core/AppState.h"
#include "platform/UserDefaults.h"

#include <QColor>
#include <QJsonDocument>
#include <QImage>
#include <QRegularExpression>
#include <gtest/gtest.h>

// Readable texts in failure messages.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

const QString askAction = QStringLiteral("VELQUIST_ASK_PARENT");
const auto tool = &DaemonProcess::toolOutput;
const QString anchorRule = QStringLiteral("pass out quick proto udp from any to 127.0.0.1 port = 53 keep state");

QJsonObject bodyOf(const devservice::RecordedRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

class WholeStory : public ::testing::Test, protected SceneScreen {
protected:
    void SetUp() override
    {
        if (const QString why = Story::unavailableReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        story = std::make_unique<Story>();
        ASSERT_TRUE(story->setUp()) << story->failure().toStdString();
    }

    VelquistChildMacApp &sceneApp() const override { return story->application(); }

    bool waitFor(const std::function<bool()> &condition) { return Story::waitFor(condition); }
    std::string diagnostics() const { return story->diagnostics().toStdString(); }

    // The shown item of this name inside the home screen's row of this notice.
    QQuickItem *inRow(const QString &noticeId, const QString &name) const
    {
        for (QQuickItem *row : itemsNamed(window()->contentItem(), QStringLiteral("blockedEntryRow"))) {
            if (row->property("noticeId").toString() != noticeId)
                continue;
            for (QQuickItem *item : itemsNamed(row, name)) {
                if (item->isVisible())
                    return item;
            }
        }
        return nullptr;
    }

    // The lines of the status menu that follow this notice's title, up to the next title.
    QStringList menuLinesOf(const QString &title) const
    {
        const QStringList lines = openMenu();
        const qsizetype at = lines.indexOf(title);
        QStringList below;
        for (qsizetype i = at + 1; at >= 0 && i < lines.size() && lines[i].startsWith(QLatin1String("    ")); ++i)
            below.append(lines[i]);
        return at >= 0 ? below : QStringList{QStringLiteral("<no item ") + title + QStringLiteral(">")};
    }

    // Shows the home screen's recently-blocked rows in the picture.
    void showRecentlyBlocked()
    {
        scrollToEnd(QStringLiteral("homeScroll"));
    }

    std::unique_ptr<Story> story;
};

TEST_F(WholeStory, EnrollProtectNotifyAskAndAnswerAndTheWatchdogRestoresTheFilter)
{
    story->launchApplication();
    AppState &state = AppState::shared();

    // a. The child starts the enrollment: the code and its QR code for the parent's app.
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("startEnrollmentButton")) != nullptr; }));
    saveScreenshot(QStringLiteral("story-a1-welcome"));
    press(QStringLiteral("startEnrollmentButton"));
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("enrollmentCodeText")) && find(QStringLiteral("qrCodeImage")); }))
        << diagnostics();
    const QString deviceId = story->pendingDeviceId();
    ASSERT_FALSE(deviceId.isEmpty());
    ASSERT_EQ(story->requestsTo("/enrollment/init").size(), 1u);
    EXPECT_FALSE(text(QStringLiteral("enrollmentCodeText")).isEmpty());
    EXPECT_EQ(text(QStringLiteral("enrollmentCodeText")), state.enrollmentCode().value_or(QString()));
    EXPECT_FALSE(find(QStringLiteral("qrCodePlaceholder")));
    EXPECT_TRUE(find(QStringLiteral("waitingRow")));
    saveScreenshot(QStringLiteral("story-a2-enrollment-code"));
    scrollToEnd(QStringLiteral("enrollmentScroll"));
    // What the parent's app reads from the QR code: this code and this device.
    QQuickItem *qr = item(QStringLiteral("qrCodeImage"));
    const QRect onCard = qr->mapRectToScene(QRectF(-16, -16, qr->width() + 32, qr->height() + 32)).toAlignedRect();
    const QImage qrPicture = window()->grabWindow().copy(onCard);
    const std::vector<QByteArray> scanned = decodeQRCodes(qrPicture);
    ASSERT_EQ(scanned.size(), 1u);
    const QJsonObject payload = QJsonDocument::fromJson(scanned.front()).object();
    EXPECT_EQ(payload.value("enrollment_code").toString(), text(QStringLiteral("enrollmentCodeText")));
    EXPECT_EQ(payload.value("device_id").toString(), deviceId);
    EXPECT_EQ(payload.value("device_type").toString(), "macos");
    saveScreenshot(QStringLiteral("story-a3-enrollment-code-scrolled"));

    // b. The parent completes it at the service: the application stores the record.
    ASSERT_TRUE(story->service.completeEnrollment(deviceId));
    ASSERT_TRUE(waitFor([&] { return state.isEnrolled(); })) << diagnostics();
    const std::optional<QByteArray> stored = UserDefaults::standard().data(AppState::deviceInfoKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(QJsonDocument::fromJson(*stored).object().value("device_id").toString(), deviceId);
    EXPECT_FALSE(story->requestsTo("/enrollment/status/" + deviceId.toUtf8()).empty());
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("homeView")) != nullptr; }));
    saveScreenshot(QStringLiteral("story-b-enrolled"));

    // c. The first check-in brings the signing upgrade; the device confirms it, signs from then on.
    ASSERT_TRUE(waitFor([&] { return state.upgradeState() == QLatin1String("upgraded"); })) << diagnostics();
    const std::optional<devservice::IssuedUpgrade> upgrade = story->service.issuedUpgrade(deviceId);
    ASSERT_TRUE(upgrade && upgrade->confirmed);
    ASSERT_EQ(story->requestsTo("/device/upgrade/confirm").size(), 1u);
    EXPECT_EQ(bodyOf(story->requestsTo("/device/upgrade/confirm").front()).value("doh_token").toString(), upgrade->token);
    EXPECT_EQ(state.dohEndpoint(), upgrade->endpoint);
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("upgradeStatusText")) != nullptr; }));
    saveScreenshot(QStringLiteral("story-c-upgraded"));

    // d. The application hands its resolvers to the daemon, which protects the Mac.
    ASSERT_TRUE(waitFor(Story::daemonProtects)) << diagnostics();
    const std::optional<HelperStatus> status = HelperSocketClient::status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->currentDNSServers, QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(tool("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi"}), "127.0.0.1\n");
    EXPECT_TRUE(tool("/sbin/pfctl", {"-s", "info"}).contains("Status: Enabled"));
    EXPECT_TRUE(tool("/sbin/pfctl", {"-a", "com.velquist", "-s", "rules"}).contains(anchorRule));
    ASSERT_TRUE(waitFor([&] {
        return text(QStringLiteral("protectionTitle")) == QLatin1String("Protection Active") &&
               cardValue(QStringLiteral("serverConnectionCard")) == QLatin1String("Connected");
    })) << text(QStringLiteral("protectionTitle")).toStdString();
    EXPECT_EQ(find(QStringLiteral("protectionShield"))->property("name").toString(), "shield.fill");
    // The daemon's protection is what shows: the system DNS-over-HTTPS setting is refused here, and
    // the resolver check looks for the endpoint's host name among the pinned numeric resolvers.
    EXPECT_TRUE(find(QStringLiteral("setupStateB")));
    const QStringList protectedMenu = openMenu();
    EXPECT_EQ(protectedMenu.value(1), "Server: Connected (off)");
    EXPECT_TRUE(protectedMenu.contains("Background Services: Running (off)")) << protectedMenu.join('|').toStdString();
    saveScreenshot(QStringLiteral("story-d-protected"));
    scrollToEnd(QStringLiteral("homeScroll"));
    saveScreenshot(QStringLiteral("story-d-protected-scrolled"));
    scrollToTop(QStringLiteral("homeScroll"));
    saveMenuScreenshot(QStringLiteral("story-d-menu"));

    // e. The service blocks a site: a row on the home screen, an entry in the menu, a notification.
    const QString title = QStringLiteral("videos.example was blocked");
    const QString noticeId = story->service.addNotice(
        deviceId, {{"site", "videos.example"}, {"hosts", QJsonArray{"videos.example"}}, {"title", title},
                   {"body", "Your family's settings block videos."}});
    ASSERT_TRUE(waitFor([&] { return !story->notificationCalls("Notify").isEmpty(); })) << diagnostics();
    const QJsonObject posted = story->notificationCalls("Notify").first();
    EXPECT_EQ(posted.value("summary").toString(), title);
    EXPECT_EQ(posted.value("body").toString(), "Your family's settings block videos.");
    EXPECT_EQ(posted.value("actions").toArray(), (QJsonArray{"default", "Open", askAction, "Ask a parent"}));
    ASSERT_TRUE(waitFor([&] { return inRow(noticeId, QStringLiteral("askParentButton")) != nullptr; }));
    EXPECT_EQ(text(QStringLiteral("recentlyBlockedTitle")), "Recently blocked");
    EXPECT_EQ(menuLinesOf(title), QStringList{"    Ask a parent"});
    showRecentlyBlocked();
    saveScreenshot(QStringLiteral("story-e-blocked"));
    saveMenuScreenshot(QStringLiteral("story-e-menu"));

    // f. The child asks a parent from the notification's action, over the bus as the desktop sends it.
    const uint notificationId = uint(posted.value("id").toInt());
    ASSERT_TRUE(story->controlNotifications(QStringLiteral("InvokeAction"), {notificationId, askAction}));
    ASSERT_TRUE(waitFor([&] { return !story->requestsTo("/device/unblock-requests").empty(); })) << diagnostics();
    const QJsonObject ask = bodyOf(story->requestsTo("/device/unblock-requests").front());
    EXPECT_EQ(ask.value("notice_id").toString(), noticeId);
    EXPECT_EQ(ask.value("device_id").toString(), deviceId);
    ASSERT_TRUE(waitFor([&] { return text(inRow(noticeId, QStringLiteral("requestTitle"))) == QLatin1String("Waiting for a parent"); }));
    EXPECT_FALSE(inRow(noticeId, QStringLiteral("askParentButton")));
    EXPECT_EQ(menuLinesOf(title), QStringList{"    Waiting for a parent (off)"});
    ASSERT_TRUE(waitFor([&] { return story->notificationCalls("Notify").size() >= 2; }));
    const QJsonObject asked = story->notificationCalls("Notify").at(1);
    EXPECT_EQ(asked.value("replaces_id").toInt(), int(notificationId));
    EXPECT_EQ(asked.value("body").toString(), "Your parent has been asked.");
    showRecentlyBlocked();
    saveScreenshot(QStringLiteral("story-f-asked"));
    saveMenuScreenshot(QStringLiteral("story-f-menu"));

    // g. The parent allows it; the decision reaches the row, the menu and a notification.
    ASSERT_TRUE(story->service.decideRequest(noticeId, QStringLiteral("allowed")));
    const QString allowed = QStringLiteral("A parent allowed videos.example");
    ASSERT_TRUE(waitFor([&] { return text(inRow(noticeId, QStringLiteral("requestTitle"))) == allowed; })) << diagnostics();
    EXPECT_EQ(inRow(noticeId, QStringLiteral("requestTitle"))->property("color").value<QColor>().rgba(),
              QColor::fromRgbF(0.204f, 0.780f, 0.349f).rgba());
    EXPECT_EQ(menuLinesOf(title), QStringList{"    " + allowed + " (off)"});
    ASSERT_TRUE(waitFor([&] {
        const QList<QJsonObject> notifies = story->notificationCalls("Notify");
        return std::any_of(notifies.begin(), notifies.end(), [&](const QJsonObject &call) { return call.value("summary").toString() == allowed; });
    })) << diagnostics();
    showRecentlyBlocked();
    saveScreenshot(QStringLiteral("story-g-allowed"));
    saveMenuScreenshot(QStringLiteral("story-g-menu"));

    // Every request since the upgrade was confirmed carries a valid, fresh signature of the device
    // secret, which the service itself checked when it took the request: its nonce is spent.
    const std::vector<devservice::RecordedRequest> all = story->service.requests();
    const auto confirm = std::find_if(all.begin(), all.end(), [](const auto &r) { return r.path.endsWith("/device/upgrade/confirm"); });
    ASSERT_NE(confirm, all.end());
    int signedAfter = 0;
    for (auto it = confirm + 1; it != all.end(); ++it) {
        if (!it->path.startsWith("/api/v1/device/"))
            continue;
        EXPECT_EQ(story->service.verifySignature(*it), devservice::DevService::SignatureVerdict::replayedNonce) << it->path.toStdString();
        ++signedAfter;
    }
    EXPECT_GT(signedAfter, 0);

    // h. Someone turns the packet filter off and flushes the anchor; the watchdog puts both back.
    tool("/sbin/pfctl", {"-d"});
    tool("/sbin/pfctl", {"-a", "com.velquist", "-F", "all"});
    ASSERT_TRUE(waitFor([] { return DaemonProcess::logText().contains("FirewallWatchdog: PF re-enabled"); })) << diagnostics();
    ASSERT_TRUE(waitFor([] {
        return tool("/sbin/pfctl", {"-s", "info"}).contains("Status: Enabled") &&
               tool("/sbin/pfctl", {"-a", "com.velquist", "-s", "rules"}).contains(anchorRule);
    })) << diagnostics();
    // Both changes were seen as tampering (in one check, or two when they fell either side of one).
    const QString log = DaemonProcess::logText();
    EXPECT_TRUE(log.contains(QRegularExpression("FIREWALL TAMPER: Firewall tamper detected .*PF firewall is disabled"))) << diagnostics();
    EXPECT_TRUE(log.contains(QRegularExpression("FIREWALL TAMPER: Firewall tamper detected .*Velquist anchor rules not loaded")))
        << diagnostics();
    EXPECT_TRUE(Story::daemonProtects());

    // The service heard once that the Mac is protected: the status read after the first one, which
    // found protection still off, reports the change as a device event.
    const auto events = [&] {
        QStringList found;
        for (const devservice::RecordedRequest &request : story->requestsTo("/device/event"))
            found.append(bodyOf(request).value("event").toString());
        return found;
    };
    ASSERT_TRUE(waitFor([&] { return events().contains("protection_on"); })) << diagnostics();
    EXPECT_EQ(events().count("protection_on"), 1);
    EXPECT_FALSE(events().contains("protection_off"));
}

} // namespace
