/*
 * Follows an upgrade offer through AppState: the secret goes to the keychain, the offered DNS
 * endpoint is probed, and only a proven endpoint is adopted and then confirmed to the service. The
 * state moves from "legacy" to "pending" once the secret is stored and to "upgraded" once the
 * confirmation succeeds. Offers arrive either through a check-in with the test service or directly
 * through handleUpgradeOffer, which lets a test choose each field. Besides the good path, the
 * tests stop the sequence at each step and check what has been kept by then.
 */
#include "FlowTestFixture.h"

#include "core/DeviceSigner.h"
#include "core/DoHProbe.h"

using devservice::IssuedUpgrade;

namespace {

const QByteArray checkinPath = "/api/v1/device/checkin";
const QByteArray confirmPath = "/api/v1/device/upgrade/confirm";
const QString token26 = QStringLiteral("0123456789abcdefghijklmnop");

class UpgradeFlow : public FlowTest {
protected:
    void SetUp() override
    {
        FlowTest::SetUp();
        // The probe runs on the process's shared session; each test's service has a CA of its own.
        ProbeSession::shared().setExtraCaCertificates(QSslCertificate::fromData(server.certificates().caCertPem));
    }

    bool waitForLine(const QString &line) { return waitFor([&] { return diagnostics.contains(line); }); }

    // Every line seen so far leaves out the secret, its base64 text and the DNS token.
    void expectNoSecretsLogged(const QByteArray &secret, const QString &token)
    {
        // Covers only lines logged since the last diagnostics.clear(). Both arguments must be
        // non-empty, because every line contains the empty string. The hex form is checked too,
        // since the fingerprint is logged and a full hex dump would be an easy slip.
        for (const QString &line : diagnostics.lines()) {
            EXPECT_FALSE(line.contains(QString::fromLatin1(secret.toBase64()))) << line.toStdString();
            EXPECT_FALSE(line.contains(QString::fromLatin1(secret.toHex()))) << line.toStdString();
            EXPECT_FALSE(line.contains(QString::fromLatin1(secret))) << line.toStdString();
            EXPECT_FALSE(line.contains(token)) << line.toStdString();
        }
    }

    UpgradeOffer offerWith(const QByteArray &secret, const QString &token, const QString &endpoint,
                           const QString &baseUrl = QString())
    {
        // Takes the raw secret and encodes it, so it cannot produce a malformed one;
        // BadSecretsChangeNothing builds its offers by hand for that reason.
        return {QString::fromLatin1(secret.toBase64()), token, endpoint, baseUrl};
    }

    // Fixed, so that a test can ask the service for the upgrade it issued to this device.
    const QString deviceId = QStringLiteral("4D2C61AA-7E0B-4C55-9A1F-0D3E2B8C5F10");
};

TEST_F(UpgradeFlow, OfferIsTakenProvenConfirmedAndEveryLaterRequestIsSigned)
{
    auto state = makeEnrolledState(deviceId);
    server.setOfferUpgrade(true);
    checkIn(*state);
    ASSERT_TRUE(waitForLine("[upgrade] confirmed; now signing all requests")) << diagnostics.lines().join('\n').toStdString();

    const IssuedUpgrade issued = *server.issuedUpgrade(deviceId);
    EXPECT_TRUE(issued.confirmed);
    EXPECT_EQ(keychainService.getSecret(), issued.secret);
    EXPECT_EQ(state->upgradeState(), "upgraded");
    EXPECT_EQ(state->dohEndpoint(), issued.endpoint);
    EXPECT_EQ(state->dohBaseUrl(), server.origin());
    // The stored copy is read back as well, because a later start builds its state from it and not
    // from this object.
    const StoredDeviceInfo stored = *StoredDeviceInfo::fromJson(*defaults->data(AppState::deviceInfoKey));
    EXPECT_EQ(stored.upgradeState, "upgraded");
    EXPECT_EQ(stored.dohToken, issued.token);
    EXPECT_EQ(stored.dohEndpoint, issued.endpoint);
    // The order counts: the DNS is reconfigured once the endpoint is proven, and the feed is
    // polled only after the confirmation, as FailedConfirmationStaysPendingWithTheNewEndpoint
    // shows.
    EXPECT_EQ(services.calls, (std::vector<QString>{"configureSystemDNS", "syncSettingsWithHelper", "feed.pollSoon"}));
    EXPECT_EQ(requestsTo(("/dns-query/" + issued.token).toUtf8()).size(), 1u);

    const QStringList lines = diagnostics.lines();
    const QString storedLine = "[upgrade] stored secret (fp=" + DeviceSigner::fingerprint(issued.secret) +
                               "), probing new token URL before confirming";
    const auto at = [&](const QString &line) { return lines.indexOf(line); };
    // indexOf gives -1 for a missing line. With the first position at least 0 and each later one
    // strictly greater, the three checks prove both presence and order.
    EXPECT_GE(at(storedLine), 0);
    EXPECT_LT(at(storedLine), at("[upgrade] new token URL proven; confirming (url_switched=true)"));
    EXPECT_LT(at("[upgrade] new token URL proven; confirming (url_switched=true)"),
              at("[upgrade] confirmed; now signing all requests"));

    // From now on the service refuses anything unsigned; check-ins, events and confirmations pass.
    clock.advance(60);
    checkIn(*state);
    EXPECT_TRUE(state->isConnectedToServer());
    bool eventDone = false;
    network->sendEvent(deviceId, QStringLiteral("screen_locked"), std::nullopt, [&](const StatusResult &result) {
        EXPECT_TRUE(result.ok());
        eventDone = true;
    });
    ASSERT_TRUE(waitFor([&] { return eventDone; }));
    // The last request of each path is examined because the first check-in was sent before there
    // was a secret. The confirmation is signed too, although it goes out while the state is still
    // "pending".
    for (const QByteArray &path : {checkinPath, confirmPath, QByteArray("/api/v1/device/event")}) {
        SCOPED_TRACE(path.toStdString());
        const auto sent = requestsTo(path);
        ASSERT_FALSE(sent.empty());
        EXPECT_FALSE(sent.back().header("X-VQ-Signature").isEmpty());
    }
    expectNoSecretsLogged(issued.secret, issued.token);

    // The same offer again while upgraded: nothing at all.
    diagnostics.clear();
    services.calls.clear();
    // Recorded requests are not cleared here, so the probe count is compared with its value before
    // the repeated offer.
    const size_t probesBefore = requestsTo(("/dns-query/" + issued.token).toUtf8()).size();
    state->handleUpgradeOffer(offerWith(issued.secret, issued.token, issued.endpoint, server.origin()));
    settle();
    EXPECT_TRUE(diagnostics.lines().isEmpty());
    EXPECT_TRUE(services.calls.empty());
    EXPECT_EQ(state->upgradeState(), "upgraded");
    EXPECT_EQ(requestsTo(("/dns-query/" + issued.token).toUtf8()).size(), probesBefore);
}

TEST_F(UpgradeFlow, BadSecretsChangeNothing)
{
    auto state = makeEnrolledState(deviceId);
    const QByteArray before = *defaults->data(AppState::deviceInfoKey);
    const QString base64Of32 = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    // Base64 of 31, 32 and 33 bytes is 44 characters long in each case, so the text's length
    // cannot tell them apart and the decoded size has to be checked. The bytes 0xfb encode as
    // "+/v7" in the standard alphabet and "-_v7" in the URL-safe one, and that row keeps its
    // padding, so only the alphabet is at fault.
    const std::vector<std::pair<const char *, QString>> secrets = {
        {"31 bytes", QString::fromLatin1(QByteArray(31, 'k').toBase64())},
        {"33 bytes", QString::fromLatin1(QByteArray(33, 'k').toBase64())},
        {"line break", base64Of32.left(20) + "\n" + base64Of32.mid(20)},
        {"padding missing", base64Of32.chopped(1)},
        {"url-safe alphabet", QString::fromLatin1(QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding))},
        {"not base64", "this is not base64 at all!!!!!!!!!!!!!!!!!!!"},
        {"empty", ""},
    };
    for (const auto &[name, secret] : secrets) {
        SCOPED_TRACE(name);
        diagnostics.clear();
        // Token, endpoint and base URL are usable, which leaves the secret as the sole reason to
        // refuse. The checks follow without a wait because the refusal happens inside the call.
        state->handleUpgradeOffer({secret, token26, server.plainDoHEndpoint(), server.origin()});
        EXPECT_EQ(diagnostics.lines(), QStringList{"[upgrade] bad secret in offer"});
        EXPECT_FALSE(keychainService.getSecret());
        EXPECT_EQ(state->upgradeState(), "legacy");
        EXPECT_EQ(defaults->data(AppState::deviceInfoKey), before);
        // left(12) of an empty secret is empty and would be found in any line.
        if (!secret.isEmpty()) {
            EXPECT_FALSE(diagnostics.anyContains(secret.left(12)));
        }
    }
    // A probe would reach the service only later, so this waits before looking for requests.
    settle();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpgradeFlow, KeychainRefusalChangesNothing)
{
    auto state = makeEnrolledState(deviceId);
    // The secret must be stored before anything else changes: had the token or the state been
    // written first, a refusing keychain would leave a pending upgrade without its secret.
    keychain.refuseAdds = true;
    state->handleUpgradeOffer(offerWith(QByteArray(32, 'k'), token26, server.plainDoHEndpoint()));
    EXPECT_EQ(diagnostics.lines(), QStringList{"[upgrade] failed to store secret in Keychain"});
    EXPECT_EQ(state->upgradeState(), "legacy");
    EXPECT_FALSE(state->deviceInfo()->dohToken);
}

