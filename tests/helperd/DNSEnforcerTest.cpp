// DNS enforcement: how tool outputs are read, applying to every service, the profile, verification.
#include "EnforcementTestSupport.h"
#include "helperd/DNSEnforcer.h"
#include "helperd/SystemTool.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Covers a heading, a name with spaces and slashes, and a disabled service marked by its asterisk.
// Three of the four services are enabled, and the tests expect them in this order.
const QByteArray listing = "An asterisk (*) denotes that a network service is disabled.\n"
                           "USB 10/100/1000 LAN\nWi-Fi\n*Bluetooth PAN\nThunderbolt Bridge\n";

// networksetup over an in-memory table of services and their DNS servers.
class FakeNetwork {
public:
    // Stands in for the command-line tools: it records the call, then answers with text in the
    // form the enforcer has to read. `-setdnsservers` stores what `-getdnsservers` later returns,
    // so applied settings can be read back from `servers`.
    ProcessResult run(const QString &program, const QStringList &arguments)
    {
        // Joining with spaces makes the expected lists readable but loses the borders between
        // arguments; a test that cares about those has to look at `runner.calls()`.
        calls << (QFileInfo(program).fileName() + ' ' + arguments.join(' ')).trimmed();
        if (program == "/usr/sbin/networksetup" && arguments == QStringList{"-listallnetworkservices"})
            return FakeProcessRunner::output(listing);
        if (program == "/usr/sbin/networksetup" && arguments.value(0) == "-getdnsservers") {
            // `value` gives an empty list for a service without an entry, so removing the entry
            // and storing no servers produce the same sentence.
            const QStringList set = servers.value(arguments[1]);
            return FakeProcessRunner::output(set.isEmpty() ? "There aren't any DNS Servers set on " + arguments[1].toUtf8() + ".\n"
                                                           : set.join('\n').toUtf8() + '\n');
        }
        if (program == "/usr/sbin/networksetup" && arguments.value(0) == "-setdnsservers") {
            // The refusal goes through the same `output` helper as a success, so the enforcer has
            // to recognise it by its text. The table stays unchanged for that service.
            if (refused.contains(arguments[1]))
                return FakeProcessRunner::output(arguments[1].toUtf8() + " is not a recognized network service.\n"
                                                                         "** Error: The parameters were not valid.\n");
            // The first two arguments are the option and the service name; the rest are the
            // addresses, which replace the earlier list as a whole.
            servers[arguments[1]] = arguments.mid(2);
            return FakeProcessRunner::output("");
        }
        if (program == "/usr/bin/profiles")
            return FakeProcessRunner::output(profilesReply);
        // Other tools, such as `killall` and `dscacheutil`, succeed without printing anything.
        return FakeProcessRunner::output("");
    }

    QStringList calls;
    QMap<QString, QStringList> servers;
    QStringList refused;
    QByteArray profilesReply;
};

class DNSEnforcement : public ::testing::Test {
protected:
    // Replaces `config`, and with it the store and folder behind an enforcer made earlier, so
    // finish with one enforcer before asking for the next. The same list fills both server fields
    // of the settings. The log is cleared last, which keeps messages from the setup out of the
    // exact comparisons.
    DNSEnforcer enforcer(const QStringList &servers, std::optional<QString> endpoint = std::nullopt)
    {
        config = std::make_unique<TestConfiguration>(HelperDNSSettings{servers, servers, endpoint, true, true});
        log.clear();
        return DNSEnforcer(*config->store, runner, config->path("Velquist"), guard);
    }

    // An empty string stands for a profile that cannot be opened, so checks on its content fail
    // without a crash.
    QString profileText() const
    {
        QFile file(config->path("Velquist/dns-profile.mobileconfig"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    FakeNetwork network;
    // The handler looks up `network` at the time of the call, so a test may change servers,
    // refusals or replies after making its enforcer.
    FakeProcessRunner runner{[this](const QString &program, const QStringList &arguments) { return network.run(program, arguments); }};
    ManualClock clock;
    // Keeps to the order of declaration: the guard is built from `clock`, which therefore has to
    // come first.
    EnforcementGuard guard{clock};
    std::unique_ptr<TestConfiguration> config;
    LogCapture log;
};

// Values of <string> elements in document order, with the text the XML reader makes of them.
QStringList xmlStrings(const QString &document, QString *error)
{
    QXmlStreamReader reader(document);
    QStringList strings;
    // Reads to the end even when the wanted strings come early, because an error further down also
    // makes the document unusable. An empty `error` means that the whole text was well formed.
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("string"))
            strings << reader.readElementText();
    }
    *error = reader.hasError() ? reader.errorString() : QString();
    return strings;
}

} // namespace

