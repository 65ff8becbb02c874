// The real daemon enforcing in the simulation: the simulated tools hold the network services'
// DNS servers and the packet filter, and the tests tamper with them as a person at the Mac would.
#include "DaemonProcess.h"
#include "EnforcementPrinters.h"
#include "HelperSocketClient.h"
#include "ProcessSignals.h"
#include "platform/ProcessRunner.h"
#include "velquist/BuildSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

using namespace HelperSocketClient;

namespace {

// The query's "&" and "=" must come through the request and the stored configuration unchanged;
// the stop test compares the settings read back from the file.
const QString ownEndpoint = "https://family." + QString::fromUtf8(BuildSettings::velquistDNSDomain) + "/dns-query/tok?a=1&b=2";
// One IPv4 and one IPv6 address. The order matters, because the tests compare the whole list with
// what networksetup prints.
const QStringList servers{"10.0.0.53", "fd00::53"};
// The file name is also the anchor name given to pfctl with -a.
const QString anchorFile = QStringLiteral("/etc/pf.anchors/com.velquist");
// A tamper must be seen and put right within two of the ten-second checks.
constexpr int tamperTimeoutMs = 20000;

// A pointer to the static function, so default arguments are not available through it. Inside
// NetworkSetupGate the member of the same name hides it.
const auto tool = &DaemonProcess::toolOutput;

QStringList dnsServersOf(const QString &service)
{
    // A service without servers does not give an empty list: networksetup prints a sentence then,
    // which becomes the only element.
    return tool("/usr/sbin/networksetup", {"-getdnsservers", service}).split('\n', Qt::SkipEmptyParts);
}

bool pfEnabled()
{
    return tool("/sbin/pfctl", {"-s", "info"}).contains("Status: Enabled");
}

QString anchorRules()
{
    // The output starts with pfctl's two ALTQ notices even when the anchor is empty, so callers
    // search it or compare its end, and never test it for emptiness.
    return tool("/sbin/pfctl", {"-a", "com.velquist", "-s", "rules"});
}

// The loaded rules that name `address`, in pf's listing form.
QStringList loadedRulesTo(const QString &address)
{
    return anchorRules().split('\n').filter(QRegularExpression(" to " + QRegularExpression::escape(address) + " port "));
}

void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // ASSERT_TRUE needs a void function and returns from this one only: the caller goes on after a
    // failure, with the test marked as failed. The text is flushed when `file` goes out of scope,
    // so a tool run afterwards sees all of it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text);
}

// Empties what the simulated tools and an earlier daemon left in this namespace.
void resetSimulation()
{
    // Must run while no daemon is up, since it takes away the daemon's log, socket and stored
    // configuration.
    DaemonProcess::resetState();
    // The simulated tools keep their services, profiles and packet filter state here. The file
    // that opens a NetworkSetupGate is here too; left behind, it would let the next gate through
    // at once.
    QDir("/run/velquist-sim").removeRecursively();
    QDir().mkpath("/run/velquist-sim");
    QDir anchors(QStringLiteral("/etc/pf.anchors"));
    for (const QString &name : anchors.entryList(QDir::Files))
        anchors.remove(name);
    // Removed so that finding it later proves that this test's daemon made the backup.
    QFile::remove(QStringLiteral("/etc/pf.conf.velquist.backup"));
    // The starting point has no Velquist anchor, and its resolver is none of the servers the tests
    // assign.
    writeText(QStringLiteral("/etc/pf.conf"), "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n");
    writeText(QStringLiteral("/etc/resolv.conf"), "nameserver 192.168.1.1\n");
}

