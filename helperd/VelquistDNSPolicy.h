#pragma once

#include <QString>

#include <optional>

// Which DNS-over-HTTPS endpoint may be set without the administrator token: only the service's own.
namespace VelquistDNSPolicy {

// The endpoint's host, lowercased, when it is an https URL without user information, on port 443
// or no port, whose host is a name (not a bracketed address literal) that is `domain` or ends in "."
// followed by it; nothing otherwise.
std::optional<QString> velquistHost(const std::optional<QString> &endpoint, const QString &domain);
std::optional<QString> velquistHost(const std::optional<QString> &endpoint);

} // namespace VelquistDNSPolicy