TEST_F(UpgradeFlow, FailedProbeKeepsTheOldEndpointUntilAnOfferProvesIt)
{
    auto state = makeEnrolledState(deviceId);
    const QString oldEndpoint = state->dohEndpoint();
    server.setOfferUpgrade(true);
    server.setDoHFailing(true);
    checkIn(*state);
    ASSERT_TRUE(waitForLine("[upgrade] probe of new token URL failed — keeping the old URL, will retry next check-in"));

    const IssuedUpgrade issued = *server.issuedUpgrade(deviceId);
    EXPECT_EQ(state->upgradeState(), "pending");
    EXPECT_EQ(state->dohEndpoint(), oldEndpoint);
    // The failed probe keeps the secret and the token but not the endpoint, so the working DNS
    // setup stays untouched while the state is "pending".
    EXPECT_EQ(state->deviceInfo()->dohToken, issued.token);
    EXPECT_EQ(keychainService.getSecret(), issued.secret);
    EXPECT_TRUE(services.calls.empty());
    EXPECT_TRUE(requestsTo(confirmPath).empty());

    // The next check-in carries the offer again; now the endpoint answers.
    server.setDoHFailing(false);
    checkIn(*state);
    ASSERT_TRUE(waitForLine("[upgrade] confirmed; now signing all requests"));
    EXPECT_EQ(state->dohEndpoint(), issued.endpoint);
    expectNoSecretsLogged(issued.secret, issued.token);
}

TEST_F(UpgradeFlow, FailedConfirmationStaysPendingWithTheNewEndpoint)
{
    auto state = makeEnrolledState(deviceId);
    server.setOfferUpgrade(true);
    // The script stays in force until clearScripts, so the confirmation cannot succeed before the
    // test allows it.
    server.script("POST", confirmPath, scriptedReply(500, R"({"error":"internal"})"));
    checkIn(*state);
    ASSERT_TRUE(waitForLine("[upgrade] confirm failed, will retry next check-in: Server error: 500"))
        << diagnostics.lines().join('\n').toStdString();

    const IssuedUpgrade issued = *server.issuedUpgrade(deviceId);
    EXPECT_EQ(state->upgradeState(), "pending");
    // The switch of endpoint comes before the confirmation and is not undone when that fails,
    // because the probe has already proven the new URL.
    EXPECT_EQ(state->dohEndpoint(), issued.endpoint);
    EXPECT_EQ(state->deviceInfo()->dohEndpoint, issued.endpoint);
    EXPECT_EQ(services.count("feed.pollSoon"), 0);

    // The next offer probes the same endpoint again and confirms.
    server.clearScripts();
    checkIn(*state);
    ASSERT_TRUE(waitForLine("[upgrade] confirmed; now signing all requests"));
    EXPECT_EQ(state->upgradeState(), "upgraded");
    // One probe for each of the two offers: an endpoint already in use is probed again while the
    // upgrade is pending.
    EXPECT_EQ(requestsTo(("/dns-query/" + issued.token).toUtf8()).size(), 2u);
}

TEST_F(UpgradeFlow, ProbeRepliesThatAreNotADnsAnswerFailTheProbe)
{
    devservice::Reply noBody = scriptedReply(200, QByteArray());
    noBody.noBody = true;
    // Each reply fails for its own reason. The hex text is 5 bytes, short of the 12 that a DNS
    // header takes, while the 502 carries 12 bytes, so there the status has to decide.
    const std::vector<std::pair<const char *, devservice::Reply>> replies = {
        {"HTML page", scriptedReply(200, "<html><body>captive portal</body></html>")},
        {"truncated DNS header", scriptedReply(200, QByteArray::fromHex("1234818000"))},
        {"no body", noBody},
        {"error status", scriptedReply(502, QByteArray(12, '\0'))},
    };
    auto state = makeEnrolledState(deviceId);
    // Same service and path as the current endpoint, but spelled with localhost instead of
    // 127.0.0.1. The two strings therefore differ, and the dohEndpoint check in the loop can show
    // that no switch took place.
    const QString endpoint = "https://localhost:" + QString::number(server.port()) + "/dns-query";
    for (const auto &[name, reply] : replies) {
        SCOPED_TRACE(name);
        diagnostics.clear();
        server.script("POST", "/dns-query", reply);
        state->handleUpgradeOffer(offerWith(QByteArray(32, 'k'), token26, endpoint));
        ASSERT_TRUE(waitForLine("[upgrade] probe of new token URL failed — keeping the old URL, will retry next check-in"));
        EXPECT_EQ(state->upgradeState(), "pending");
        EXPECT_EQ(state->dohEndpoint(), server.plainDoHEndpoint());
    }
    EXPECT_TRUE(requestsTo(confirmPath).empty());
    // Repeating an offer with the same secret and token still starts a new probe each time while
    // the state is "pending".
    EXPECT_EQ(requestsTo("/dns-query").size(), replies.size());
}

