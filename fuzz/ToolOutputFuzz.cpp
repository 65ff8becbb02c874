// What the system tools print, as the daemon reads it: the input is one tool's output, read by every
// reader. Each reader's result, printed again in the tool's own form, reads back the same.

#include "FuzzSupport.h"

#include "core/ResolverCheck.h"
#include "helperd/DNSEnforcer.h"
#include "helperd/SystemTool.h"

namespace {

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\n'));
}

bool trimmedOfSpacesAndTabs(const QString &text)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    return !text.isEmpty() && !blank(text.front()) && !blank(text.back());
}

// "networksetup -listallnetworkservices": its header line, then one service a line.
void checkNetworkServices(const QString &output)
{
    const QStringList services = DNSEnforcer::parseNetworkServices(output);
    for (const QString &service : services) {
        FUZZ_EXPECT(!service.isEmpty() && service == service.trimmed() && !hasLineBreak(service));
        FUZZ_EXPECT(!service.startsWith(QLatin1Char('*')) && !service.startsWith(QLatin1String("An asterisk")));
    }
    const QString printed = QStringLiteral("An asterisk (*) denotes that a network service is disabled.\n") + services.join(QLatin1Char('\n'));
    FUZZ_EXPECT(DNSEnforcer::parseNetworkServices(printed) == services);
}

// "networksetup -getdnsservers <service>": one address a line.
void checkServiceServers(const QString &output)
{
    const QStringList servers = DNSEnforcer::parseDNSServers(output);
    for (const QString &server : servers) {
        FUZZ_EXPECT(!server.isEmpty() && server == server.trimmed() && !hasLineBreak(server));
        FUZZ_EXPECT(server.contains(QLatin1Char('.')) || server.contains(QLatin1Char(':')));
        FUZZ_EXPECT(!server.contains(QLatin1String("aren't any")));
    }
    FUZZ_EXPECT(DNSEnforcer::parseDNSServers(servers.join(QLatin1Char('\n'))) == servers);
}

// "scutil --dns": resolvers on indented "nameserver[N] : address" lines. The application's resolver
// check reads the same output with a reader of its own, to the same list.
void checkCurrentServers(const QByteArray &bytes, const QString &output)
{
    const QStringList servers = DNSEnforcer::parseCurrentDNSServers(output);
    FUZZ_EXPECT(ResolverCheck::parseResolvers(bytes) == servers);
    QStringList printed{QStringLiteral("DNS configuration"), QString(), QStringLiteral("resolver #1")};
    for (qsizetype i = 0; i < servers.size(); ++i) {
        const QString &server = servers[i];
        FUZZ_EXPECT(trimmedOfSpacesAndTabs(server) && !hasLineBreak(server));
        FUZZ_EXPECT(servers.indexOf(server) == i);
        printed << QStringLiteral("  nameserver[%1] : %2").arg(i).arg(server);
    }
    FUZZ_EXPECT(DNSEnforcer::parseCurrentDNSServers(printed.join(QLatin1Char('\n'))) == servers);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzInput(data, size);
    const QString output = SystemTool::decodeOutput(bytes);
    // Output that is not UTF-8 reads as no output at all; UTF-8 reads as itself (less a byte order mark).
    const QByteArray reencoded = output.toUtf8();
    FUZZ_EXPECT(output.isEmpty() || reencoded == bytes || QByteArray("\xEF\xBB\xBF") + reencoded == bytes);

    checkNetworkServices(output);
    checkServiceServers(output);
    checkCurrentServers(bytes, output);
    return 0;
}
