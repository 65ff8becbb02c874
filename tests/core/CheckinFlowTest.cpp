/*
 * Runs AppState's check-in against a local test service and compares four things: the request
 * sent, the fields the state publishes, the record kept in the defaults and the diagnostic lines.
 * Some tests go through a whole exchange with checkIn, others call updateFromCheckin directly to
 * try the rules for endpoints and base URLs without a network. A state loads its device record
 * when it is made, so a test that needs a particular record writes it to the defaults first and
 * calls makeState afterwards. Replies are likewise scripted before the check-in that is to receive
 * them.
 */
#include "FlowTestFixture.h"

#include <QJsonDocument>
#include <QJsonObject>

using devservice::Reply;

namespace {

const QByteArray checkinPath = "/api/v1/device/checkin";
// Ten digits and the letters a to p make 26 characters. Cases below derive a token that is one
// short and one in upper case from it.
const QString token26 = QStringLiteral("0123456789abcdefghijklmnop");
// Made of v alone, the last letter a token may contain, so it tests the edge of the alphabet.
const QString otherToken26 = QStringLiteral("vvvvvvvvvvvvvvvvvvvvvvvvvv");

class CheckinFlow : public FlowTest {
protected:
    QJsonObject lastCheckinBody() const
    {
        // Takes the newest request, so in a loop it has to be called after that pass's check-in.
        // If nothing was sent, the result is an empty object rather than a read from an empty
        // list.
        const auto sent = requestsTo(checkinPath);
        return sent.empty() ? QJsonObject() : QJsonDocument::fromJson(sent.back().body).object();
    }
};

TEST_F(CheckinFlow, WithoutDeviceIdNothingIsSent)
{
    auto state = makeState();
    state->performCheckin();
    EXPECT_TRUE(diagnostics.contains("[AppState] Cannot checkin: No device ID"));
    EXPECT_FALSE(state->isConnectedToServer());
    // That nothing is sent can only be seen by first giving a stray request time to arrive.
    settle(100);
    EXPECT_TRUE(requestsTo(checkinPath).empty());
}

TEST_F(CheckinFlow, SendsScreenAndProtectionStateAndRecordsTheReply)
{
    auto state = makeEnrolledState();
    struct Case {
        std::optional<QString> tunnel; // no value: nothing reported yet
        std::optional<bool> isProtected;
        QString screen;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "on"},
        {QString("up"), true, "off"},
        {QString("down"), false, "on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tunnel.value_or("none").toStdString());
        services.hint.tunnelState = c.tunnel;
        services.hint.isProtected = c.isProtected;
        services.screenState = c.screen;
        // Gives each pass its own time; without this, a time left over from the pass before would
        // satisfy the check of lastCheckinTime.
        clock.advance(60);
        checkIn(*state);
        const QJsonObject body = lastCheckinBody();
        EXPECT_EQ(body["device_id"].toString(), state->deviceID());
        EXPECT_EQ(body["device_type"].toString(), "macos");
        EXPECT_EQ(body["screen_state"].toString(), c.screen);
        // Looking up a missing key in a const QJsonObject gives Undefined, which differs from JSON
        // null. A state not yet reported must therefore be left out of the body, not sent as null.
        EXPECT_EQ(body["tunnel_state"], c.tunnel ? QJsonValue(*c.tunnel) : QJsonValue(QJsonValue::Undefined));
        EXPECT_EQ(body["protected"], c.isProtected ? QJsonValue(*c.isProtected) : QJsonValue(QJsonValue::Undefined));
        EXPECT_FALSE(body.contains("app_foreground"));
        EXPECT_TRUE(state->isConnectedToServer());
        EXPECT_EQ(state->lastCheckinTime(), clock.now());
        // The time is converted to UTC before formatting, which is what makes the fixed "+0000"
        // correct in any local time zone.
        EXPECT_TRUE(diagnostics.contains("[AppState] Checkin successful at " +
                                         clock.now().toUTC().toString("yyyy-MM-dd HH:mm:ss") + " +0000"));
    }
}

TEST_F(CheckinFlow, FailedOrUnreadableRepliesMarkTheServerUnreachableAndChangeNothingElse)
{
    struct Case {
        const char *name;
        Reply reply;
        QString line;
    };
    const QString unreadable = "[AppState] Checkin failed: The data couldn't be read because it isn't in the correct format.";
    // Valid JSON is not enough: a field of the wrong type, or an offer lacking one of its fields,
    // makes the whole reply unreadable, so a good "success" beside it does not count either.
    const std::vector<Case> cases = {
        {"server error", scriptedReply(500, "<html>down</html>"), "[AppState] Checkin failed: Server error: 500"},
        {"success of the wrong type", scriptedReply(200, R"({"success":"yes","doh_endpoint":"https://x.example/dns-query"})"), unreadable},
        {"endpoint of the wrong type", scriptedReply(200, R"({"success":true,"doh_endpoint":7})"), unreadable},
        {"offer missing its token", scriptedReply(200, R"({"success":true,"upgrade":{"device_secret":"AAAA","doh_endpoint":"","doh_base_url":""}})"), unreadable},
        {"truncated", scriptedReply(200, R"({"success":tr)"), unreadable},
        {"empty body", scriptedReply(200, ""), unreadable},
    };
    auto state = makeEnrolledState();
    // One good check-in comes first, so that there is a connection to lose and a time and endpoint
    // to keep. From the second case on the connection is already down, and the check is that a bad
    // reply does not bring it back.
    checkIn(*state);
    ASSERT_TRUE(state->isConnectedToServer());
    const std::optional<QDateTime> lastTime = state->lastCheckinTime();
    const QString endpoint = state->dohEndpoint();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.script("POST", checkinPath, c.reply);
        // Without this step a failed check-in that wrongly recorded its time could go unnoticed,
        // as the new time might equal the old one.
        clock.advance(60);
        checkIn(*state);
        EXPECT_TRUE(diagnostics.contains(c.line)) << diagnostics.lines().join('\n').toStdString();
        EXPECT_FALSE(state->isConnectedToServer());
        EXPECT_EQ(state->lastCheckinTime(), lastTime);
        EXPECT_EQ(state->dohEndpoint(), endpoint);
        EXPECT_EQ(state->upgradeState(), "legacy");
        // Matters most for the incomplete offer, which does carry a device secret: nothing of an
        // offer may be stored unless all of it could be read.
        EXPECT_FALSE(keychainService.getSecret());
    }
}

TEST_F(CheckinFlow, UnsuccessfulReplyIsStillAppliedButShowsNoConnection)
{
    auto state = makeEnrolledState();
    // The body has no "success" at all. That is readable and counts as not successful, whereas a
    // "success" of the wrong type rejects the reply as a whole.
    server.script("POST", checkinPath, scriptedReply(200, R"({"status":"degraded","doh_base_url":"https://base.example"})"));
    checkIn(*state);
    EXPECT_FALSE(state->isConnectedToServer());
    // The time records that a readable reply came, so it moves on even though no connection is
    // shown.
    EXPECT_EQ(state->lastCheckinTime(), clock.now());
    EXPECT_EQ(state->dohBaseUrl(), "https://base.example");
    EXPECT_EQ(state->deviceInfo()->dohBaseUrl, "https://base.example");
}

// ---- endpoint updates --------------------------------------------------------------------------

struct EndpointCase {
    const char *name;
    QString heldEndpoint;
    QString heldToken;    // empty: no token in the record
    // Whether the keychain holds a device secret; this alone can put a device on the signing path,
    // even with a "legacy" record.
    bool secretStored;
    QString upgradeState; // of the record
    // No value means the reply lacks the field, which is a different case from an empty string.
    std::optional<QString> replyEndpoint;
    bool offerPresent;
    // Whether the reply's endpoint replaces the held one. It must be false where replyEndpoint has
    // no value, because the test dereferences that when this is true.
    bool taken;
};

// Another host with the same token gives an endpoint that differs as text but still carries the
// held token.
QString tokenised(const QString &token, const QString &host = "dns.velquist.example")
{
    return "https://" + host + "/dns-query/" + token;
}

// In these cases a legacy device with neither secret nor token takes any new, non-empty endpoint.
// Once a secret or token is held, a tokenised endpoint gives way only to one with a valid token or
// the held token, and not when the reply also brings an offer. A plain endpoint can still be
// replaced.
TEST_F(CheckinFlow, EndpointUpdatesFollowTheSigningPath)
{
    const QString plain = "https://dns.velquist.example/dns-query";
    const std::vector<EndpointCase> cases = {
        {"legacy takes a plain endpoint over a tokenised one", tokenised(token26), "", false, "legacy", plain, false, true},
        {"legacy takes any endpoint also with an offer", plain, "", false, "legacy", "https://other.example/dns-query", true, true},
        {"secret stored refuses a plain endpoint", tokenised(token26), "", true, "legacy", plain, false, false},
        {"pending takes another valid token", tokenised(token26), token26, false, "pending", tokenised(otherToken26, "dns2.example"), false, true},
        {"a reply with an offer never replaces a tokenised endpoint", tokenised(token26), token26, false, "pending", tokenised(otherToken26), true, false},
        {"a held token of another form counts", tokenised("tok"), "tok", false, "legacy", plain, false, false},
        {"a reply carrying the held token is taken", tokenised("tok"), "tok", false, "legacy", tokenised("tok", "dns2.example"), false, true},
        {"upper case is no token", tokenised(token26), "", true, "legacy", tokenised(token26.toUpper()), false, false},
        {"letters past v are no token", tokenised(token26), "", true, "legacy", tokenised("wxyzwxyzwxyzwxyzwxyzwxyzwx"), false, false},
        {"25 characters are no token", tokenised(token26), "", true, "legacy", tokenised(token26.left(25)), false, false},
        {"a third path piece is no token", tokenised(token26), "", true, "legacy", tokenised(otherToken26) + "/x", false, false},
        {"a trailing slash and a query do not matter", tokenised(token26), "", true, "legacy", tokenised(otherToken26) + "/?a=1", false, true},
        {"on the path a held plain endpoint is still replaced", plain, "", true, "upgraded", "https://dns2.example/dns-query", false, true},
        {"an empty endpoint changes nothing", plain, "", false, "legacy", QString(""), false, false},
        {"the same endpoint is not stored again", plain, "", false, "legacy", plain, false, false},
        {"no endpoint in the reply", plain, "", false, "legacy", std::nullopt, false, false},
    };
    for (const EndpointCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty heldToken becomes no value, so that the record has no token rather than an
        // empty one.
        StoredDeviceInfo info{"dev-12345678", "Mac", clock.now(), c.heldEndpoint, "https://base.example",
                              std::nullopt, c.upgradeState, c.heldToken.isEmpty() ? std::nullopt : std::optional(c.heldToken)};
        defaults->set(AppState::deviceInfoKey, info.toJson());
        // The keychain is shared by all passes; a secret left by an earlier case would put a later
        // legacy case on the signing path.
        keychainService.deleteSecret();
        if (c.secretStored) {
            ASSERT_TRUE(keychainService.setSecret(QByteArray(32, 's')));
        }
        auto state = makeState();
        // Drops whatever was logged while the state was made, so that the loop at the end sees the
        // lines of the update alone.
        diagnostics.clear();

        state->updateFromCheckin(c.replyEndpoint, QString("https://base2.example"), c.offerPresent);

        const QString expected = c.taken ? *c.replyEndpoint : c.heldEndpoint;
        EXPECT_EQ(state->dohEndpoint(), expected);
        EXPECT_EQ(state->deviceInfo()->dohEndpoint, expected);
        // The endpoint lives in three places: the published field, the record in memory and the
        // record in the defaults. Reading the last one back shows that the change would survive a
        // restart.
        const auto stored = StoredDeviceInfo::fromJson(*defaults->data(AppState::deviceInfoKey));
        EXPECT_EQ(stored->dohEndpoint, expected);
        // The base URL follows whatever the endpoint rule decided.
        EXPECT_EQ(state->dohBaseUrl(), "https://base2.example");
        EXPECT_EQ(stored->dohBaseUrl, "https://base2.example");
        // Only the saves write lines; the update itself logs nothing.
        for (const QString &line : diagnostics.lines())
            EXPECT_TRUE(line.startsWith("[AppState] Saved device info: ")) << line.toStdString();
    }
}

TEST_F(CheckinFlow, BaseUrlIsTakenOnlyWhenPresentNotEmptyAndNew)
{
    auto state = makeEnrolledState();
    const QString held = state->dohBaseUrl();
    // Absent, empty and unchanged values in turn. The empty log shows that the record was not even
    // saved again, since each save writes a line.
    for (const std::optional<QString> &base : {std::optional<QString>(), std::optional<QString>(""), std::optional(held)}) {
        diagnostics.clear();
        state->updateFromCheckin(std::nullopt, base, false);
        EXPECT_EQ(state->dohBaseUrl(), held);
        EXPECT_TRUE(diagnostics.lines().isEmpty());
    }
}

TEST_F(CheckinFlow, WithoutRecordOnlyThePublishedFieldsChange)
{
    auto state = makeState();
    state->updateFromCheckin(QString("https://dns.example/dns-query"), QString("https://base.example"), false);
    EXPECT_EQ(state->dohEndpoint(), "https://dns.example/dns-query");
    EXPECT_EQ(state->dohBaseUrl(), "https://base.example");
    // An update must not create a record, because a later state over the same defaults would then
    // take the device for enrolled.
    EXPECT_FALSE(defaults->contains(AppState::deviceInfoKey));
    EXPECT_FALSE(state->isEnrolled());
}

// A reply without an offer is taken as the end of a pending upgrade, but only if the secret is in
// the keychain. Without one the device could not sign, so it stays pending.
TEST_F(CheckinFlow, ReplyWithoutOfferCompletesAPendingUpgradeOnlyWithASecret)
{
    for (const bool secretStored : {false, true}) {
        SCOPED_TRACE(secretStored ? "secret stored" : "no secret");
        // The count of feed polls below is per pass, so calls from the earlier pass have to go.
        services.calls.clear();
        keychainService.deleteSecret();
        auto state = makeEnrolledState();
        if (secretStored) {
            ASSERT_TRUE(keychainService.setSecret(QByteArray(32, 's')));
            // Service and keychain get the same 32 bytes, so both sides hold one secret for this
            // device.
            server.setDeviceSecret(state->deviceID(), QByteArray(32, 's'));
        }
        // A pending device, as an offer without endpoint leaves it.
        StoredDeviceInfo info = *state->deviceInfo();
        info.upgradeState = QStringLiteral("pending");
        info.dohToken = token26;
        defaults->set(AppState::deviceInfoKey, info.toJson());
        // The record was changed behind the running state's back, in the defaults only. A new
        // state has to be made to load it.
        state = makeState();
        ASSERT_EQ(state->upgradeState(), "pending");

        checkIn(*state);
        const QString expected = secretStored ? "upgraded" : "pending";
        EXPECT_EQ(state->upgradeState(), expected);
        EXPECT_EQ(state->deviceInfo()->upgradeState, expected);
        EXPECT_EQ(services.count("feed.pollSoon"), secretStored ? 1 : 0);
        EXPECT_FALSE(diagnostics.anyContains("[upgrade]"));
    }
}

} // namespace
