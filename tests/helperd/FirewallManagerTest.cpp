// The packet-filter anchor: its text, the main rules file edits, loading and the rule status.
#include "EnforcementTestSupport.h"
#include "helperd/FirewallManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace {

// A fixed time makes the "Generated:" line of the anchor text predictable: 2025-01-31T09:05:00Z.
const QDateTime generated(QDate(2025, 1, 31), QTime(9, 5), Qt::UTC);

QStringList anchorLines(const QStringList &allowed)
{
    return FirewallManager::generateAnchorContent(allowed, generated).text.split('\n');
}

QStringList rulesFor(const QStringList &lines, const QString &kind, const QString &address)
{
    return lines.filter(QRegularExpression("^" + kind + " .* to " + QRegularExpression::escape(address) + " port "));
}

// A file that is missing or cannot be opened reads as empty text, so tests that care about the
// difference check QFile::exists as well.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The ASSERT leaves only this helper when it fails; the calling test is marked as failed but
// carries on.
void writeText(const QString &path, const QString &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

// A file replaced by a new one under the same name gets another inode, which shows a rewrite even
// when the text came out the same. An overwrite in place would keep the number.
ino_t inodeOf(const QString &path)
{
    // Zeroed first, so a failed stat gives inode 0 rather than a random number.
    struct stat info{};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_ino;
}

// The line that loads the anchor contains this text too, so finding it in pf.conf does not prove
// that it stands there as a line of its own.
const QString anchorLine = QStringLiteral("anchor \"com.velquist\"");

} // namespace

// The IPv4 entries come first, at indexes 0 to 58, and the IPv6 ones follow: 59 + 49 = 108. Only
// IPv6 addresses hold a colon, which is how they are counted, and the set keeps its full size only
// if no address appears twice. A change to the table has to change these numbers together with the
// 321 and 324 block rules expected further down.
TEST(FirewallAnchor, TheBypassTableHoldsItsAddressesInOrder)
{
    const QStringList &table = FirewallManager::bypassResolvers();
    ASSERT_EQ(table.size(), 108);
    EXPECT_EQ(table.first(), "8.8.8.8");
    EXPECT_EQ(table[58], "74.82.42.42");
    EXPECT_EQ(table[59], "2001:4860:4860::8888");
    EXPECT_EQ(table.last(), "2001:470:20::2");
    EXPECT_EQ(table.filter(":").size(), 49);
    EXPECT_EQ(QSet<QString>(table.begin(), table.end()).size(), 108);
}

TEST(FirewallAnchor, AnAssignedResolverIsPassedFirstAndNotBlocked)
{
    const QStringList lines = anchorLines({"1.1.1.1"});
    EXPECT_EQ(lines.mid(0, 6), (QStringList{
                                   "# Velquist DNS Protection Rules",
                                   "# Generated: 2025-01-31T09:05:00Z",
                                   "# Bypass-resolver list version: 1 (108 IPs)",
                                   "",
                                   "# Allow DNS + DoH/DoT to the assigned Velquist servers (first match wins)",
                                   "pass out quick proto { udp, tcp } from any to 1.1.1.1 port 53",
                               }));
    // DoH over HTTP/3 and DNS over QUIC (UDP) pass to the assigned resolver as their TCP forms do.
    EXPECT_EQ(lines.mid(6, 2), (QStringList{"pass out quick proto { udp, tcp } from any to 1.1.1.1 port 443",
                                             "pass out quick proto { udp, tcp } from any to 1.1.1.1 port 853"}));
    EXPECT_EQ(lines.filter(QRegularExpression("^pass ")).size(), 3);
    EXPECT_TRUE(rulesFor(lines, "block", "1.1.1.1").isEmpty());
    // Each blocked address gets three rules, for ports 53, 853 and 443: (108 - 1) * 3 = 321. The
    // lookahead skips the two closing rules, which block "to any".
    EXPECT_EQ(lines.filter(QRegularExpression("^block out quick proto .* to (?!any )")).size(), 321);
    EXPECT_EQ(rulesFor(lines, "block", "8.8.8.8"), (QStringList{
                                                        "block out quick proto { udp, tcp } from any to 8.8.8.8 port 53",
                                                        "block out quick proto { udp, tcp } from any to 8.8.8.8 port 853",
                                                        "block out quick proto { udp, tcp } from any to 8.8.8.8 port 443",
                                                    }));
}