TEST_F(UpgradeFlow, StaleProbeResultIsDropped)
{
    auto state = makeEnrolledState(deviceId);
    // A probe that will succeed, overtaken by a newer offer before its result arrives.
    state->handleUpgradeOffer(offerWith(QByteArray(32, 'a'), "tokenA", server.origin() + "/dns-query",
                                        "https://base-a.example"));
    // Without an endpoint this offer starts no probe of its own, so the single request awaited
    // below belongs to the first offer.
    state->handleUpgradeOffer(offerWith(QByteArray(32, 'b'), "tokenB", QString()));
    EXPECT_TRUE(diagnostics.contains("[upgrade] offer had no DoH endpoint — staying pending"));
    ASSERT_TRUE(waitFor([&] { return requestsTo("/dns-query").size() == 1; }));
    settle();

    EXPECT_EQ(state->upgradeState(), "pending");
    EXPECT_EQ(state->dohEndpoint(), server.plainDoHEndpoint());
    // The first offer named another base URL, so adopting its late result would show here.
    EXPECT_EQ(state->dohBaseUrl(), server.origin());
    EXPECT_EQ(state->deviceInfo()->dohToken, "tokenB");
    EXPECT_EQ(keychainService.getSecret(), QByteArray(32, 'b'));
    // Neither outcome may be logged: a result that belongs to a replaced offer is dropped whether
    // it succeeded or failed.
    EXPECT_FALSE(diagnostics.anyContains("proven"));
    EXPECT_FALSE(diagnostics.anyContains("probe of new token URL failed"));
    EXPECT_TRUE(services.calls.empty());
    EXPECT_TRUE(requestsTo(confirmPath).empty());
}

TEST_F(UpgradeFlow, RefusedEndpointStillAnswersLaterOnTheMainQueue)
{
    auto state = makeEnrolledState(deviceId);
    state->handleUpgradeOffer(offerWith(QByteArray(32, 'k'), token26, "http://127.0.0.1/dns-query/" + token26));
    // The probe refused at once, but its result is applied only on a later turn of the main queue.
    EXPECT_FALSE(diagnostics.anyContains("probe of new token URL failed"));
    EXPECT_TRUE(waitForLine("[upgrade] probe of new token URL failed — keeping the old URL, will retry next check-in"));
    EXPECT_EQ(state->upgradeState(), "pending");
}

TEST_F(UpgradeFlow, WhileNotEnrolledTheSecretIsStoredButTheProbeResultDropped)
{
    auto state = makeState();
    state->handleUpgradeOffer(offerWith(QByteArray(32, 'k'), token26, server.plainDoHEndpoint()));
    EXPECT_EQ(state->upgradeState(), "pending");
    EXPECT_EQ(keychainService.getSecret(), QByteArray(32, 'k'));
    ASSERT_TRUE(waitFor([&] { return requestsTo("/dns-query").size() == 1; }));
    // The probe has reached the service; this leaves time for its answer to come back and be
    // ignored.
    settle();
    EXPECT_EQ(state->dohEndpoint(), "");
    EXPECT_FALSE(diagnostics.anyContains("proven"));
    // The "pending" state lives only in memory here: without an enrollment no device info is
    // written.
    EXPECT_FALSE(defaults->contains(AppState::deviceInfoKey));
}

TEST_F(UpgradeFlow, NewTokenWhileUpgradedStartsOver)
{
    auto state = makeEnrolledState(deviceId);
    server.setOfferUpgrade(true);
    checkIn(*state);
    ASSERT_TRUE(waitForLine("[upgrade] confirmed; now signing all requests"));
    services.calls.clear();

    // An offer of another token (its endpoint unprovable here): pending again, with the new secret.
    diagnostics.clear();
    // Unlike the repeated offer in the first test, this one carries a different token, and that
    // makes an upgraded state begin again. The new secret replaces the confirmed one before the
    // new endpoint has been proven.
    state->handleUpgradeOffer(offerWith(QByteArray(32, 'n'), token26, server.origin() + "/dns-query/" + token26));
    EXPECT_EQ(state->upgradeState(), "pending");
    EXPECT_EQ(keychainService.getSecret(), QByteArray(32, 'n'));
    EXPECT_EQ(state->deviceInfo()->dohToken, token26);
    ASSERT_TRUE(waitForLine("[upgrade] probe of new token URL failed — keeping the old URL, will retry next check-in"));
    expectNoSecretsLogged(QByteArray(32, 'n'), token26);
}

} // namespace
