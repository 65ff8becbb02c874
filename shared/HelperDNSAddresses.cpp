/*
 * Turns host names into numeric address texts with the system's resolver calls and merges the
 * per-host lists into one; a host that does not resolve adds nothing and stops no other.
 */
#include "HelperDNSAddresses.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace {

// "[::1]" becomes "::1", the form the resolver takes; a text of nothing but edge characters
// becomes empty.
QString trimmedHost(const QString &host)
{
    static const QString edge = QStringLiteral("[] ");
    qsizetype begin = 0;
    qsizetype end = host.size();
    while (begin < end && edge.contains(host.at(begin)))
        ++begin;
    while (end > begin && edge.contains(host.at(end - 1)))
        --end;
    return host.mid(begin, end - begin);
}

} // namespace

namespace HelperDNSAddresses {

QStringList numericAddresses(const QString &host)
{
    const QString name = trimmedHost(host);
    if (name.isEmpty())
        return {};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name.toUtf8().constData(), nullptr, &hints, &found) != 0)
        return {};
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);

    QStringList addresses;
    for (const addrinfo *entry = results.get(); entry; entry = entry->ai_next) {
        char text[1025];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const QString address = QString::fromUtf8(text);
        // A scope such as in "fe80::1%eth0" names an interface of this machine only.
        if (address.contains(QLatin1Char('%')) || addresses.contains(address))
            continue;
        addresses.append(address);
    }
    return addresses;
}

QStringList resolve(const QStringList &hosts)
{
    QStringList ipv4;
    QStringList ipv6;
    for (const QString &host : hosts) {
        for (const QString &address : numericAddresses(host)) {
            QStringList &family = address.contains(QLatin1Char(':')) ? ipv6 : ipv4;
            if (!family.contains(address))
                family.append(address);
        }
    }
    return ipv4 + ipv6;
}

} // namespace HelperDNSAddresses
