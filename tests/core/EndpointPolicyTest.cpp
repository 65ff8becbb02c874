/*
 * Checks, case by case, which URLs count as token endpoints: those with a host and a path of
 * exactly two pieces, "dns-query" and a token. The token must either equal the held one or be 26
 * characters from 0-9 and a-v.
 */
#include "core/CheckinEndpointPolicy.h"

#include <gtest/gtest.h>

TEST(CheckinEndpointPolicy, TokenEndpoints)
{
    // Breaks the normal form with its capitals, hyphens and length of 20, so it can pass only by
    // being equal to the held token.
    const QString held = QStringLiteral("HeldToken-Not-Base32");
    const QString token = QStringLiteral("0123456789abcdefghijklmnop"); // 26 of [0-9a-v]
    struct Case {
        const char *name;
        QString url;
        QString heldToken;
        bool expected;
    };
    // Empty path pieces and the query are ignored, so a trailing or doubled slash does no harm
    // while "/extra" adds a third piece and fails. The case with w, x and y has the right length
    // of 26, so only its letters can fail it.
    const std::vector<Case> cases = {
        {"held token", "https://dns.example/dns-query/" + held, held, true},
        {"held token, other held", "https://dns.example/dns-query/" + held, "something-else", false},
        {"held token empty, valid token", "https://dns.example/dns-query/" + token, "", true},
        {"26 base32hex, letter v", "https://dns.example/dns-query/vvvvvvvvvvvvvvvvvvvvvvvvvv", "", true},
        {"upper case", "https://dns.example/dns-query/0123456789ABCDEFGHIJKLMNOP", "", false},
        {"letters w to z", "https://dns.example/dns-query/0123456789abcdefghijklmwxy", "", false},
        {"25 characters", "https://dns.example/dns-query/" + token.left(25), "", false},
        {"27 characters", "https://dns.example/dns-query/" + token + "a", "", false},
        {"trailing slash", "https://dns.example/dns-query/" + token + "/", "", true},
        {"query string", "https://dns.example/dns-query/" + token + "?dns=AAAB", "", true},
        {"third path piece", "https://dns.example/dns-query/" + token + "/extra", "", false},
        {"no token", "https://dns.example/dns-query", "", false},
        {"other first piece", "https://dns.example/resolve/" + token, "", false},
        {"doubled slashes", "https://dns.example//dns-query//" + token, "", true},
        {"no scheme or host", "/dns-query/" + token, "", false},
        {"no host", "https:///dns-query/" + token, "", false},
        {"scheme not looked at", "http://dns.example/dns-query/" + token, "", true},
        {"not a URL", "https://dns example/dns-query/" + token, "", false},
        {"empty", "", "", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CheckinEndpointPolicy::isTokenEndpoint(c.url, c.heldToken), c.expected) << c.name;
}
