/*
 * Runs a table of endpoints through velquistHost and compares the host it returns, or the lack of
 * one, with the expected value. Each row is a PolicyCase, and the parameterised fixture hands the
 * rows one at a time to a single test body. A new rule is covered by adding a row.
 */
#include "helperd/VelquistDNSPolicy.h"

#include <gtest/gtest.h>

namespace {

struct PolicyCase {
    // Becomes the last part of the test's name, so gtest needs it unique in the table and made of
    // letters, digits and underscores.
    const char *name;
    // Nullopt means no endpoint at all, an input of its own next to the empty string.
    std::optional<QString> endpoint;
    std::optional<QString> host;
};

const QString domain = QStringLiteral("dns.velquist.example");

class OwnDomainPolicy : public ::testing::TestWithParam<PolicyCase> {};

} // namespace

TEST_P(OwnDomainPolicy, AcceptsOnlyHttpsOnTheOwnDomain)
{
    EXPECT_EQ(VelquistDNSPolicy::velquistHost(GetParam().endpoint, domain), GetParam().host);
}

// "evildns.velquist.example" ends in the domain's text but has no dot before it, so a bare suffix
// comparison would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    VelquistDNSPolicy, OwnDomainPolicy,
    ::testing::Values(
        PolicyCase{"ownDomainAnyPath", "https://dns.velquist.example/dns-query/tok?x=1#f", "dns.velquist.example"},
        PolicyCase{"subdomainPort443", "https://Family.dns.velquist.example:443/q", "family.dns.velquist.example"},
        PolicyCase{"upperCase", "HTTPS://FAMILY.DNS.VELQUIST.EXAMPLE/dns-query", "family.dns.velquist.example"},
        PolicyCase{"port8443", "https://family.dns.velquist.example:8443/q", std::nullopt},
        PolicyCase{"userInfo", "https://user@family.dns.velquist.example/q", std::nullopt},
        PolicyCase{"userAndPassword", "https://user:pw@dns.velquist.example/q", std::nullopt},
        PolicyCase{"plainHttp", "http://family.dns.velquist.example/q", std::nullopt},
        PolicyCase{"endsWithoutDot", "https://evildns.velquist.example/q", std::nullopt},
        PolicyCase{"domainAsSubdomainOfOther", "https://dns.velquist.example.attacker.example/q", std::nullopt},
        PolicyCase{"noScheme", "dns.velquist.example/q", std::nullopt},
        PolicyCase{"scopedIPv6LiteralEndingInDomain", "https://[fe80::1%25x.dns.velquist.example]/", std::nullopt},
        PolicyCase{"ipvFutureLiteralEndingInDomain", "https://[v1.dns.velquist.example]/", std::nullopt},
        PolicyCase{"ipvFutureLiteralWithPort443", "https://[v1.dns.velquist.example]:443/dns-query", std::nullopt},
        PolicyCase{"ipv6Literal", "https://[2001:db8::53]/dns-query", std::nullopt},
        PolicyCase{"notAUrl", "https://", std::nullopt},
        PolicyCase{"empty", "", std::nullopt},
        PolicyCase{"missing", std::nullopt, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });
