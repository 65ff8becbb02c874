/*
 * Feeds canned resolver listings through a real NetworkService and checks the verdict it delivers.
 * A test first sets the fake process runner's output with printing, then verify starts one check
 * and turns the event loop until the completion arrives. Two parameterized suites share that path:
 * one looks at which addresses are read from the text when no endpoint is given, the other at how
 * they compare with an endpoint's host.
 */
#include "core/KeychainService.h"
#include "core/NetworkService.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

namespace {

// A NetworkService whose "/usr/sbin/scutil --dns" prints what the test says.
class ResolverCheck : public ::testing::Test {
protected:
    ResolverCheck()
        : defaults(dir.filePath("defaults.ini")), keychainService(keychain), service(defaults, keychainService, processes)
    {
    }

    void printing(const QByteArray &output)
    {
        // The handler holds its own copy of the output, so it can still run after printing has
        // returned. It ignores program and arguments, which RunsScutilWithDnsOnly checks instead.
        processes.setHandler([output](const QString &, const QStringList &) { return FakeProcessRunner::output(output); });
    }

    Result<DoHVerificationResult> verify(const std::optional<QString> &endpoint)
    {
        std::optional<Result<DoHVerificationResult>> outcome;
        bool onMainThread = false;
        service.verifyDoHSettings(endpoint, [&](const Result<DoHVerificationResult> &result) {
            onMainThread = MainQueue::isMainThread();
            outcome = result;
        });
        // The event loop has not turned since the call, so an outcome here would mean a completion
        // that did not wait for it.
        EXPECT_FALSE(outcome) << "the completion must not run before verifyDoHSettings returns";
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
        EXPECT_TRUE(onMainThread);
        return *outcome;
    }

    // Members are built from top to bottom, so dir must precede defaults, and service must come
    // last because it is constructed from three of the others.
    QTemporaryDir dir;
    UserDefaults defaults;
    FakeKeychain keychain;
    KeychainService keychainService;
    FakeProcessRunner processes;
    NetworkService service;
};

const QByteArray typicalOutput = R"(DNS configuration

resolver #1
  search domain[0] : lan
  nameserver[0] : 192.168.1.1
  nameserver[1] : fe80::1%en0
  if_index : 6 (en0)
  reach    : 0x00020002 (Reachable,Directly Reachable Address)

resolver #2
  domain   : local
  options  : mdns
  order    : 300000

DNS configuration (for scoped queries)

resolver #1
  nameserver[0] : 192.168.1.1
)";

TEST_F(ResolverCheck, RunsScutilWithDnsOnly)
{
    printing(typicalOutput);
    verify(QString("https://192.168.1.1/dns-query"));
    const auto calls = processes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "/usr/sbin/scutil");
    EXPECT_EQ(calls[0].arguments, QStringList{"--dns"});
}

struct ReaderCase {
    // Becomes part of the test's name, so it must be unique in its suite and use only letters,
    // digits and underscores.
    const char *name;
    QByteArray output;
    QString expectedCurrentDNS; // what the resolver list shows when no endpoint is given
};

class ResolverReader : public ResolverCheck, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ResolverReader, ListsResolversInOrderOfFirstAppearance)
{
    printing(GetParam().output);
    // A missing endpoint is not an error: the result is ok, isValid is false and the resolver list
    // is still filled.
    const Result<DoHVerificationResult> result = verify(std::nullopt);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->isValid);
    EXPECT_EQ(result->currentDNS, GetParam().expectedCurrentDNS);
    EXPECT_FALSE(result->expectedDNS);
    EXPECT_EQ(result->errorMessage, "No DoH endpoint configured");
}