TEST(DNSOutputs, ServiceListingDropsTheHeaderDisabledServicesAndBlankLines)
{
    EXPECT_EQ(DNSEnforcer::parseNetworkServices(listing), (QStringList{"USB 10/100/1000 LAN", "Wi-Fi", "Thunderbolt Bridge"}));
    // Carriage returns, blank lines and surrounding spaces must go before a line counts as a name;
    // a leftover return would become part of the service name passed back to the tool.
    EXPECT_EQ(DNSEnforcer::parseNetworkServices("An asterisk (*) denotes that a network service is disabled.\r\n\r\n  Wi-Fi  \r\n*VPN\r\n"),
              (QStringList{"Wi-Fi"}));
    EXPECT_EQ(DNSEnforcer::parseNetworkServices(""), QStringList());
}

TEST(DNSOutputs, ServerListingKeepsAddressesOnly)
{
    // The sentence for no servers gives an empty list even though it is ordinary text, and so does
    // a bare word. The lines of a refusal do come through as entries, so a caller cannot take a
    // non-empty result as proof of addresses.
    const struct {
        const char *output;
        QStringList servers;
    } cases[] = {
        {"There aren't any DNS Servers set on Wi-Fi.\n", {}},
        {"1.1.1.1\n2606:4700:4700::1111\n", {"1.1.1.1", "2606:4700:4700::1111"}},
        {"  9.9.9.9  \n\n", {"9.9.9.9"}},
        {"Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n", {"Wi-Fi is not a recognized network service.", "** Error: The parameters were not valid."}},
        {"nonsense\n", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DNSEnforcer::parseDNSServers(QString::fromUtf8(c.output)), c.servers) << c.output;
}

TEST(DNSOutputs, ResolverListingTakesEachNameserverOnce)
{
    const QString layout = "DNS configuration\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n  nameserver[1] : fe80::1%en0\n"
                           "  if_index : 6 (en0)\n  flags    : Request A records\n\nresolver #2\n  domain   : local\n"
                           "  options  : mdns\n\nDNS configuration (for scoped queries)\n\nresolver #1\n"
                           "  nameserver[0] : 192.168.1.1\n  if_index : 6 (en0)\n";
    EXPECT_EQ(DNSEnforcer::parseCurrentDNSServers(layout), (QStringList{"192.168.1.1", "fe80::1%en0"}));
    // Tabs around the colon are accepted, while a nameserver line without a value or without a
    // colon adds nothing, not even an empty entry.
    EXPECT_EQ(DNSEnforcer::parseCurrentDNSServers("\tnameserver[0]\t:\t10.0.0.53\t\nnameserver[1] :\nnameserver\n"),
              (QStringList{"10.0.0.53"}));
    EXPECT_EQ(DNSEnforcer::parseCurrentDNSServers("No DNS configuration available\n"), QStringList());
}

// Fixes the whole sequence by comparing complete lists, so an additional call or message fails as
// well. The flush comes last so that answers cached under the old servers do not outlive the
// change.
TEST_F(DNSEnforcement, ServersGoOnEveryEnabledServiceThenTheProfileAndTheCacheFlush)
{
    const QString endpoint = "https://family.dns.example/dns-query/tok?x=1&y=2";
    DNSEnforcer dns = enforcer({"10.0.0.53", "fd00::53"}, endpoint);
    EXPECT_EQ(dns.applySettings(), std::nullopt);
    const QString profilePath = config->path("Velquist/dns-profile.mobileconfig");
    // Bluetooth PAN is missing because the listing marks it as disabled.
    EXPECT_EQ(network.calls, (QStringList{
                                 "networksetup -listallnetworkservices",
                                 "networksetup -setdnsservers USB 10/100/1000 LAN 10.0.0.53 fd00::53",
                                 "networksetup -setdnsservers Wi-Fi 10.0.0.53 fd00::53",
                                 "networksetup -setdnsservers Thunderbolt Bridge 10.0.0.53 fd00::53",
                                 "profiles install -path " + profilePath,
                                 "killall -HUP mDNSResponder",
                                 "dscacheutil -flushcache",
                             }));
    // Each service name travels as one argument.
    EXPECT_EQ(runner.calls()[1].arguments, (QStringList{"-setdnsservers", "USB 10/100/1000 LAN", "10.0.0.53", "fd00::53"}));
    // The endpoint appears with scheme and host alone. Its path and query are held back because
    // they carry the token, which the last check of this test searches for in the whole log.
    EXPECT_EQ(log.messages(), (QStringList{
                                  "Applying DNS settings: 10.0.0.53, fd00::53",
                                  "Set DNS for USB 10/100/1000 LAN: 10.0.0.53, fd00::53",
                                  "Set DNS for Wi-Fi: 10.0.0.53, fd00::53",
                                  "Set DNS for Thunderbolt Bridge: 10.0.0.53, fd00::53",
                                  "Configuring DoH endpoint: https://family.dns.example",
                                  "Flushing DNS cache...",
                                  "DNS cache flushed",
                                  "DNS settings applied successfully to all interfaces",
                              }));
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(profilePath).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the endpoint's path carries the DNS token";
    EXPECT_FALSE(log.messages().join('\n').contains("tok"));
}

TEST_F(DNSEnforcement, TheProfileIsValidXmlWithTheEndpointEscapedAndFreshIdentifiers)
{
    const QString endpoint = "https://family.dns.example/dns-query/tok?a=1&b=2";
    DNSEnforcer dns = enforcer({"10.0.0.53"}, endpoint);
    ASSERT_EQ(dns.applySettings(), std::nullopt);
    const QString first = profileText();
    // Looks at the raw text, since the XML reader below turns the escape back into a plain
    // ampersand and could not show that it was there.
    EXPECT_TRUE(first.contains("<string>https://family.dns.example/dns-query/tok?a=1&amp;b=2</string>"));
    EXPECT_TRUE(first.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));

    QString error;
    const QStringList strings = xmlStrings(first, &error);
    EXPECT_EQ(error, "");
    // Stops the test if the count is off, because the fixed positions up to 10 are read below.
    // Integers and `true` elements are not counted, as they are not string elements.
    ASSERT_EQ(strings.size(), 11);
    EXPECT_EQ(strings.mid(0, 2), (QStringList{"HTTPS", endpoint}));
    // Position 5 is the identifier of the inner DNS payload and position 10 that of the enclosing
    // profile; both follow from the key order that the layout test fixes.
    const QString payloadUUID = strings[5];
    const QString profileUUID = strings[10];
    const QRegularExpression uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    EXPECT_TRUE(uuid.match(payloadUUID).hasMatch()) << payloadUUID.toStdString();
    EXPECT_TRUE(uuid.match(profileUUID).hasMatch()) << profileUUID.toStdString();
    EXPECT_NE(payloadUUID, profileUUID);
    EXPECT_EQ(strings[3], "com.velquist.dns." + payloadUUID);

    // The second application writes to the same path, so the earlier identifier must be gone from
    // the file.
    ASSERT_EQ(dns.applySettings(), std::nullopt);
    EXPECT_FALSE(profileText().contains(profileUUID)) << "every profile gets new identifiers";
}

