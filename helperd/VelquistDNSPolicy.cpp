#include "VelquistDNSPolicy.h"

#include "velquist/BuildSettings.h"

#include <QUrl>

namespace VelquistDNSPolicy {

std::optional<QString> velquistHost(const std::optional<QString> &endpoint, const QString &domain)
{
    if (!endpoint)
        return std::nullopt;
    const QUrl url(*endpoint, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https"))
        return std::nullopt;
    if (!url.userInfo().isEmpty() || url.authority().contains(QLatin1Char('@')))
        return std::nullopt;
    if (url.port(443) != 443)
        return std::nullopt;
    // A bracketed host is an address literal (a scoped IPv6 address, an IPvFuture form), not a name
    // on the domain, however its text ends.
    if (url.authority(QUrl::FullyEncoded).startsWith(QLatin1Char('[')))
        return std::nullopt;
    const QString host = url.host().toLower();
    if (host.isEmpty() || (host != domain && !host.endsWith(QLatin1Char('.') + domain)))
        return std::nullopt;
    return host;
}

std::optional<QString> velquistHost(const std::optional<QString> &endpoint)
{
    return velquistHost(endpoint, QString::fromUtf8(BuildSettings::velquistDNSDomain));
}

} // namespace VelquistDNSPolicy
