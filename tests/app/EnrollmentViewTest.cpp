#include "ViewsTestSupport.h"

namespace {

using EnrollmentViewTest = ViewsFixture;

QString cardState(QObject *view)
{
    return view ? view->property("cardState").toString() : QString();
}

TEST_F(EnrollmentViewTest, ThreeStatesFollowTheState)
{
    launch();
    QObject *view = find("enrollmentView");
    ASSERT_TRUE(view);
    // The window takes the screen's size.
    EXPECT_EQ(item("contentView")->size(), QSizeF(480, 580));
    EXPECT_TRUE(find("startEnrollmentButton"));
    EXPECT_EQ(cardState(view), "initial");
    saveScreenshot("enrollment-initial");
    scrollToEnd("enrollmentScroll");
    saveScreenshot("enrollment-initial-scrolled");

    AppStateTestAccess::setIsLoading(*state, true);
    settle();
    EXPECT_TRUE(find("loadingState"));
    saveScreenshot("enrollment-loading");
    // The spinner turns only while it can be seen.
    QObject *turn = window()->findChild<QObject *>("spinnerTurn");
    ASSERT_TRUE(turn);
    EXPECT_TRUE(turn->property("running").toBool());
    window()->showMinimized();
    settle();
    EXPECT_FALSE(turn->property("running").toBool());
    window()->showNormal();
    settle();
    EXPECT_TRUE(turn->property("running").toBool());

    // A code arrives; polling runs; the countdown starts.
    AppStateTestAccess::setDeviceID(*state, "6F1C2B4A-0D3E-4C5B-9A8F-7E6D5C4B3A21");
    state->setEnrollmentCode(QStringLiteral("K7P2QX"));
    state->setEnrollmentExpiresAt(clock.now().addMSecs(61500));
    AppStateTestAccess::setIsPollingEnrollment(*state, true);
    // Loading wins over a code that is already there.
    EXPECT_EQ(cardState(view), "loading");
    AppStateTestAccess::setIsLoading(*state, false);
    settle();
    EXPECT_EQ(cardState(view), "qrCode");
    EXPECT_EQ(text("enrollmentCodeText"), "K7P2QX");
    EXPECT_TRUE(find("waitingRow"));
    EXPECT_TRUE(find("qrCodeImage"));
    EXPECT_FALSE(find("qrCodePlaceholder"));
    EXPECT_TRUE(diagnostics.contains(
        R"([QRCodeGenerator] Generated QR JSON: {"enrollment_code":"K7P2QX","device_id":"6F1C2B4A-0D3E-4C5B-9A8F-7E6D5C4B3A21","device_name":"Robin's Mac","device_type":"macos"})"));
    EXPECT_EQ(text("expirationText"), "Expires in: 1:01");
    EXPECT_FALSE(find("expirationTimer")->property("isExpiringSoon").toBool());
    saveScreenshot("enrollment-qr-code");
    scrollToEnd("enrollmentScroll");
    saveScreenshot("enrollment-qr-code-scrolled");

    // The countdown ticks once a second against the clock.
    struct Tick {
        double advance;
        const char *text;
        bool soon;
    };
    for (const Tick &tick : std::vector<Tick>{{1.6, "0:59", true}, {58.5, "0:01", true}, {1.4, "Expired", true}}) {
        clock.advance(tick.advance);
        QMetaObject::invokeMethod(find("expirationTimer"), "updateTimeRemaining");
        EXPECT_EQ(text("expirationText"), QString("Expires in: ") + tick.text);
        EXPECT_EQ(find("expirationTimer")->property("isExpiringSoon").toBool(), tick.soon);
    }
    scrollToEnd("enrollmentScroll");
    saveScreenshot("enrollment-qr-code-expired");

    // Between ticks the countdown follows what is published: a new expiry at once, and the clock
    // with any other change the screen shows.
    state->setEnrollmentExpiresAt(clock.now().addSecs(3600));
    settle();
    EXPECT_EQ(text("expirationText"), "Expires in: 60:00");
    clock.advance(30);
    AppStateTestAccess::setIsPollingEnrollment(*state, true);
    settle();
    EXPECT_EQ(text("expirationText"), "Expires in: 59:30");

    // Polling stops while the code is still shown: no waiting row.
    AppStateTestAccess::setIsPollingEnrollment(*state, false);
    settle();
    EXPECT_FALSE(find("waitingRow"));
    EXPECT_TRUE(find("enrollmentCodeText"));
}

TEST_F(EnrollmentViewTest, CancelReturnsToTheStartAndANewCodeGetsANewImage)
{
    launch();
    QObject *view = find("enrollmentView");
    state->setEnrollmentCode(QStringLiteral("AAAAAA"));
    state->setEnrollmentExpiresAt(clock.now().addSecs(600));
    AppStateTestAccess::setIsPollingEnrollment(*state, true);
    settle();
    const QString firstImage = view->property("qrCodeImage").toString();
    EXPECT_FALSE(firstImage.isEmpty());

    press("cancelButton");
    EXPECT_EQ(cardState(view), "initial");
    EXPECT_FALSE(state->isPollingEnrollment());
    EXPECT_FALSE(state->enrollmentCode().has_value());
    EXPECT_FALSE(state->enrollmentExpiresAt().has_value());
    EXPECT_TRUE(view->property("qrCodeImage").toString().isEmpty());

    hostName.clear(); // a host without a name enrolls as "Mac"
    diagnostics.clear();
    state->setEnrollmentCode(QStringLiteral("BBBBBB"));
    settle();
    const QString secondImage = view->property("qrCodeImage").toString();
    EXPECT_FALSE(secondImage.isEmpty());
    EXPECT_NE(secondImage, firstImage);
    EXPECT_TRUE(diagnostics.anyContains(R"("enrollment_code":"BBBBBB","device_id":"","device_name":"Mac")"));
}

TEST_F(EnrollmentViewTest, AFailedStartShowsTheErrorAlertAndDismissingItClearsTheError)
{
    launch();
    QObject *view = find("enrollmentView");
    press("startEnrollmentButton");
    // The request to the closed port fails; the screen returns to its start with the alert.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->errorMessage().has_value(); }, 30000));
    settle();
    EXPECT_EQ(cardState(view), "initial");
    QObject *alert = find("errorAlert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(text("alertTitle"), "Error");
    EXPECT_EQ(text("alertMessage"), *state->errorMessage());
    saveScreenshot("enrollment-error-alert");

    press("alertAcceptButton");
    EXPECT_FALSE(state->errorMessage().has_value());
    EXPECT_FALSE(find("errorAlert"));
    // Only a new error brings it back.
    state->setErrorMessage(QStringLiteral("Enrollment code expired"));
    settle();
    EXPECT_TRUE(find("errorAlert"));
    EXPECT_EQ(text("alertMessage"), "Enrollment code expired");
}

} // namespace
