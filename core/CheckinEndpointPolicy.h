#pragma once

#include <QString>

// Which DNS-over-HTTPS endpoints carry a device's DNS token. A device on the signing path keeps a
// tokenised endpoint against check-in replies that would replace it with a plain one.
namespace CheckinEndpointPolicy {

// True when `url` has a scheme and a host and its path is exactly "dns-query" followed by one
// token: the held token, or 26 characters of lower-case base32hex (RFC 4648).
bool isTokenEndpoint(const QString &url, const QString &heldToken);

} // namespace CheckinEndpointPolicy