TEST_F(DNSEnforcement, TheProfileLaysOutItsKeysInOrder)
{
    // Compared character for character, including the indentation and the line break at the end. A
    // key added to or moved in the profile has to be changed here, and the positions used in the
    // test above may shift with it.
    const QString expected = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>PayloadContent</key>
    <array>
        <dict>
            <key>DNSSettings</key>
            <dict>
                <key>DNSProtocol</key>
                <string>HTTPS</string>
                <key>ServerURL</key>
                <string>https://d.example/q</string>
            </dict>
            <key>PayloadDisplayName</key>
            <string>Velquist DNS Settings</string>
            <key>PayloadIdentifier</key>
            <string>com.velquist.dns.B</string>
            <key>PayloadType</key>
            <string>com.apple.dnsSettings.managed</string>
            <key>PayloadUUID</key>
            <string>B</string>
            <key>PayloadVersion</key>
            <integer>1</integer>
            <key>ProhibitDisablement</key>
            <true/>
        </dict>
    </array>
    <key>PayloadDisplayName</key>
    <string>Velquist DNS Protection</string>
    <key>PayloadIdentifier</key>
    <string>com.velquist.dns-profile</string>
    <key>PayloadOrganization</key>
    <string>Velquist</string>
    <key>PayloadRemovalDisallowed</key>
    <true/>
    <key>PayloadType</key>
    <string>Configuration</string>
    <key>PayloadUUID</key>
    <string>A</string>
    <key>PayloadVersion</key>
    <integer>1</integer>
</dict>
</plist>
)";
    // The second argument identifies the outer profile, the third the inner payload, whose
    // `PayloadIdentifier` is built from it.
    EXPECT_EQ(DNSEnforcer::createDoHProfile("https://d.example/q", "A", "B"), expected);
    // The three special characters are escaped once apiece. If the ampersand were replaced after
    // the angle brackets, it would also hit the ampersands that their escapes had just brought in.
    EXPECT_TRUE(DNSEnforcer::createDoHProfile("https://d.example/q?a=<1>&b", "A", "B")
                    .contains("<string>https://d.example/q?a=&lt;1&gt;&amp;b</string>"));
}

TEST_F(DNSEnforcement, AServiceThatRefusesMakesAPartialFailureAfterFlushingAnyway)
{
    network.refused = {"Wi-Fi"};
    DNSEnforcer dns = enforcer({"10.0.0.53"});
    const std::optional<DNSError> failure = dns.applySettings();
    ASSERT_TRUE(failure);
    // Service name, `DNSError` description and the tool's own output are strung together, with the
    // output's final line break kept.
    const QString text = "Wi-Fi: Command failed: Wi-Fi is not a recognized network service.\n"
                         "** Error: The parameters were not valid.\n";
    EXPECT_EQ(failure->kind, DNSError::Kind::partialFailure);
    EXPECT_EQ(failure->texts, QStringList{text});
    EXPECT_EQ(failure->description(), "Some interfaces failed: " + text);
    EXPECT_EQ(failure->writtenOut(), "partialFailure([\"" + text + "\"])");
    // Thunderbolt Bridge comes after the refusing service in the listing, so this shows that the
    // loop goes on after a failure.
    EXPECT_EQ(network.servers.value("Thunderbolt Bridge"), QStringList{"10.0.0.53"});
    EXPECT_TRUE(network.calls.contains("dscacheutil -flushcache"));
    EXPECT_TRUE(log.contains("DNS settings applied with some errors: " + text));
}

TEST_F(DNSEnforcement, NothingToApplyAndNowhereToApplyIt)
{
    DNSEnforcer none = enforcer({});
    // An empty server list is turned away before a tool runs or a message is logged, so existing
    // settings on the services are not cleared.
    EXPECT_EQ(none.applySettings()->writtenOut(), "noServersConfigured");
    EXPECT_TRUE(network.calls.isEmpty());
    EXPECT_TRUE(log.messages().isEmpty());

    // The first 60 bytes are exactly the heading with its line break, so the listing is well
    // formed but names no service.
    runner.setHandler([](const QString &, const QStringList &) { return FakeProcessRunner::output(listing.left(60)); });
    DNSEnforcer dns = enforcer({"10.0.0.53"});
    const std::optional<DNSError> failure = dns.applySettings();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "No network services found");
    EXPECT_EQ(dns.verifySettings().isValid, true) << "no services: nothing to find wrong";
}

TEST_F(DNSEnforcement, AnEndpointWithoutAHostIsOnlyAWarning)
{
    // `word` parses as a relative URL, so there is no host to use. Setting the servers and
    // flushing must go on, and the result stays a success.
    DNSEnforcer dns = enforcer({"10.0.0.53"}, QStringLiteral("word"));
    EXPECT_EQ(dns.applySettings(), std::nullopt);
    EXPECT_TRUE(log.contains("DoH configuration warning: invalidDoHEndpoint"));
    EXPECT_TRUE(log.contains("DNS settings applied successfully to all interfaces"));
    EXPECT_FALSE(QFile::exists(config->path("Velquist/dns-profile.mobileconfig")));
    EXPECT_TRUE(network.calls.contains("killall -HUP mDNSResponder"));
}

TEST(DNSProfileText, OnlyEndpointsWhoseEveryCharacterXmlCarriesMakeAProfile)
{
    struct Case {
        const char *name;
        // Appended to an otherwise valid endpoint, so this is the one part that can decide the
        // outcome.
        QString tail;
        // Expected both of `profileCanCarry` and of the actual round trip through the XML reader,
        // which ties the rule to what a reader really does.
        bool carried;
    };
    // The values sit on both sides of the limits: 0xD7FF and 0xE000 enclose the surrogates, and
    // 0xFFFD is the last accepted value before 0xFFFE. Surrogates count only as a high one
    // followed by a low one, so the reversed pair fails although both halves are present.
    const Case cases[] = {
        {"tab", "\t", true},
        {"lineFeed", "\n", true},
        {"lastBeforeSurrogates", QString(QChar(0xD7FF)), true},
        {"privateUse", QString(QChar(0xE000)), true},
        {"replacementCharacter", QString(QChar(0xFFFD)), true},
        {"astralPair", QString::fromUcs4(U"\U0001F600"), true},
        {"nul", QString(QChar(0x0000)), false},
        {"startOfHeading", QString(QChar(0x0001)), false},
        {"unitSeparator", QString(QChar(0x001F)), false},
        {"nonCharacterFFFE", QString(QChar(0xFFFE)), false},
        {"nonCharacterFFFF", QString(QChar(0xFFFF)), false},
        {"loneHighSurrogate", QString(QChar(0xD800)) + "x", false},
        {"loneLowSurrogate", QString(QChar(0xDC00)), false},
        {"reversedPair", QString(QChar(0xDE00)) + QChar(0xD83D), false},
    };
    for (const Case &entry : cases) {
        const QString endpoint = "https://family.dns.example/dns-query/tok" + entry.tail;
        EXPECT_EQ(DNSEnforcer::profileCanCarry(endpoint), entry.carried) << entry.name;
        // What the refusal spares: a profile that does not read back as the endpoint.
        QString error;
        // The trip through UTF-8 copies what writing a file does. A lone surrogate has no UTF-8
        // form and may come back as some other character without a reader error, which is why the
        // text is compared too.
        const QStringList strings = xmlStrings(QString::fromUtf8(DNSEnforcer::createDoHProfile(endpoint, "A", "B").toUtf8()), &error);
        EXPECT_EQ(error.isEmpty() && strings.value(1) == endpoint, entry.carried) << entry.name;
    }
}

TEST_F(DNSEnforcement, AStoredEndpointXmlCannotCarryWritesNoProfile)
{
    // This endpoint has a proper host, so the refusal comes from its last character alone, yet it
    // ends in the same warning as a missing host.
    DNSEnforcer dns = enforcer({"10.0.0.53"}, "https://family.dns.example/dns-query/tok" + QString(QChar(0xFFFE)));
    EXPECT_EQ(dns.applySettings(), std::nullopt);
    EXPECT_TRUE(log.contains("DoH configuration warning: invalidDoHEndpoint"));
    EXPECT_FALSE(QFile::exists(config->path("Velquist/dns-profile.mobileconfig")));
    EXPECT_TRUE(network.calls.filter(QRegularExpression("^profiles ")).isEmpty());
    EXPECT_TRUE(network.calls.contains("killall -HUP mDNSResponder"));
}

TEST_F(DNSEnforcement, AProfileThatNeedsApprovalIsLogged)
{
    // The reply is logged word for word with its line break, but `applySettings` still returns no
    // error, because the servers themselves were set.
    network.profilesReply = "profiles install error: approval required in System Settings\n";
    DNSEnforcer dns = enforcer({"10.0.0.53"}, QStringLiteral("https://family.dns.example/dns-query/tok"));
    EXPECT_EQ(dns.applySettings(), std::nullopt);
    EXPECT_TRUE(log.contains("Profile installation may require user interaction: " + QString::fromUtf8(network.profilesReply)));
}