// With nothing assigned the whole table is blocked, 108 * 3 = 324 rules, and no pass rule opens a
// way around the two closing host-wide blocks.
TEST(FirewallAnchor, WithoutAssignedResolversEverythingListedIsBlockedAndItFailsClosed)
{
    const QString text = FirewallManager::generateAnchorContent({}, generated).text;
    const QStringList lines = text.split('\n');
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_TRUE(lines.filter(QRegularExpression("^pass ")).isEmpty());
    EXPECT_EQ(lines.filter(QRegularExpression("^block out quick proto .* to (?!any )")).size(), 324);
    // The text has no newline at its end, so splitting yields no empty last entry and the final
    // seven lines are exactly the closing section.
    EXPECT_EQ(lines.mid(lines.size() - 7), (QStringList{
                                               "",
                                               "# Fail closed: block any other plain DNS (53) and DoT (853) host-wide.",
                                               "# This catches resolvers not on the list. DoH (443) to an arbitrary",
                                               "# unlisted IP cannot be caught here without a full-route VPN and is a",
                                               "# documented residual gap.",
                                               "block out quick proto { udp, tcp } from any to any port 53",
                                               "block out quick proto { udp, tcp } from any to any port 853",
                                           }));
    const qsizetype blockHeader = lines.indexOf("# Drop plain DNS (53), DoT (853) and DoH (443) to known public resolvers");
    // indexOf gives -1 for a missing header, and the checks below read the lines on both sides of
    // it, so the test stops here unless there is a line before it.
    ASSERT_GT(blockHeader, 0);
    EXPECT_EQ(lines[blockHeader - 1], "");
    EXPECT_EQ(lines[blockHeader + 1], "# Source of truth: backend/internal/bypassresolvers/resolvers.json");
}

// Entries are written into rule text, so anything but a plain numeric address could widen a rule
// or add one. Of the eight entries here two survive, one IPv4 and one IPv6. The rest are a
// keyword, an address followed by a newline and a rule, a scoped address, an empty string, an
// address with trailing words, and one with a NUL inside, which needs the explicit length of 12 to
// get past the NUL.
TEST(FirewallAnchor, EntriesThatAreNotNumericAddressesAreLeftOut)
{
    const AnchorContent anchor = FirewallManager::generateAnchorContent(
        {"any", "9.9.9.9", "10.0.0.1\npass out quick all", "2606:4700:4700::1111", "fe80::1%en0", "", "9.9.9.9 port 1",
         QString::fromLatin1("10.0.0.2\0any", 12)},
        generated);
    EXPECT_EQ(anchor.omittedEntries, 6);
    const QStringList lines = anchor.text.split('\n');
    // Two accepted addresses with three ports each make 6 pass rules.
    EXPECT_EQ(lines.filter(QRegularExpression("^pass ")).size(), 6);
    EXPECT_EQ(rulesFor(lines, "pass", "9.9.9.9").size(), 3);
    EXPECT_EQ(rulesFor(lines, "pass", "2606:4700:4700::1111").size(), 3);
    EXPECT_TRUE(rulesFor(lines, "block", "9.9.9.9").isEmpty());
    EXPECT_FALSE(anchor.text.contains("pass out quick all"));
    // The closing rules name "any" only with ports 53 and 853, so this text could come only from
    // the entry "any" having been let through.
    EXPECT_FALSE(anchor.text.contains("to any port 443"));
    EXPECT_FALSE(anchor.text.contains("fe80::1"));
    EXPECT_FALSE(anchor.text.contains("10.0.0.2"));
}

// The later members are built from `dir` and `paths`, so their order of declaration matters.
// Nothing creates pf.conf here: each test starts without one and writes what it needs.
class PfConf : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FirewallPaths paths{dir.filePath("com.velquist"), dir.filePath("pf.conf"), "com.velquist"};
    QString backup = paths.pfConfFile + ".velquist.backup";
    QString loadLine = "load anchor \"com.velquist\" from \"" + paths.pfAnchorFile + "\"";
    LogCapture log;
};

