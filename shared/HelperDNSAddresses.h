#pragma once

#include <QString>
#include <QStringList>

// Host names to numeric IP address texts, through the system resolver. Blocks while it works:
// never call it on a main thread.
namespace HelperDNSAddresses {

// The numeric addresses of one host in the resolver's order, without duplicates or scoped
// (link-local "%") addresses. Brackets and spaces around the host are ignored.
QStringList numericAddresses(const QString &host);

// The addresses of all hosts: every IPv4 text first, then every IPv6 text, each once.
QStringList resolve(const QStringList &hosts);

} // namespace HelperDNSAddresses