TEST_F(DNSEnforcement, ToolsThatCannotStartAreLoggedAndReportedAsFailedServices)
{
    runner.setHandler([](const QString &, const QStringList &) { return FakeProcessRunner::notStarted("gone"); });
    DNSEnforcer dns = enforcer({"10.0.0.53"});
    const std::optional<DNSError> failure = dns.applySettings();
    ASSERT_TRUE(failure);
    // The text of the failed listing is read as a service called `Error: gone`. Setting servers on
    // it fails in turn, which gives the name, then `Command failed:` and the same text again.
    EXPECT_EQ(failure->texts, QStringList{"Error: gone: Command failed: Error: gone"});
    EXPECT_TRUE(log.contains("Command failed: /usr/sbin/networksetup -listallnetworkservices: gone"));
    EXPECT_TRUE(log.contains("Command failed: /usr/bin/dscacheutil -flushcache: gone"));
}

TEST_F(DNSEnforcement, VerificationNeedsEveryServerOnEveryEnabledService)
{
    DNSEnforcer dns = enforcer({"10.0.0.53", "fd00::53"});
    network.servers["USB 10/100/1000 LAN"] = {"fd00::53", "10.0.0.53"};
    network.servers["Wi-Fi"] = {"10.0.0.53", "8.8.8.8", "fd00::53"};
    network.servers["Thunderbolt Bridge"] = {"10.0.0.53"};
    DNSVerification result = dns.verifySettings();
    EXPECT_FALSE(result.isValid);
    EXPECT_EQ(result.issues, QStringList{R"(Thunderbolt Bridge: Expected ["10.0.0.53", "fd00::53"], found ["10.0.0.53"])"});
    EXPECT_FALSE(network.calls.contains("networksetup -getdnsservers Bluetooth PAN"));

    // With no entry, the fake answers with the sentence for no servers, which has to show up as an
    // empty list in the issue.
    network.servers.remove("Thunderbolt Bridge");
    result = dns.verifySettings();
    EXPECT_EQ(result.issues, QStringList{R"(Thunderbolt Bridge: Expected ["10.0.0.53", "fd00::53"], found [])"});

    network.servers["Thunderbolt Bridge"] = {"fd00::53", "10.0.0.53"};
    result = dns.verifySettings();
    EXPECT_TRUE(result.isValid);
    EXPECT_TRUE(result.issues.isEmpty());

    // No configured servers counts as invalid, unlike a machine without services, which passes.
    DNSEnforcer none = enforcer({});
    result = none.verifySettings();
    EXPECT_FALSE(result.isValid);
    EXPECT_EQ(result.issues, QStringList{"No DNS servers configured"});
}

TEST(DNSError, DescriptionsAndLogForms)
{
    // The two forms differ most for lists: `description` joins them with semicolons, `writtenOut`
    // quotes the entries inside brackets. Kinds without data use the bare name in the second form.
    const struct {
        DNSError error;
        const char *description;
        const char *writtenOut;
    } cases[] = {
        {{DNSError::Kind::commandFailed, "boom", {}}, "Command failed: boom", "commandFailed(\"boom\")"},
        {{DNSError::Kind::profileInstallFailed, "disk", {}}, "Profile installation failed: disk", "profileInstallFailed(\"disk\")"},
        {{DNSError::Kind::partialFailure, {}, {"a", "b"}}, "Some interfaces failed: a; b", "partialFailure([\"a\", \"b\"])"},
        {{DNSError::Kind::noServersConfigured, {}, {}}, "No DNS servers configured", "noServersConfigured"},
        {{DNSError::Kind::noNetworkServices, {}, {}}, "No network services found", "noNetworkServices"},
        {{DNSError::Kind::invalidDoHEndpoint, {}, {}}, "Invalid DoH endpoint URL", "invalidDoHEndpoint"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.writtenOut(), c.writtenOut);
    }
}

TEST(SystemToolOutput, OutputThatIsNotUTF8ReadsAsEmpty)
{
    // Two bad bytes discard the whole output, including the valid first line, so half-read text
    // cannot pass for a service list. The second case shows that a proper multi-byte character
    // survives.
    EXPECT_EQ(SystemTool::decodeOutput("Wi-Fi\n\xff\xfe\n"), QString());
    EXPECT_EQ(SystemTool::decodeOutput("Wi-Fi \xe2\x80\x93 5 GHz\n"), QString::fromUtf8("Wi-Fi \xe2\x80\x93 5 GHz\n"));
}
