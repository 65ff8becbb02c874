// The bytes a client sends on the daemon's socket: the request, the settings record inside it, and
// the server's answer to it with and without the administrator token.

#include "FuzzSupport.h"

#include "helperd/Logger.h"
#include "helperd/VelquistDNSPolicy.h"
#include "helperd/XPCServer.h"
#include "shared/HelperProtocol.h"

namespace {

const QStringList resolvedAddresses{QStringLiteral("192.0.2.53"), QStringLiteral("2001:db8::53")};

// The server's command handling with every effect replaced by a record of what it was handed.
struct Harness {
    XPCServer server{XPCServerPaths{QStringLiteral("/nonexistent/fuzz.sock"), QStringLiteral("/nonexistent"),
                                    QStringLiteral("/nonexistent/auth-token"), QStringLiteral("/nonexistent/app")}};
    std::optional<HelperDNSSettings> handedOver;

    Harness()
    {
        server.onStatusRequest = [] { return HelperStatus{}; };
        server.onSettingsUpdate = [this](const HelperDNSSettings &settings) { handedOver = settings; };
        server.onEnableProtection = [] {};
        server.onDisableProtection = [] {};
        server.resolveHosts = [](const QStringList &) { return resolvedAddresses; };
    }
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
    const HelperResponse response = h.server.handleRequest(request, isAdmin);
    FUZZ_EXPECT(response.success != response.error.has_value());
    expectEncodedRoundTrip(response);

    const bool isUpdate = request.command == QLatin1String("updateSettings");
    FUZZ_EXPECT(h.handedOver.has_value() == (isUpdate && response.success));
    if (!h.handedOver)
        return;
    const std::optional<HelperDNSSettings> sent = HelperDNSSettings::decode(*request.data);
    FUZZ_EXPECT(sent);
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
