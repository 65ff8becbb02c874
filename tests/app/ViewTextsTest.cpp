/*
 * Pins down the texts and verdicts that plain functions derive from flags, states, dates and URLs
 * for the screens. No application is started: each test walks a table of inputs and expected
 * results, and SCOPED_TRACE names the row that failed. What a result depends on is passed in as an
 * argument, such as the current time and the locale for timeAgoString(), so the tests don't hang
 * on the machine's clock.
 */
#include "app/ViewTexts.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ViewTexts;

namespace {

// The rows below fill these by position. As all are bool, a changed order would still compile and
// quietly give the rows another meaning.
struct Flags {
    bool isDoHValid;
    bool isHelperRunning;
    bool isFullyProtected;
    bool isDNSExtensionEnabled;
    bool isDNSExtensionConfigured;
    bool isConnectedToServer;
};

// std::to_string() prints a bool as 0 or 1, so the row of the fully protecting daemon reads "doh=0
// helper=1 full=1 ext=0 configured=0 connected=0".
std::string describe(const Flags &f)
{
    return "doh=" + std::to_string(f.isDoHValid) + " helper=" + std::to_string(f.isHelperRunning)
           + " full=" + std::to_string(f.isFullyProtected) + " ext=" + std::to_string(f.isDNSExtensionEnabled)
           + " configured=" + std::to_string(f.isDNSExtensionConfigured)
           + " connected=" + std::to_string(f.isConnectedToServer);
}

} // namespace

// The home screen's verdicts over the states the published flags can take together.
TEST(ViewTextsTest, ProtectionVerdictsAndTexts)
{
    // The two DNS texts come from different flags: dnsStatus from the DNS verification and the
    // daemon, systemDNS from the two extension flags alone. That is why the row where only the
    // system setting protects reads "Needs Setup" beside "Active".
    struct Case {
        Flags flags;
        bool isProtected;
        const char *title;
        const char *dnsStatus;
        const char *systemDNS;
        SetupState setup;
    };
    const std::vector<Case> cases = {
        // Nothing protects and the service was not reached yet.
        {{false, false, false, false, false, false}, false, "Connecting...", "Needs Setup", "Not Configured",
         SetupState::Required},
        // Reached the service: protection is needed.
        {{false, false, false, false, false, true}, false, "Protection Needed", "Needs Setup", "Not Configured",
         SetupState::Required},
        // The system setting alone protects; the internet card may still read anything but "Active".
        {{false, false, false, true, true, true}, true, "Protection Active", "Needs Setup", "Active",
         SetupState::Required},
        // Configured but not approved.
        {{false, false, false, false, true, true}, false, "Protection Needed", "Needs Setup", "Needs Approval",
         SetupState::Required},
        // The daemon protects fully before the DNS verification agrees.
        {{false, true, true, false, false, false}, true, "Protection Active", "Connecting...", "Not Configured",
         SetupState::Connecting},
        // The daemon runs without protecting.
        {{false, true, false, false, false, true}, false, "Protection Needed", "Disconnected", "Not Configured",
         SetupState::Disconnected},
        // The DNS verification wins whatever the daemon says.
        {{true, false, false, false, false, false}, true, "Protection Active", "Active", "Not Configured",
         SetupState::Active},
        {{true, true, false, false, false, true}, true, "Protection Active", "Active", "Not Configured",
         SetupState::Active},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.flags));
        const Flags &f = c.flags;
        // One true flag among these three is enough. The result feeds protectionHeadline(), where
        // the connection matters only while nothing protects. The extension flag comes second
        // here, whereas dnsStatusValue() and setupState() take the helper flag in that place; a
        // mix-up would compile.
        const bool isProtected = isActuallyProtected(f.isDoHValid, f.isDNSExtensionEnabled, f.isFullyProtected);
        EXPECT_EQ(isProtected, c.isProtected);
        EXPECT_EQ(protectionHeadline(isProtected, f.isConnectedToServer).title, c.title);
        EXPECT_EQ(dnsStatusValue(f.isDoHValid, f.isHelperRunning, f.isFullyProtected), c.dnsStatus);
        EXPECT_EQ(systemDNSStatusValue(f.isDNSExtensionEnabled, f.isDNSExtensionConfigured), c.systemDNS);
        EXPECT_EQ(setupState(f.isDoHValid, f.isHelperRunning, f.isFullyProtected), c.setup);
    }
    EXPECT_EQ(protectionHeadline(true, false).subtitle, "Your internet activity is filtered by Velquist");
    EXPECT_EQ(protectionHeadline(false, true).subtitle, "Turn on internet protection below to secure this device");
    EXPECT_EQ(protectionHeadline(false, false).subtitle, "Establishing connection to Velquist server");
}

// The empty state and the wrongly capitalised one get the "legacy" answer, so a state that isn't
// recognised offers the update instead of claiming that protection is up to date.
TEST(ViewTextsTest, UpgradeStatusTextAndIcon)
{
    struct Case {
        const char *state;
        const char *text;
        const char *icon;
    };
    for (const Case &c : std::vector<Case>{
             {"legacy", "Update available", "arrow.up.circle"},
             {"pending", "Finishing setup\u2026", "arrow.triangle.2.circlepath"},
             {"upgraded", "Protection is up to date", "checkmark.seal.fill"},
             {"", "Update available", "arrow.up.circle"},
             {"Upgraded", "Update available", "arrow.up.circle"}, // exact match only
         }) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(upgradeStatusText(QString::fromUtf8(c.state)), QString::fromUtf8(c.text));
        EXPECT_EQ(upgradeStatusIcon(QString::fromUtf8(c.state)), c.icon);
    }
}