qsizetype countOf(const QString &message)
{
    // Counts lines whose whole message equals `message`, over everything logged since the log file
    // was last removed.
    return DaemonProcess::logMessages().count(message);
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs = tamperTimeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// Gives each test a fresh simulation and a running daemon. The daemon is a member, so it is killed
// with the fixture even when an assertion ends the test early.
class Enforcement : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp() before resetSimulation() can delete anything, and gtest
        // then leaves out the test body.
        if (!DaemonProcess::insideSimulation())
            GTEST_SKIP() << "runs only as root inside sim/run-in-sim";
        // The reset comes first: start() would otherwise find the previous daemon's closing line
        // in the log, and the new daemon would pick up its stored protection state.
        resetSimulation();
        startDaemon();
    }

    void startDaemon() { ASSERT_TRUE(daemon.start()) << DaemonProcess::logText().toStdString(); }

    // Read from the file on each call, so it is the running daemon's token even after a restart.
    static QString token() { return DaemonProcess::adminToken(); }

    void enableProtection()
    {
        // The settings go first, as they are what enabling applies. This request carries the
        // administrator token; the enable command below is sent without one.
        ASSERT_TRUE(send(updateSettings({servers, servers, ownEndpoint, true, true}, token()))->success);
        ASSERT_TRUE(send(command("enableProtection"))->success);
        // The reply is not taken as the end of the work; this line is. It is searched for in the
        // whole log, so a second enabling in the same log would not be waited for.
        ASSERT_TRUE(DaemonProcess::waitForLog("Protection enabled (with firewall watchdog)", 30000)) << DaemonProcess::logText().toStdString();
    }

    HelperStatus status()
    {
        const std::optional<HelperStatus> read = HelperSocketClient::status();
        // EXPECT is used because ASSERT cannot return from a function with a result. A failed read
        // marks the test as failed and hands back a default status, so the caller's checks can go
        // on.
        EXPECT_TRUE(read);
        return read.value_or(HelperStatus{});
    }

    DaemonProcess daemon;
};

// Runs the tools with no daemon started, so nothing but the test changes their state.
class SimulatedTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonProcess::insideSimulation())
            GTEST_SKIP() << "runs only as root inside sim/run-in-sim";
        resetSimulation();
    }
};

// Empty subclasses share the set-up but give each group its own suite name, by which it can be
// selected.
class EnforcementStatus : public Enforcement {};
class FirewallTamper : public Enforcement {};
class AnchorTamper : public Enforcement {};
class DNSTamper : public Enforcement {};
class EnforcementRestart : public Enforcement {};
class EnforcementStop : public Enforcement {};

// Puts a gate in front of networksetup: setting the DNS servers of `service` waits until open()
// (or the gate's end), so a test can hold an application half way through.
class NetworkSetupGate {
public:
    // The real tool is moved aside and a shell script takes its path, so callers run the script
    // without knowing. The gate starts closed as long as the file `opened` does not exist.
    explicit NetworkSetupGate(const QString &service)
    {
        QDir().mkpath(QFileInfo(real).path());
        EXPECT_TRUE(QFile::rename(tool, real));
        writeText(tool, "#!/bin/sh\n"
                        "if [ \"$1\" = -setdnsservers ] && [ \"$2\" = '" + service.toUtf8() + "' ]; then\n"
                        "  while [ ! -e " + QFile::encodeName(opened) + " ]; do sleep 0.05; done\n"
                        "fi\n"
                        "exec " + QFile::encodeName(real) + " \"$@\"\n");
        // writeText() creates a plain file; without the execute bits the script could not be
        // started.
        EXPECT_TRUE(QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                    | QFileDevice::ReadOther | QFileDevice::ExeOther));
    }
    ~NetworkSetupGate()
    {
        // Opened first, so that a script still looping can end. The script must then be removed
        // before the rename, because QFile::rename() does not overwrite an existing file.
        open();
        QFile::remove(tool);
        QFile::rename(real, tool);
    }
    void open() { writeText(opened, ""); }

private:
    // These are initialised before the constructor's body runs, which already needs all three.
    const QString tool = QStringLiteral("/usr/sbin/networksetup");
    const QString real = QStringLiteral("/usr/sbin/velquist-sim-real/networksetup");
    const QString opened = QStringLiteral("/run/velquist-sim/gate-open");
};

} // namespace