// The value is what follows the first colon, so 2001:db8::53 survives whole. Only blanks may
// precede the keyword, which rules out "# nameserver[0]" and "xnameserver[1]". Invalid UTF-8
// empties the whole list, even though the line before it reads 10.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ResolverReader,
    ::testing::Values(
        ReaderCase{"duplicatesAndZoneSuffix", typicalOutput, "192.168.1.1, fe80::1%en0"},
        ReaderCase{"onlyFirstColonSeparates", "nameserver[0] : 2001:db8::53\n", "2001:db8::53"},
        ReaderCase{"indentedWithTabs", "\t\t nameserver[0]\t:\t10.0.0.1 \t\n", "10.0.0.1"},
        ReaderCase{"notAtLineStart", "  # nameserver[0] : 10.0.0.9\nxnameserver[1] : 10.0.0.8\n", ""},
        ReaderCase{"noColon", "nameserver[0] 10.0.0.1\n", ""},
        ReaderCase{"emptyValue", "nameserver[0] :   \n", ""},
        ReaderCase{"noNameservers", "DNS configuration\n\nNo DNS configuration available\n", ""},
        ReaderCase{"nothingAtAll", "", ""},
        ReaderCase{"invalidUtf8", "nameserver[0] : 10.0.0.1\n\xff\xfe\n", ""}),
    [](const ::testing::TestParamInfo<ReaderCase> &info) { return info.param.name; });

struct ComparisonCase {
    const char *name;
    QByteArray output;
    QString endpoint;
    bool valid;
    QString currentDNS;
    QString expectedDNS;
};

class ResolverComparison : public ResolverCheck, public ::testing::WithParamInterface<ComparisonCase> {};

TEST_P(ResolverComparison, MatchesTheEndpointHost)
{
    const ComparisonCase &c = GetParam();
    printing(c.output);
    const Result<DoHVerificationResult> result = verify(c.endpoint);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->isValid, c.valid);
    EXPECT_EQ(result->currentDNS, c.currentDNS);
    // For an endpoint without a host the optional is set but empty; with no endpoint at all it is
    // not set.
    EXPECT_EQ(result->expectedDNS, c.expectedDNS);
    if (c.valid)
        EXPECT_FALSE(result->errorMessage);
    else
        EXPECT_EQ(result->errorMessage, "DNS not configured for Velquist");
}

// The host only has to occur inside a resolver's text: dns.velquist.example is found in
// dns.velquist.example.lan. An empty host must count as no match, although every string contains
// the empty string.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, ResolverComparison,
    ::testing::Values(
        ComparisonCase{"equalHost", "nameserver[0] : 10.1.2.3\n", "https://10.1.2.3/dns-query/tok", true, "10.1.2.3", "10.1.2.3"},
        ComparisonCase{"hostContainedInResolverText", "nameserver[0] : 10.0.0.1\nnameserver[1] : dns.velquist.example.lan\n",
                       "https://dns.velquist.example/dns-query", true, "10.0.0.1, dns.velquist.example.lan", "dns.velquist.example"},
        ComparisonCase{"numericResolversOnly", "nameserver[0] : 10.0.0.1\nnameserver[1] : 10.0.0.2\n",
                       "https://dns.velquist.example/dns-query", false, "10.0.0.1, 10.0.0.2", "dns.velquist.example"},
        ComparisonCase{"noResolvers", "", "https://dns.velquist.example/dns-query", false, "None configured", "dns.velquist.example"},
        ComparisonCase{"endpointWithoutHost", "nameserver[0] : 10.0.0.1\n", "dns-query/tok", false, "10.0.0.1", ""},
        ComparisonCase{"endpointNotAUrl", "nameserver[0] : 10.0.0.1\n", "https://exa mple/%zz", false, "10.0.0.1", ""}),
    [](const ::testing::TestParamInfo<ComparisonCase> &info) { return info.param.name; });

TEST_F(ResolverCheck, ToolThatCannotStartDeliversItsError)
{
    processes.setHandler([](const QString &, const QStringList &) { return FakeProcessRunner::notStarted("No such file or directory"); });
    const Result<DoHVerificationResult> result = verify(QString("https://dns.velquist.example/dns-query"));
    // A tool that cannot start yields an error rather than an invalid verdict, so "could not
    // check" stays distinct from "checked and wrong".
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(result.error().launchError());
    EXPECT_EQ(result.error().description(), "No such file or directory");
}

} // namespace