// Three runs on one file: the first adds the lines, the second finds them and leaves the file
// alone, the third puts them back after an edit. The backup is made once and not refreshed, so it
// keeps the text from before the first change.
TEST_F(PfConf, LinesAreAppendedOnceAndTheFirstFileIsKeptAsBackup)
{
    const QString original = "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n";
    writeText(paths.pfConfFile, original);
    ASSERT_EQ(FirewallManager::ensureAnchorInPfConf(paths), std::nullopt);
    EXPECT_EQ(readText(paths.pfConfFile), original + "\n" + anchorLine + "\n" + loadLine + "\n");
    EXPECT_EQ(readText(backup), original);
    EXPECT_TRUE(log.contains("Updated " + paths.pfConfFile + " with Velquist anchor"));

    // Taken after the first update, so that only a write by the second call can change it.
    const ino_t written = inodeOf(paths.pfConfFile);
    log.clear();
    ASSERT_EQ(FirewallManager::ensureAnchorInPfConf(paths), std::nullopt);
    EXPECT_EQ(inodeOf(paths.pfConfFile), written) << "an unchanged pf.conf is not written again";
    EXPECT_TRUE(log.messages().isEmpty());

    // Somebody removes the lines: they come back, and the backup stays the first file.
    writeText(paths.pfConfFile, "# edited by hand\n");
    ASSERT_EQ(FirewallManager::ensureAnchorInPfConf(paths), std::nullopt);
    EXPECT_EQ(readText(paths.pfConfFile), "# edited by hand\n\n" + anchorLine + "\n" + loadLine + "\n");
    EXPECT_EQ(readText(backup), original);
}

// A missing file counts as an empty one. The separating newline that goes in front of the anchor
// line is still written, which is why the result starts with an empty line.
TEST_F(PfConf, AMissingFileGetsOnlyTheTwoLinesAndNoBackup)
{
    ASSERT_EQ(FirewallManager::ensureAnchorInPfConf(paths), std::nullopt);
    EXPECT_EQ(readText(paths.pfConfFile), "\n" + anchorLine + "\n" + loadLine + "\n");
    EXPECT_FALSE(QFile::exists(backup));
}

TEST_F(PfConf, PresentLinesAreRecognisedAsPlainSubstrings)
{
    // The load line holds the anchor line: a file with only the load line is complete.
    writeText(paths.pfConfFile, loadLine + "\n");
    // Both searches succeed within the single load line, so nothing is written, and as a backup
    // comes only with a write, none appears.
    ASSERT_EQ(FirewallManager::ensureAnchorInPfConf(paths), std::nullopt);
    EXPECT_EQ(readText(paths.pfConfFile), loadLine + "\n");
    EXPECT_FALSE(QFile::exists(backup));

    // Only the anchor line: the load line is added, nothing else.
    writeText(paths.pfConfFile, anchorLine + "\n");
    // The separating newline belongs to the anchor line; the load line follows directly when it is
    // the only one added.
    ASSERT_EQ(FirewallManager::ensureAnchorInPfConf(paths), std::nullopt);
    EXPECT_EQ(readText(paths.pfConfFile), anchorLine + "\n" + loadLine + "\n");
}

// A folder under that name makes the read fail even for root, whom permission bits would not stop.
// The failure must be told apart from a missing file, which is simply created.
TEST_F(PfConf, AnUnreadableFileIsAFailure)
{
    ASSERT_TRUE(QDir().mkdir(paths.pfConfFile)); // a folder where the file should be
    EXPECT_TRUE(FirewallManager::ensureAnchorInPfConf(paths).has_value());
}

// The byte e8 followed by "g" is not valid UTF-8. Decoding it loosely and writing the text back
// would replace the byte for good, so the call has to give up before it touches the file or makes
// a backup. The comparison is on raw bytes because readText would decode them loosely itself.
TEST_F(PfConf, AFileThatIsNotUTF8IsAFailureAndStaysAsItWas)
{
    const QByteArray latin1 = "# r\xe8gles locales\npass out all\n";
    QFile file(paths.pfConfFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(latin1);
    file.close();
    EXPECT_TRUE(FirewallManager::ensureAnchorInPfConf(paths).has_value());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), latin1);
    EXPECT_FALSE(QFile::exists(backup));
}

// Puts a FirewallManager on top of the simulated pfctl and a manual clock. `config` and `paths`
// are empty until manager() fills them, so a test calls it before using either.
class Firewall : public ::testing::Test {
protected:
    void SetUp() override { runner.setHandler(pf.handler()); }

    // The fixture keeps the configuration, so the store lives as long as the test. A second call
    // would replace it and destroy the store that the earlier manager was given.
    FirewallManager manager(const QStringList &allowed)
    {
        config = std::make_unique<TestConfiguration>(HelperDNSSettings{{}, allowed, std::nullopt, true, true});
        paths = {config->path("com.velquist"), config->path("pf.conf"), "com.velquist"};
        return FirewallManager(*config->store, runner, paths, clock, guard);
    }

    // Lists the arguments alone, joined by spaces, in the order of the runs; the program path is
    // left out.
    QStringList pfctlCalls() const
    {
        QStringList calls;
        for (const auto &call : runner.calls())
            calls << call.arguments.join(' ');
        return calls;
    }

    // The runner's handler points at `pf` and the guard is built from `clock`, so each is declared
    // after what it relies on.
    FakePacketFilter pf;
    FakeProcessRunner runner;
    ManualClock clock;
    EnforcementGuard guard{clock};
    std::unique_ptr<TestConfiguration> config;
    FirewallPaths paths;
    LogCapture log;
};

TEST_F(Firewall, ApplyingWritesLoadsAndEnables)
{
    FirewallManager firewall = manager({"10.0.0.53", "any"});
    log.clear();
    EXPECT_EQ(firewall.applyRules(), std::nullopt);
    EXPECT_EQ(pfctlCalls(), (QStringList{"-a com.velquist -f " + paths.pfAnchorFile, "-e", "-f " + paths.pfConfFile}));
    EXPECT_EQ(readText(paths.pfAnchorFile), FirewallManager::generateAnchorContent({"10.0.0.53"}, clock.now()).text);
    EXPECT_TRUE(readText(paths.pfConfFile).contains(anchorLine));
    EXPECT_EQ(log.messages(), (QStringList{
                                  "Applying firewall rules...",
                                  "Left 1 allowed DNS server entries out of the firewall rules: not numeric IP addresses",
                                  "Wrote PF anchor to " + paths.pfAnchorFile,
                                  "Updated " + paths.pfConfFile + " with Velquist anchor",
                                  "Firewall rules applied successfully",
                              }));
    // Asked only now, because the status runs pfctl too and would add to the calls compared above.
    EXPECT_EQ(firewall.getRuleStatus().issues, QStringList());
    EXPECT_TRUE(firewall.getRuleStatus().isActive);
}

// The error text is pfctl's whole output, its usual warnings included. The single recorded call is
// the anchor load: neither "-e" nor the load of the main file follows.
TEST_F(Firewall, ALoadErrorStopsBeforePacketFilterIsEnabled)
{
    FirewallManager firewall = manager({"10.0.0.53"});
    pf.loadReply = "/etc/pf.anchors/com.velquist:3: syntax error\n";
    const std::optional<FirewallError> failure = firewall.applyRules();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, FirewallError::Kind::loadError);
    EXPECT_EQ(failure->text, QString::fromUtf8(FakePacketFilter::warnings + pf.loadReply));
    EXPECT_EQ(pfctlCalls().size(), 1);
    EXPECT_FALSE(pf.enabled);
}

TEST_F(Firewall, AFileThatCannotBeWrittenIsAWriteError)
{
    FirewallManager firewall = manager({"10.0.0.53"});
    // The folder "missing" does not exist, so the anchor file cannot be created and the call
    // returns before it runs pfctl.
    const FirewallPaths elsewhere{config->path("missing/com.velquist"), paths.pfConfFile, paths.anchorName};
    FirewallManager unwritable(*config->store, runner, elsewhere, clock, guard);
    const std::optional<FirewallError> failure = unwritable.applyRules();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, FirewallError::Kind::writeError);
    EXPECT_TRUE(failure->description().startsWith("Failed to write firewall config: "));
    EXPECT_TRUE(runner.calls().empty());
}