TEST_F(SimulatedTools, NetworkServicesAndResolversFollowTheStateFile)
{
    // The format is a name, then a tab and the servers if there are any. A leading asterisk marks
    // a disabled service, and the listing keeps it.
    writeText("/run/velquist-sim/network-services", "Wi-Fi\t192.168.1.1\n*Bluetooth PAN\nEthernet\n");
    EXPECT_EQ(tool("/usr/sbin/networksetup", {"-listallnetworkservices"}),
              "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\nEthernet\n");
    EXPECT_EQ(dnsServersOf("Ethernet"), QStringList{"There aren't any DNS Servers set on Ethernet."});
    // An unknown service is refused with a message on the output, not with silence.
    EXPECT_EQ(tool("/usr/sbin/networksetup", {"-setdnsservers", "Nope", "1.1.1.1"}),
              "Nope is not a recognized network service.\n** Error: The parameters were not valid.\n");

    // The resolvers come from the services, or from resolv.conf when none has servers.
    EXPECT_TRUE(tool("/usr/sbin/scutil", {"--dns"}).contains("  nameserver[0] : 192.168.1.1\n"));
    // "Empty" is networksetup's word for clearing the servers. Wi-Fi was the only service with
    // any, so scutil must now fall back to resolv.conf.
    tool("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "Empty"});
    writeText("/etc/resolv.conf", "nameserver 172.16.0.1\n");
    const QString fromFile = tool("/usr/sbin/scutil", {"--dns"});
    EXPECT_TRUE(fromFile.startsWith("DNS configuration\n\nresolver #1\n  nameserver[0] : 172.16.0.1\n")) << fromFile.toStdString();
}

TEST_F(SimulatedTools, PfctlRefusesAnAnchorFileWithALineThatIsNotARule)
{
    writeText(anchorFile, "pass out quick proto tcp from any to 9.9.9.9 port 443\npass out quick all\n");
    const QString refused = tool("/sbin/pfctl", {"-a", "com.velquist", "-f", anchorFile});
    EXPECT_TRUE(refused.contains(anchorFile + ":2: syntax error")) << refused.toStdString();
    EXPECT_EQ(anchorRules(), "No ALTQ support in kernel\nALTQ related functions disabled\n");

    writeText(anchorFile, "# fine\nblock out quick proto { udp, tcp } from any to 8.8.8.8 port 53\n");
    EXPECT_EQ(tool("/sbin/pfctl", {"-a", "com.velquist", "-f", anchorFile}), "No ALTQ support in kernel\nALTQ related functions disabled\n");
    // One line with { udp, tcp } becomes two rules, udp first, and pf's listing writes "block" as
    // "block drop" and "port 53" as "port = 53". The comment line leaves no rule.
    EXPECT_TRUE(anchorRules().endsWith("block drop out quick proto udp from any to 8.8.8.8 port = 53\n"
                                       "block drop out quick proto tcp from any to 8.8.8.8 port = 53\n"));
    // Loading an anchor does not switch the packet filter on; that takes -e, and a second -e only
    // reports that it is on already.
    EXPECT_FALSE(pfEnabled());
    EXPECT_TRUE(tool("/sbin/pfctl", {"-e"}).endsWith("pf enabled\n"));
    EXPECT_TRUE(tool("/sbin/pfctl", {"-e"}).endsWith("pfctl: pf already enabled\n"));
    EXPECT_TRUE(pfEnabled());
}

TEST_F(SimulatedTools, AnOrdinaryUserCanNeitherHoldTheToolsNorReadWhatOnlyRootReads)
{
    // Root's state: the packet filter on with an anchor, a profile whose URL carries a token, DNS servers.
    writeText(anchorFile, "block out quick proto { udp, tcp } from any to 8.8.8.8 port 53\n");
    tool("/sbin/pfctl", {"-a", "com.velquist", "-f", anchorFile});
    tool("/sbin/pfctl", {"-e"});
    const QString profile = QStringLiteral("/Library/Velquist/dns-profile.mobileconfig");
    writeText(profile, "<plist version=\"1.0\"><dict><key>ServerURL</key><string>https://family.dns.example/dns-query/secret-token</string>"
                       "<key>PayloadIdentifier</key><string>com.velquist.dns-profile</string></dict></plist>");
    // An install that works prints nothing, so any output here is an error text.
    ASSERT_EQ(tool("/usr/bin/profiles", {"install", "-path", profile}), "");
    tool("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "10.0.0.53"});

    // The child's account (uid 65534), as the child would go at them.
    const auto asChild = [](const QStringList &command) {
        // setpriv drops the user, the group and the supplementary groups before it runs the
        // command. With root's groups kept, files open to those groups would still be readable and
        // the test would prove less.
        return ProcessRunner::system().run("/usr/bin/setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--"} + command);
    };
    // The lock file must not even open. A non-zero status alone could also mean that someone else
    // holds the lock, so the output is checked for the reason as well.
    const ProcessResult lock = asChild({"/usr/bin/flock", "--nonblock", "/run/velquist-sim/.lock", "/bin/true"});
    EXPECT_NE(lock.exitStatus, 0);
    EXPECT_TRUE(lock.output.contains("Permission denied")) << lock.output.toStdString();
    // The installed copy is named after the PayloadIdentifier, not after the file it came from:
    // dns-profile.mobileconfig becomes com.velquist.dns-profile.mobileconfig.
    const QString installed = QStringLiteral("/run/velquist-sim/profiles/com.velquist.dns-profile.mobileconfig");
    ASSERT_TRUE(QFile::exists(installed));
    for (const QString &secret : {installed, QStringLiteral("/run/velquist-sim/pf/enabled"), QStringLiteral("/run/velquist-sim/pf/anchors/anchor-com.velquist")}) {
        // Checked as root first, since cat would also fail on a file that does not exist.
        ASSERT_TRUE(QFile::exists(secret)) << secret.toStdString();
        const ProcessResult read = asChild({"/bin/cat", secret});
        EXPECT_NE(read.exitStatus, 0) << secret.toStdString();
        // A failing status does not rule out partial output, so the secret contents are looked for
        // too.
        EXPECT_FALSE(read.output.contains("secret-token") || read.output.contains("8.8.8.8")) << read.output.toStdString();
    }
    EXPECT_NE(asChild({"/bin/ls", "/run/velquist-sim/profiles", "/run/velquist-sim/pf"}).exitStatus, 0);
    // The packet filter is root's to read and change, as its device is.
    for (const QStringList &arguments : {QStringList{"-s", "info"}, QStringList{"-d"}, QStringList{"-a", "com.velquist", "-F", "all"}}) {
        // Reading the state, switching the filter off and flushing the anchor must all be refused
        // alike.
        const ProcessResult pfctl = asChild(QStringList{"/sbin/pfctl"} + arguments);
        EXPECT_EQ(pfctl.exitStatus, 1);
        EXPECT_EQ(pfctl.output, "pfctl: /dev/pf: Permission denied\n");
    }
    EXPECT_NE(asChild({"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "8.8.8.8"}).exitStatus, 0);
    // What any user may read stays readable.
    EXPECT_TRUE(asChild({"/usr/sbin/scutil", "--dns"}).output.contains("nameserver[0] : 10.0.0.53"));

    // Root's tools work on, and nothing of the above changed anything.
    EXPECT_TRUE(pfEnabled());
    // The child's -d and "-F all" above would have shown here, as a disabled filter or a missing
    // rule.
    EXPECT_TRUE(anchorRules().contains("block drop out quick proto udp from any to 8.8.8.8 port = 53"));
    EXPECT_EQ(dnsServersOf("Wi-Fi"), QStringList{"10.0.0.53"});
    // A change by root must still go through after the child's attempts; success prints nothing.
    EXPECT_TRUE(tool("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "10.0.0.54"}).isEmpty());
    EXPECT_EQ(dnsServersOf("Wi-Fi"), QStringList{"10.0.0.54"});
}

TEST_F(SimulatedTools, LaunchctlLoadsAndUnloadsAnAgent)
{
    // The Label is what launchctl addresses the agent by: loaded into gui/501, it becomes
    // gui/501/com.velquist.childmac.
    writeText("/run/velquist-sim/agent.plist", "<plist version=\"1.0\"><dict><key>Label</key><string>com.velquist.childmac</string>"
                                               "<key>ProgramArguments</key><array><string>/bin/true</string></array></dict></plist>");
    const auto launchctl = [](const QStringList &arguments) { return ProcessRunner::system().run("/bin/launchctl", arguments); };
    // Asked before loading, so that the later status 0 shows the bootstrap took effect.
    const ProcessResult missing = launchctl({"print", "gui/501/com.velquist.childmac"});
    EXPECT_EQ(missing.exitStatus, 113);
    EXPECT_EQ(missing.output, "Could not find service \"com.velquist.childmac\" in domain for user gui: 501\n");
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", "/run/velquist-sim/agent.plist"}).exitStatus, 0);
    EXPECT_EQ(launchctl({"print", "gui/501/com.velquist.childmac"}).exitStatus, 0);
    // Loading an agent that is already loaded is an error with status 5, not a silent success.
    const ProcessResult again = launchctl({"bootstrap", "gui/501", "/run/velquist-sim/agent.plist"});
    EXPECT_EQ(again.exitStatus, 5);
    EXPECT_EQ(again.output, "Bootstrap failed: 5: Input/output error\n");
    EXPECT_EQ(launchctl({"bootout", "gui/501/com.velquist.childmac"}).exitStatus, 0);
    // The second bootout finds nothing to unload and gives the same 113 as the first print.
    EXPECT_EQ(launchctl({"bootout", "gui/501/com.velquist.childmac"}).exitStatus, 113);
}

TEST_F(EnforcementStatus, EnablingEnforcesAndDisablingLeavesOnlyTheDNSServers)
{
    enableProtection();
    HelperStatus enabled = status();
    EXPECT_TRUE(enabled.isProtectionEnabled);
    EXPECT_TRUE(enabled.isDNSEnforcementActive);
    EXPECT_TRUE(enabled.isFirewallActive);
    EXPECT_EQ(enabled.dnsIssues, QStringList());
    EXPECT_EQ(enabled.firewallIssues, QStringList());
    EXPECT_TRUE(enabled.currentDNSServers.contains("10.0.0.53") && enabled.currentDNSServers.contains("fd00::53"));

    // What the tools now hold.
    EXPECT_EQ(dnsServersOf("Wi-Fi"), servers);
    // Not every listed service gets the servers: this one stays without any while protection is
    // on.
    EXPECT_EQ(dnsServersOf("Bluetooth PAN"), QStringList{"There aren't any DNS Servers set on Bluetooth PAN."});
    EXPECT_TRUE(pfEnabled());
    // Each port an assigned resolver is passed on, and a listed one blocked on, is held for UDP (DNS
    // over QUIC, DoH over HTTP/3) as for TCP; pf took the anchor as written.
    EXPECT_EQ(loadedRulesTo("10.0.0.53"), (QStringList{
                                              "pass out quick proto udp from any to 10.0.0.53 port = 53 keep state",
                                              "pass out quick proto tcp from any to 10.0.0.53 port = 53 flags S/SA keep state",
                                              "pass out quick proto udp from any to 10.0.0.53 port = 443 keep state",
                                              "pass out quick proto tcp from any to 10.0.0.53 port = 443 flags S/SA keep state",
                                              "pass out quick proto udp from any to 10.0.0.53 port = 853 keep state",
                                              "pass out quick proto tcp from any to 10.0.0.53 port = 853 flags S/SA keep state",
                                          }));
    // The lists are compared in order, so a change in the order of the ports fails as well: 53,
    // 853, then 443, each for udp before tcp.
    EXPECT_EQ(loadedRulesTo("8.8.8.8"), (QStringList{
                                            "block drop out quick proto udp from any to 8.8.8.8 port = 53",
                                            "block drop out quick proto tcp from any to 8.8.8.8 port = 53",
                                            "block drop out quick proto udp from any to 8.8.8.8 port = 853",
                                            "block drop out quick proto tcp from any to 8.8.8.8 port = 853",
                                            "block drop out quick proto udp from any to 8.8.8.8 port = 443",
                                            "block drop out quick proto tcp from any to 8.8.8.8 port = 443",
                                        }));
    // Port 443 is missing on purpose: blocking it to any address would cut off all HTTPS. With
    // "quick" the first matching rule decides, so the pass rules for the assigned resolvers only
    // work when they stand before these. The three lists are filtered separately and do not check
    // that order between them.
    EXPECT_EQ(loadedRulesTo("any"), (QStringList{
                                        "block drop out quick proto udp from any to any port = 53",
                                        "block drop out quick proto tcp from any to any port = 53",
                                        "block drop out quick proto udp from any to any port = 853",
                                        "block drop out quick proto tcp from any to any port = 853",
                                    }));
    EXPECT_TRUE(QFile::exists("/etc/pf.conf.velquist.backup"));
    struct stat profile{};
    ASSERT_EQ(::stat("/Library/Velquist/dns-profile.mobileconfig", &profile), 0);
    // The mask drops the file type and keeps the permission bits; 0600 lets only the owner read
    // the profile.
    EXPECT_EQ(profile.st_mode & 07777, 0600u);
    EXPECT_TRUE(QFile::exists("/run/velquist-sim/profiles/com.velquist.dns-profile.mobileconfig"));

    // Unlike enabling, disabling is sent with the administrator token.
    ASSERT_TRUE(send(command("disableProtection", token()))->success);
    ASSERT_TRUE(DaemonProcess::waitForLog("Protection disabled"));
    const HelperStatus disabled = status();
    EXPECT_FALSE(disabled.isProtectionEnabled);
    // Disabling takes down the firewall part only. DNS enforcement still reports as active, and
    // the servers and the profile checked below stay in place.
    EXPECT_TRUE(disabled.isDNSEnforcementActive);
    EXPECT_FALSE(disabled.isFirewallActive);
    // The comparison is exact, so a disabled packet filter must not be listed as a third issue.
    EXPECT_EQ(disabled.firewallIssues, (QStringList{"Velquist anchor has no rules loaded", "Anchor file missing"}));
    EXPECT_EQ(dnsServersOf("Wi-Fi"), servers);
    EXPECT_TRUE(QFile::exists("/Library/Velquist/dns-profile.mobileconfig"));
}

TEST_F(FirewallTamper, PacketFilterTurnedOffIsTurnedOnAgain)
{
    enableProtection();
    tool("/sbin/pfctl", {"-d"});
    // The same text is logged twice, once with the watchdog's prefix and once as FIREWALL TAMPER,
    // so it is kept here without either.
    const QString message = "Firewall tamper detected (1x consecutive, 1 total): PF firewall is disabled";
    ASSERT_TRUE(DaemonProcess::waitForLog("FirewallWatchdog: PF re-enabled", tamperTimeoutMs)) << DaemonProcess::logText().toStdString();
    // One snapshot serves all the position checks, so the indexes can be compared with each other.
    const QStringList log = DaemonProcess::logMessages();
    const qsizetype detected = log.indexOf("FirewallWatchdog: " + message);
    ASSERT_GE(detected, 0);
    // value() gives an empty string when nothing follows, so a missing line fails the check
    // instead of reading past the list.
    EXPECT_EQ(log.value(detected + 1), "FIREWALL TAMPER: " + message);
    // indexOf() gives -1 for a missing line, so this fails both when the rules were not re-applied
    // and when that came before the detection.
    EXPECT_GT(log.indexOf("FirewallWatchdog: Firewall rules re-applied successfully"), detected);
    EXPECT_TRUE(pfEnabled());
    EXPECT_TRUE(DaemonProcess::waitForLog("FirewallWatchdog: Firewall restored successfully after 1 consecutive tamper events",
                                          tamperTimeoutMs));
    EXPECT_TRUE(status().isFirewallActive);
}

TEST_F(AnchorTamper, FlushedRulesAndADeletedFileAreOneEventAndComeBack)
{
    enableProtection();
    tool("/sbin/pfctl", {"-a", "com.velquist", "-F", "all"});
    ASSERT_TRUE(QFile::remove(anchorFile));
    // A check that finds both changes joins them with "; " in one message and counts one event: "1
    // total", not 2.
    const QString message = "Firewall tamper detected (1x consecutive, 1 total): Velquist anchor rules not loaded; "
                            "Velquist anchor file missing from /etc/pf.anchors/";
    ASSERT_TRUE(DaemonProcess::waitForLog("FIREWALL TAMPER: " + message, tamperTimeoutMs)) << DaemonProcess::logText().toStdString();
    EXPECT_TRUE(DaemonProcess::waitForLog("FirewallWatchdog: Firewall restored successfully after 1 consecutive tamper events",
                                          tamperTimeoutMs));
    // The filter itself was never switched off, so the repair must not claim to have enabled it.
    EXPECT_EQ(countOf("FirewallWatchdog: PF re-enabled"), 0);
    EXPECT_TRUE(QFile::exists(anchorFile));
    EXPECT_TRUE(anchorRules().contains("block drop out quick proto tcp from any to any port = 853"));
}

TEST_F(DNSTamper, AServicesChangedServersArePutBackOnce)
{
    enableProtection();
    tool("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "8.8.8.8"});
    // Waits on what the tool holds rather than on the log, so the repair itself is proved and not
    // just its announcement.
    ASSERT_TRUE(waitFor([] { return dnsServersOf("Wi-Fi") == servers; })) << DaemonProcess::logText().toStdString();
    EXPECT_EQ(countOf("DNS change detected: DNS configuration changed (periodic check)"), 1);
    EXPECT_EQ(countOf("Tamper detected, reapplying settings: DNS configuration changed (periodic check)"), 1);

    // The re-application's own change is not taken for another tamper.
    QTest::qWait(12000);
    // Twelve seconds is longer than the ten-second interval, so at least one more check has come
    // due. The repair must not go through the whole enabling again, hence 1.
    EXPECT_EQ(countOf("Enabling protection..."), 1);
    // One application belongs to the enabling and one to the repair. A third would mean that the
    // daemon had reacted to its own change.
    EXPECT_EQ(countOf("Applying DNS settings: 10.0.0.53, fd00::53"), 2) << DaemonProcess::logText().toStdString();
}

TEST_F(DNSTamper, AnEditedResolverFileIsNoticedAtOnce)
{
    enableProtection();
    QTest::qWait(3500); // past the settling time of the enabling
    writeText(QStringLiteral("/etc/resolv.conf"), "nameserver 8.8.8.8\n");
    // The limit of 5 seconds is half the interval of the periodic check, and the reason differs
    // from that check's "DNS configuration changed (periodic check)", so a periodic find cannot
    // pass for this one.
    EXPECT_TRUE(DaemonProcess::waitForLog("Tamper detected, reapplying settings: Global DNS settings changed", 5000))
        << DaemonProcess::logText().toStdString();
    EXPECT_EQ(countOf("DNS change detected: State:/Network/Global/DNS"), 1);
}

TEST_F(EnforcementRestart, ProtectionIsRestoredAfterARestart)
{
    enableProtection();
    // 0 means a normal exit on the signal, with the child reaped, so the same object can start a
    // daemon again.
    ASSERT_EQ(daemon.stop(SIGTERM), 0);
    // While the daemon is away, everything is undone.
    tool("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "Empty"});
    tool("/sbin/pfctl", {"-a", "com.velquist", "-F", "all"});
    tool("/sbin/pfctl", {"-d"});

    // Without this, startDaemon() and the wait for "Protection enabled" would be satisfied by the
    // first daemon's lines. Only the log goes: a full reset would also delete the configuration
    // that the restart has to restore from.
    QFile::remove(QStringLiteral("/var/log/velquist-helper.log"));
    startDaemon();
    // No command has been sent to this daemon, so the protection can only come from what the first
    // one stored.
    ASSERT_TRUE(DaemonProcess::waitForLog("Protection enabled (with firewall watchdog)", 30000));
    EXPECT_TRUE(DaemonProcess::logMessages().contains("Restoring protection state from previous session"));
    const HelperStatus restored = status();
    EXPECT_TRUE(restored.isDNSEnforcementActive);
    EXPECT_TRUE(restored.isFirewallActive);
    EXPECT_EQ(dnsServersOf("Wi-Fi"), servers);
}

TEST_F(EnforcementStop, SigtermDuringALongApplicationEndsTheDaemonAtOnceWithItsConfigurationIntact)
{
    // A fatal failure in a helper returns from the helper only; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(enableProtection());
    QByteArray services;
    constexpr int serviceCount = 600;
    // The names have no tab after them, so these services start without servers.
    for (int i = 0; i < serviceCount; ++i)
        services += "Service " + QByteArray::number(i) + "\n";
    writeText("/run/velquist-sim/network-services", services);
    // Set up after the enabling, which must not be held. Of the 600 services, 0 to 299 pass and
    // 300 waits.
    NetworkSetupGate gate(QStringLiteral("Service 300"));

    // New settings while protection is on: stored, then applied over every service, held half way.
    const HelperDNSSettings next{{"10.0.0.54"}, {"10.0.0.54"}, ownEndpoint, true, true};
    ASSERT_TRUE(send(updateSettings(next, token()))->success);
    // The last line before the gate. Once it is there, the application has only Service 300 ahead
    // of it and cannot get past it.
    ASSERT_TRUE(DaemonProcess::waitForLog("Set DNS for Service 299: 10.0.0.54", 60000)) << DaemonProcess::logText().toStdString();
    // A tamper the watchdog finds while the application is held: one of its ten-second checks comes
    // due meanwhile, and must wait behind the application rather than hold the main thread.
    tool("/sbin/pfctl", {"-d"});
    // Half a second more than the ten-second interval, so a check comes due while the gate is
    // still closed.
    QTest::qWait(10500);

    // Sent without stop(), because the gate has to be opened between the signal and the wait for
    // the exit.
    ASSERT_TRUE(signalProcess(daemon.pid(), SIGTERM)) << DaemonProcess::logText().toStdString();
    // The main thread takes the signal while the application is still held in a tool.
    EXPECT_TRUE(DaemonProcess::waitForLog("Velquist Helper Daemon shutting down...", 10000)) << DaemonProcess::logText().toStdString();
    gate.open();
    // Well below the time the rest of the application would take.
    EXPECT_EQ(daemon.stop(0, 15000), 0) << DaemonProcess::logText().toStdString();

    // Read after the daemon has ended, so no more lines can follow and the last one is final.
    const QStringList log = DaemonProcess::logMessages();
    // The held call for Service 300 is allowed to finish, and the stop is noticed before Service
    // 301. Services 0 to 300 make 301.
    EXPECT_TRUE(log.contains(QStringLiteral("DNS settings application stopped for shutdown after 301 of %1 network services").arg(serviceCount)))
        << DaemonProcess::logText().toStdString();
    EXPECT_FALSE(log.contains("Set DNS for Service 599: 10.0.0.54"));
    EXPECT_TRUE(log.filter("FIREWALL TAMPER").isEmpty()) << "the waiting check was dropped, not run after the stop began";
    EXPECT_EQ(log.last(), "Velquist Helper Daemon shutdown complete");

    QFile file(QStringLiteral("/Library/Velquist/helper-config.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    // The new settings must be stored whole although only part of the services received them, so
    // that a later start can apply them to the rest.
    EXPECT_EQ(HelperDNSSettings::fromJson(config.value("dnsSettings").toObject()), next);
    EXPECT_TRUE(config.value("isProtectionEnabled").toBool());
    // The token in the configuration must still be the one in the token file, or the
    // administrator's requests would no longer match what was stored.
    EXPECT_EQ(config.value("authToken").toString(), token());
}
