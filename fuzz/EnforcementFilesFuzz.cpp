// The files the daemon writes from the settings it is sent: the packet-filter anchor from the allowed
// addresses (the input's lines) and the DNS-over-HTTPS profile from the endpoint (the whole input).
// No entry changes what the rules do, and the profile is XML that gives the endpoint back.

#include "FuzzSupport.h"

#include "helperd/DNSEnforcer.h"
#include "helperd/FirewallManager.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QXmlStreamReader>

#include <arpa/inet.h>

namespace {

bool isNumericAddress(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    unsigned char address[sizeof(in6_addr)];
    return !bytes.contains('\0')
        && (::inet_pton(AF_INET, bytes.constData(), address) == 1 || ::inet_pton(AF_INET6, bytes.constData(), address) == 1);
}

// Every line is a comment, empty, or one of the rule forms; pass rules come first and name only
// allowed numeric addresses; the last two rules close plain DNS and DoT to everyone else.
void checkAnchor(const QStringList &entries)
{
    const AnchorContent anchor = FirewallManager::generateAnchorContent(entries, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    static const QRegularExpression rule(QStringLiteral(
        "^(pass|block) out quick proto \\{ udp, tcp \\} from any to (\\S+) port (53|443|853)$"));

    int allowed = 0;
    for (const QString &entry : entries)
        allowed += isNumericAddress(entry);
    FUZZ_EXPECT(anchor.omittedEntries == entries.size() - allowed);

    bool blocking = false;
    QStringList rules;
    for (const QString &line : anchor.text.split(QLatin1Char('\n'))) {
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch match = rule.match(line);
        FUZZ_EXPECT(match.hasMatch());
        const QString address = match.captured(2);
        if (match.captured(1) == QLatin1String("pass")) {
            FUZZ_EXPECT(!blocking);
            FUZZ_EXPECT(isNumericAddress(address) && entries.contains(address));
        } else {
            blocking = true;
            FUZZ_EXPECT(address == QLatin1String("any") || isNumericAddress(address));
        }
        rules << line;
    }
    FUZZ_EXPECT(rules.size() >= 2);
    FUZZ_EXPECT(rules.last() == QLatin1String("block out quick proto { udp, tcp } from any to any port 853"));
    FUZZ_EXPECT(rules[rules.size() - 2] == QLatin1String("block out quick proto { udp, tcp } from any to any port 53"));
}

// Only endpoints that the daemon would put into a profile: a valid URL with a host, and no character
// that XML cannot carry.
void checkProfile(const QString &endpoint)
{
    const QUrl url(endpoint, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !DNSEnforcer::profileCanCarry(endpoint))
        return;
    const QString uuid = QStringLiteral("00000000-0000-0000-0000-000000000000");
    QXmlStreamReader reader(DNSEnforcer::createDoHProfile(endpoint, uuid, uuid).toUtf8());
    QString lastKey;
    QStringList serverURLs;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() == QLatin1String("key"))
            lastKey = reader.readElementText();
        else if (reader.name() == QLatin1String("string") && lastKey == QLatin1String("ServerURL"))
            serverURLs << reader.readElementText();
    }
    FUZZ_EXPECT(!reader.hasError());
    FUZZ_EXPECT(serverURLs == QStringList{endpoint});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(fuzzInput(data, size));
    checkAnchor(text.split(QLatin1Char('\n')));
    checkProfile(text);
    return 0;
}
