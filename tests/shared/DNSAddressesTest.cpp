/*
 * Pins how host strings turn into plain IP literals, one host at a time through numericAddresses
 * and a whole list through resolve, which also orders and deduplicates.
 */
#include "shared/HelperDNSAddresses.h"

#include <gtest/gtest.h>

TEST(HelperDNSAddresses, NumericHostsResolveToThemselvesOnceEvenInBrackets)
{
    EXPECT_EQ(HelperDNSAddresses::numericAddresses(QStringLiteral("[2001:db8::53]")), QStringList{"2001:db8::53"});
    EXPECT_EQ(HelperDNSAddresses::numericAddresses(QStringLiteral(" 192.0.2.1 ")), QStringList{"192.0.2.1"});
    EXPECT_TRUE(HelperDNSAddresses::numericAddresses(QStringLiteral("[ ]")).isEmpty());
}

TEST(HelperDNSAddresses, ScopedAddressesAreSkipped)
{
    EXPECT_TRUE(HelperDNSAddresses::numericAddresses(QStringLiteral("fe80::1%1")).isEmpty());
}

TEST(HelperDNSAddresses, ResolvePutsIPv4FirstAndListsSharedAddressesOnce)
{
    // Five inputs give three results: the bare and the bracketed 2001:db8::1 count as one address,
    // and the two IPv4 addresses keep their input order.
    const QStringList addresses = HelperDNSAddresses::resolve(
        {QStringLiteral("2001:db8::1"), QStringLiteral("192.0.2.1"), QStringLiteral("[2001:db8::1]"),
         QStringLiteral("198.51.100.7"), QStringLiteral("192.0.2.1")});
    EXPECT_EQ(addresses, (QStringList{"192.0.2.1", "198.51.100.7", "2001:db8::1"}));
}

TEST(HelperDNSAddresses, UnknownHostGivesNothing)
{
    // The .invalid domain is reserved, so no network can answer for it.
    EXPECT_TRUE(HelperDNSAddresses::numericAddresses(QStringLiteral("no-such-host.invalid")).isEmpty());
    EXPECT_TRUE(HelperDNSAddresses::resolve({QStringLiteral("no-such-host.invalid")}).isEmpty());
}
