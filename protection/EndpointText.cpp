#include "protection/EndpointText.h"

#include <QUrl>

#include <optional>

namespace {

struct Written {
    QString scheme;
    QString host;
};

// The scheme and host of a URL with an authority, cut from the text itself once Qt's parser has
// accepted it.
std::optional<Written> written(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0 || text.mid(colon + 1, 2) != QLatin1String("//"))
        return std::nullopt;
    const qsizetype start = colon + 3;
    qsizetype end = start;
    while (end < text.size() && !QStringLiteral("/?#").contains(text.at(end)))
        ++end;
    QString authority = text.mid(start, end - start);
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    QString host;
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        host = authority.mid(1, close - 1);
    } else {
        const qsizetype port = authority.lastIndexOf(QLatin1Char(':'));
        host = port >= 0 ? authority.left(port) : authority;
    }
    if (host.isEmpty())
        return std::nullopt;
    return Written{text.left(colon), host};
}

} // namespace

namespace EndpointText {

QString host(const QString &text)
{
    const std::optional<Written> parts = written(text);
    return parts ? parts->host : QString();
}

QString schemeAndHost(const QString &endpoint)
{
    if (const std::optional<Written> parts = written(endpoint))
        return parts->scheme + QStringLiteral("://") + parts->host;
    // Not a URL with a host: what a lenient reading finds, never the rest of the text.
    const QUrl url(endpoint);
    return url.scheme() + QStringLiteral("://") + url.host();
}

} // namespace EndpointText