TEST(ViewTextsTest, TimeAgoBoundaries)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(15, 0), Qt::UTC);
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    const QDateTime hourAgo = now.addSecs(-3600);
    // Gives 14:57:55 UTC three days earlier, a time of day that differs from now's, so a text made
    // from the wrong moment would show.
    const QDateTime daysAgo = now.addDays(-3).addSecs(-125);
    struct Case {
        QDateTime date;
        QString text;
    };
    // Minutes are counted whole, with the rest dropped: 119 seconds is 1 minute, 3599 is 59. From
    // 3600 on the text is a local time of day, so the expected text goes through toLocalTime() too
    // and holds in any time zone.
    for (const Case &c : std::vector<Case>{
             {now.addSecs(-59), "Just now"},
             {now.addMSecs(-59999), "Just now"}, // truncated, not rounded
             {now.addSecs(-60), "1 minute ago"},
             {now.addSecs(-119), "1 minute ago"},
             {now.addSecs(-120), "2 minutes ago"},
             {now.addSecs(-3599), "59 minutes ago"},
             {hourAgo, locale.toString(hourAgo.toLocalTime().time(), QLocale::ShortFormat)},
             {daysAgo, locale.toString(daysAgo.toLocalTime().time(), QLocale::ShortFormat)},
             {now.addSecs(90), "Just now"}, // a clock set back
         }) {
        SCOPED_TRACE(c.date.toString(Qt::ISODate).toStdString());
        EXPECT_EQ(timeAgoString(c.date, now, locale), c.text);
    }
    // The time of day alone, no date.
    EXPECT_FALSE(timeAgoString(daysAgo, now, locale).contains(QLatin1String("2026")));
}

TEST(ViewTextsTest, CheckURL)
{
    struct Case {
        const char *dohBaseUrl;
        const char *apiBaseUrl;
        const char *expected; // empty: no page, the button is disabled
    };
    for (const Case &c : std::vector<Case>{
             {"https://dns.example", "https://api.example/api/v1", "https://dns.example/check"},
             {"  \thttps://dns.example/api/v1/ \t", "", "https://dns.example/check"},
             {"https://dns.example///", "", "https://dns.example/check"},
             {"https://dns.example/api/v1//", "", "https://dns.example/check"},
             {"https://dns.example/api/v1/family/", "", "https://dns.example/api/v1/family/check"},
             {"", "https://api.example/api/v1", "https://api.example/check"},
             {" \t ", "https://api.example/base/api/v1/", "https://api.example/base/check"},
             {"", "", ""},
             {"  ", "\t", ""},
             // A DNS base URL that gives no page does not fall back to the API base URL.
             {"https://dns example", "https://api.example/api/v1", ""},
             {"https://dns.example\n", "https://api.example/api/v1", ""},
             // Only https pages are opened.
             {"http://dns.example", "https://api.example/api/v1", ""},
             {"file:///etc/passwd", "", ""},
             {"javascript:alert(1)", "", ""},
             {"", "ftp://api.example/api/v1", ""},
         }) {
        SCOPED_TRACE(std::string(c.dohBaseUrl) + " | " + c.apiBaseUrl);
        const std::optional<QUrl> url = checkURL(QString::fromUtf8(c.dohBaseUrl), QString::fromUtf8(c.apiBaseUrl));
        // The streamed text is evaluated only if the check fails, which means url holds a value,
        // so url-> does not read an empty optional. In the other branch value_or() turns a missing
        // page into an empty string, which fails the comparison.
        if (*c.expected == '\0')
            EXPECT_FALSE(url.has_value()) << url->toString().toStdString();
        else
            EXPECT_EQ(url.value_or(QUrl()).toString(), c.expected);
    }
}

// The fraction is dropped, so 61.5 gives "1:01", and minutes don't roll over into hours: 3600
// gives "60:00". The warning starts below 60, so 60 is not yet soon but 59.9 is. "Expired" begins
// at 0, while 0.4 still reads "0:00".
TEST(ViewTextsTest, CountdownAndShortDeviceID)
{
    struct Case {
        double remaining;
        const char *text;
        bool soon;
    };
    for (const Case &c : std::vector<Case>{
             {3600, "60:00", false},
             {61.5, "1:01", false},
             {60, "1:00", false},
             {59.9, "0:59", true},
             {0.4, "0:00", true},
             {0, "Expired", true},
             {-5, "Expired", true},
         }) {
        SCOPED_TRACE(c.remaining);
        const Countdown value = countdown(c.remaining);
        EXPECT_EQ(value.text, c.text);
        EXPECT_EQ(value.isExpiringSoon, c.soon);
    }
    // The first eight characters are kept, and the dots follow even when nothing was cut, so an
    // empty id gives the dots alone.
    EXPECT_EQ(shortDeviceID("dev-12345678-abcd"), "dev-1234...");
    EXPECT_EQ(shortDeviceID("abc"), "abc...");
    EXPECT_EQ(shortDeviceID(""), "...");
}