// A listing without rules still has text in it, so "not empty" would be the wrong test for loaded
// rules. Removing the rules leaves packet filtering itself on, which is why there are two issues
// at first and a third only once it is turned off.
TEST_F(Firewall, RuleStatusJudgesTheListingByItsRulesNotByItsWarnings)
{
    FirewallManager firewall = manager({"10.0.0.53"});
    ASSERT_EQ(firewall.applyRules(), std::nullopt);

    firewall.removeRules();
    // The first three calls belong to applyRules, so the flush is the fourth.
    EXPECT_EQ(pfctlCalls().mid(3), (QStringList{"-a com.velquist -F all"}));
    EXPECT_FALSE(QFile::exists(paths.pfAnchorFile));
    // The flushed anchor's listing still holds pfctl's two warning lines.
    FirewallRuleStatus status = firewall.getRuleStatus();
    EXPECT_FALSE(status.isActive);
    EXPECT_EQ(status.issues, (QStringList{"Velquist anchor has no rules loaded", "Anchor file missing"}));

    pf.enabled = false;
    status = firewall.getRuleStatus();
    EXPECT_EQ(status.issues.first(), "PF firewall is not enabled");
    EXPECT_EQ(status.issues.size(), 3);
}

// No rules were applied in this test, so the anchor file is missing as well, and with "not
// enabled" and "no rules loaded" that makes three issues. Applying then fails at its first pfctl
// run, and the reason the program did not start becomes the text of a loadError.
TEST_F(Firewall, APfctlThatCannotStartReadsAsDisabledAndEmpty)
{
    FirewallManager firewall = manager({"10.0.0.53"});
    runner.setHandler([](const QString &, const QStringList &) { return FakeProcessRunner::notStarted("No such file"); });
    const FirewallRuleStatus status = firewall.getRuleStatus();
    EXPECT_FALSE(status.isActive);
    EXPECT_EQ(status.issues.size(), 3);
    EXPECT_EQ(log.startingWith("Command failed: /sbin/pfctl -s info: No such file").size(), 1);

    const std::optional<FirewallError> failure = firewall.applyRules();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->writtenOut(), "loadError(\"Error: No such file\")");
}

// description() puts a sentence for the kind in front of the text, while writtenOut() gives the
// kind's name with the text in quotes.
TEST(FirewallError, DescriptionsAndLogForms)
{
    const FirewallError write{FirewallError::Kind::writeError, "disk full"};
    EXPECT_EQ(write.description(), "Failed to write firewall config: disk full");
    EXPECT_EQ(write.writtenOut(), "writeError(\"disk full\")");
    const FirewallError load{FirewallError::Kind::loadError, "syntax error"};
    EXPECT_EQ(load.description(), "Failed to load firewall rules: syntax error");
    EXPECT_EQ(load.writtenOut(), "loadError(\"syntax error\")");
}

// Holds the first application in the middle of its pfctl runs, changes the settings and starts a
// second one. If the two could overlap, the first might finish last and leave rules made from the
// old settings.
TEST_F(Firewall, OverlappingApplicationsRunOneAfterTheOtherSoTheLastHoldsTheLatestSettings)
{
    FirewallManager firewall = manager({"10.0.0.1"});
    QSemaphore inside, release;
    std::atomic<bool> holdFirst{true};
    runner.setHandler([&](const QString &program, const QStringList &arguments) {
        // Only the first "-e" is held: `&&` leaves the flag alone for other commands, and exchange
        // clears it for the second application. The wait comes before pf.run, so the filter's own
        // lock is not held meanwhile.
        if (arguments == QStringList{"-e"} && holdFirst.exchange(false)) {
            inside.release();
            release.acquire();
        }
        return pf.run(program, arguments);
    });

    std::thread first([&] { firewall.applyRules(); });
    inside.acquire(); // the first application read its settings and is loading them
    config->store->change([](HelperSettings &settings) { settings.dnsSettings.dnsServerIPs = {"10.0.0.2"}; });
    std::thread second([&] { firewall.applyRules(); });
    // Gives the second application time to reach pfctl if nothing held it back. The two calls seen
    // so far are the first one's anchor load and its held "-e"; a third would mean that they
    // overlap.
    QThread::msleep(50);
    EXPECT_EQ(runner.calls().size(), 2u) << "the second application waits for the first";
    release.release();
    first.join();
    second.join();

    ASSERT_EQ(pfctlCalls().size(), 6);
    // The same three commands twice in a row; mixed runs would break this order.
    EXPECT_EQ(pfctlCalls().mid(3), pfctlCalls().mid(0, 3));
    const QString anchor = readText(paths.pfAnchorFile);
    EXPECT_TRUE(anchor.contains("pass out quick proto { udp, tcp } from any to 10.0.0.2 port 443"));
    EXPECT_FALSE(anchor.contains("pass out quick proto { udp, tcp } from any to 10.0.0.1 port 443"));
}
