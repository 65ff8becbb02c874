#pragma once

// How the resolver check reads the system's resolvers and judges them against the endpoint; the
// check itself is NetworkService::verifyDoHSettings.

#include "core/Models.h"

#include <QByteArray>
#include <QStringList>

#include <optional>

namespace ResolverCheck {

// The resolvers in "scutil --dns" output, in order of first appearance, without repeats. Output
// that is not UTF-8 has none.
QStringList parseResolvers(const QByteArray &scutilOutput);

// Judges the resolvers against the endpoint's host: a resolver text containing the host matches.
DoHVerificationResult compareResolvers(const QStringList &resolvers, const std::optional<QString> &expectedEndpoint);

} // namespace ResolverCheck
