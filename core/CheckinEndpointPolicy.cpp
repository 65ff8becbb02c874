/*
 * Decides from a URL's form alone whether it is a DNS endpoint with a token in its path.
 */
#include "core/CheckinEndpointPolicy.h"

#include <QUrl>

namespace CheckinEndpointPolicy {
namespace {

constexpr int kTokenLength = 26;

bool isBase32HexToken(const QString &token)
{
    if (token.size() != kTokenLength)
        return false;
    return std::all_of(token.cbegin(), token.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('v'));
    });
}

} // namespace

bool isTokenEndpoint(const QString &url, const QString &heldToken)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty())
        return false;
    // Empty pieces are dropped, so a trailing slash does no harm: "/dns-query/abc/" gives two
    // pieces, while "/dns-query" gives one and is refused.
    const QStringList pieces = parsed.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() != 2 || pieces[0] != QLatin1String("dns-query"))
        return false;
    const QString &token = pieces[1];
    // The held token counts whatever its form; "abc" passes only when it is the one held.
    return (!heldToken.isEmpty() && token == heldToken) || isBase32HexToken(token);
}

} // namespace CheckinEndpointPolicy
