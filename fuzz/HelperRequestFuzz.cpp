// The bytes a client sends on the daemon's socket: the request, the settings record inside it, and
// the daemon's answer to it with and without the administrator token.

#include "FuzzSupport.h"

#include "helperd/CommandHandler.h"
#include "helperd/DNSEnforcer.h"
#include "helperd/Logger.h"
#include "helperd/VelquistDNSPolicy.h"
#include "shared/HelperProtocol.h"

namespace {

const QStringList resolvedAddresses{QStringLiteral("192.0.2.53"), QStringLiteral("2001:db8::53")};

// The daemon's command table with every effect replaced by a record of what it was handed.
struct Harness : DaemonCommands {
    CommandHandler handler{*this, [](const QStringList &) { return resolvedAddresses; }};
    std::optional<HelperDNSSettings> handedOver;

    std::optional<HelperStatus> statusRequest() override { return HelperStatus{}; }
    void settingsUpdate(const HelperDNSSettings &settings) override { handedOver = settings; }
    void enableProtection() override {}
    void disableProtection() override {}
};

Harness &harness()
{
    static Harness *instance = new Harness;
    return *instance;
}

void checkAnswer(const HelperRequest &request, bool isAdmin)
{
    Harness &h = harness();
    h.handedOver.reset();
    // A local user who is not root, as the application runs.
    const HelperResponse response = h.handler.answer(request, isAdmin, PeerCredentials{501, 4242});
    FUZZ_EXPECT(response.success != response.error.has_value());
    expectEncodedRoundTrip(response);

    if (request.command == QLatin1String("disableProtection"))
        FUZZ_EXPECT(response.success == isAdmin);
    const bool isUpdate = request.command == QLatin1String("updateSettings");
    FUZZ_EXPECT(h.handedOver.has_value() == (isUpdate && response.success));
    if (!h.handedOver)
        return;
    const std::optional<HelperDNSSettings> sent = HelperDNSSettings::decode(*request.data);
    FUZZ_EXPECT(sent);
    // Whoever sent it, an endpoint that reaches the store can be written into the profile.
    FUZZ_EXPECT(!h.handedOver->dohEndpoint || DNSEnforcer::profileCanCarry(*h.handedOver->dohEndpoint));
    if (isAdmin) {
        FUZZ_EXPECT(*h.handedOver == *sent);
        return;
    }
    // Without the token only the service's own endpoint passes, with the addresses its host resolves to.
    FUZZ_EXPECT(VelquistDNSPolicy::velquistHost(h.handedOver->dohEndpoint));
    FUZZ_EXPECT(h.handedOver->dohEndpoint == sent->dohEndpoint);
    FUZZ_EXPECT(h.handedOver->dnsServers == resolvedAddresses && h.handedOver->dnsServerIPs == resolvedAddresses);
    FUZZ_EXPECT(h.handedOver->blockOtherDNS && h.handedOver->enforceDoH);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Logger::setLogFilePath(QStringLiteral("/dev/null"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<HelperRequest> request = HelperRequest::decode(fuzzInput(data, size));
    if (!request)
        return 0;
    expectEncodedRoundTrip(*request);
    if (request->data) {
        if (const std::optional<HelperDNSSettings> settings = HelperDNSSettings::decode(*request->data))
            expectEncodedRoundTrip(*settings);
    }
    checkAnswer(*request, false);
    checkAnswer(*request, true);
    return 0;
}
