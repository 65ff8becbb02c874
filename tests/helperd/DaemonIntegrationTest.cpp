// The real VelquistHelper in the simulation, talked to over its real socket.
#include "DaemonProcess.h"
#include "HelperSocketClient.h"
#include "InstalledApplication.h"
#include "velquist/BuildSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

using namespace HelperSocketClient;

namespace {

const QString configPath = QStringLiteral("/Library/Velquist/helper-config.json");
const QString tokenPath = QStringLiteral("/Library/Velquist/auth-token");
const QString ownDomain = QString::fromUtf8(BuildSettings::velquistDNSDomain);
const QString ownHost = QStringLiteral("family.") + ownDomain;
const QString ownEndpoint = QStringLiteral("https://") + ownHost + QStringLiteral("/dns-query/token");
constexpr uid_t nobody = 65534;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject configObject()
{
    return QJsonDocument::fromJson(fileBytes(configPath)).object();
}

struct stat fileInfo(const QString &path)
{
    struct stat info{};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

HelperDNSSettings withEndpoint(const QString &endpoint)
{
    return {{QStringLiteral("9.9.9.9")}, {QStringLiteral("9.9.9.9")}, endpoint, false, false};
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonProcess::insideSimulation())
            GTEST_SKIP() << "runs only as root inside sim/run-in-sim";
        DaemonProcess::resetState();
        // The own resolver's host, with an address shared by its two names.
        QFile hosts(QStringLiteral("/etc/hosts"));
        ASSERT_TRUE(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hosts.write(QStringLiteral("127.0.0.1 localhost\nfd00::53 %1\n10.0.0.53 %1\n10.0.0.53 alias.%2\n")
                        .arg(ownHost, ownDomain)
                        .toUtf8());
    }

    void startDaemon() { ASSERT_TRUE(daemon.start()) << DaemonProcess::logText().toStdString(); }

    QString token() const { return QString::fromUtf8(fileBytes(tokenPath)); }

    // Puts the application (a copy of the socket client) at its installed path for this test; skips
    // the test where this machine cannot.
    void installApplication()
    {
        app.emplace();
        if (!app->skipReason.isEmpty())
            GTEST_SKIP() << app->skipReason.toStdString();
        ASSERT_TRUE(app->installed);
    }

    // The reply to `request` sent by the installed application, run as an ordinary user.
    std::optional<HelperResponse> askAsApp(const HelperRequest &request)
    {
        const std::optional<QByteArray> reply = exchangeAsUser(nobody, request.encode(), defaultSocketPath, app->path);
        return reply ? HelperResponse::decode(*reply) : std::nullopt;
    }

    std::optional<QString> errorOf(const HelperRequest &request)
    {
        const std::optional<HelperResponse> response = send(request);
        EXPECT_TRUE(response && !response->success);
        return response ? response->error : std::nullopt;
    }

    DaemonProcess daemon;
    std::optional<InstalledApplication> app;
};

class DaemonCommands : public Daemon {
protected:
    void SetUp() override
    {
        Daemon::SetUp();
        if (!IsSkipped())
            startDaemon();
    }
};

class DaemonLoad : public Daemon {};
class DaemonFiles : public Daemon {};
class DaemonFlood : public Daemon {};
class DaemonPeers : public Daemon {};

// What a save killed half way leaves next to `target`: the writer's own temporary name.
QString leaveTemporaryOf(const QString &target)
{
    QByteArray name = QFile::encodeName(target) + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    EXPECT_GE(fd, 0) << name.constData();
    [[maybe_unused]] const ssize_t written = ::write(fd, "{\"authToken\": \"half", 19);
    ::close(fd);
    return QFile::decodeName(name);
}

QByteArray socketArgument()
{
    return QFile::encodeName(defaultSocketPath);
}

// Why `uid` cannot make a user namespace (with a mount namespace inside) here; nothing when it can.
std::optional<QString> userNamespacesRefused(uid_t uid)
{
    if (runAsUser(uid, {"/usr/bin/unshare", "-Urm", "/bin/true"}).exitStatus == 0)
        return std::nullopt;
    return QStringLiteral("this machine refuses user namespaces to unprivileged users (unshare -Urm as UID %1 failed)").arg(uid);
}

// The reply a program run as `arguments` printed, as a response.
std::optional<HelperResponse> replyOf(const ProgramRun &run)
{
    if (run.exitStatus != 0)
        return std::nullopt;
    return HelperResponse::decode(run.output.trimmed());
}

bool everyLineIsStamped(const QString &text)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] "));
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return std::all_of(lines.begin(), lines.end(), [](const QString &line) { return stamp.match(line).hasMatch(); });
}

} // namespace

TEST_F(DaemonCommands, PingStatusAndUnknownCommands)
{
    EXPECT_EQ(send(command("ping"))->message, "pong");

    const std::optional<HelperResponse> status = send(command("status", QStringLiteral("not the token")));
    ASSERT_TRUE(status && status->success && status->data);
    const QJsonObject raw = QJsonDocument::fromJson(*status->data).object();
    EXPECT_TRUE(raw.value("timestamp").isDouble());
    const std::optional<HelperStatus> decoded = HelperStatus::decode(*status->data);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isRunning);
    EXPECT_FALSE(decoded->isProtectionEnabled);
    EXPECT_LT(qAbs(decoded->timestamp.secsTo(QDateTime::currentDateTimeUtc())), 60);

    EXPECT_EQ(errorOf(command("Status")), "Unknown command: Status");
    EXPECT_EQ(errorOf(command("shutdown")), "Unknown command: shutdown");
}

TEST_F(DaemonCommands, SettingsWithoutTokenTakeOnlyTheOwnResolverResolvedThroughHosts)
{
    ASSERT_TRUE(send(updateSettings(withEndpoint(ownEndpoint)))->success);
    const QJsonObject stored = configObject().value("dnsSettings").toObject();
    EXPECT_EQ(stored.value("dnsServers").toVariant().toStringList(), (QStringList{"10.0.0.53", "fd00::53"}));
    EXPECT_EQ(stored.value("dnsServerIPs").toVariant().toStringList(), (QStringList{"10.0.0.53", "fd00::53"}));
    EXPECT_EQ(stored.value("dohEndpoint").toString(), ownEndpoint);
    EXPECT_TRUE(stored.value("blockOtherDNS").toBool());
    EXPECT_TRUE(stored.value("enforceDoH").toBool());

    const QString refused = QStringLiteral("Only Velquist DNS can be set without an administrator");
    EXPECT_EQ(errorOf(updateSettings(withEndpoint("https://doh.elsewhere.example/dns-query"))), refused);
    EXPECT_EQ(errorOf(updateSettings(withEndpoint("https://" + ownHost + ":8443/dns-query"))), refused);
    EXPECT_EQ(errorOf(updateSettings(withEndpoint("https://missing." + ownDomain + "/q"))),
              "Could not look up missing." + ownDomain);
    // Address literals whose text ends in the domain are not names on it.
    EXPECT_EQ(errorOf(updateSettings(withEndpoint("https://[fe80::1%25x." + ownDomain + "]/"))), refused);
    EXPECT_EQ(errorOf(updateSettings(withEndpoint("https://[v1." + ownDomain + "]/"))), refused);
    EXPECT_EQ(DaemonProcess::logMessages().count("SECURITY: rejected non-Velquist DNS settings without the admin token"), 4);
    EXPECT_EQ(configObject().value("dnsSettings").toObject(), stored);
}

TEST_F(DaemonCommands, SettingsWithTheTokenAreStoredAsSent)
{
    const HelperDNSSettings foreign = withEndpoint("https://doh.elsewhere.example/dns-query");
    ASSERT_TRUE(send(updateSettings(foreign, token()))->success);
    EXPECT_EQ(HelperDNSSettings::fromJson(configObject().value("dnsSettings").toObject()), foreign);
    // With protection off the settings are only stored.
    EXPECT_TRUE(DaemonProcess::logMessages().contains("Updating settings..."));
    EXPECT_FALSE(DaemonProcess::logMessages().contains("Enabling protection..."));
    EXPECT_EQ(errorOf(command("updateSettings", token())), "Invalid settings data");
}

TEST_F(DaemonCommands, AnEndpointTheProfileCannotCarryIsRefusedWhoeverSendsItAndTheStoredSettingsStay)
{
    ASSERT_TRUE(send(updateSettings(withEndpoint(ownEndpoint)))->success);
    const QByteArray stored = fileBytes(configPath);
    const QString refused = QStringLiteral("Invalid DoH endpoint: it holds a character that the DNS profile cannot carry");
    EXPECT_EQ(errorOf(updateSettings(withEndpoint(ownEndpoint + QChar(0xFFFE)), token())), refused);
    EXPECT_EQ(errorOf(updateSettings(withEndpoint("https://doh.elsewhere.example/q" + QString(QChar(0x0007))), token())), refused);
    EXPECT_EQ(errorOf(updateSettings(withEndpoint(ownEndpoint + QChar(0xD800)))), refused);

    EXPECT_EQ(fileBytes(configPath), stored);

    // The installed application of an ordinary user, without the token.
    ASSERT_NO_FATAL_FAILURE(installApplication());
    if (IsSkipped())
        return;
    const std::optional<QByteArray> reply =
        exchangeAsUser(nobody, updateSettings(withEndpoint(ownEndpoint + QChar(0xFFFF))).encode(), defaultSocketPath, app->path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(HelperResponse::decode(*reply)->error, refused);
    EXPECT_EQ(fileBytes(configPath), stored);
}

TEST_F(DaemonCommands, DisablingNeedsTheAdministratorToken)
{
    EXPECT_EQ(errorOf(command("disableProtection")), "Authentication required");
    EXPECT_EQ(errorOf(command("disableProtection", QStringLiteral("0123"))), "Authentication required");
    const QRegularExpression refusal(QStringLiteral("^SECURITY: 'disableProtection' without the admin token from PID \\d+, UID 0$"));
    EXPECT_EQ(DaemonProcess::logMessages().filter(refusal).size(), 2);

    EXPECT_TRUE(send(command("disableProtection", token()))->success);
    EXPECT_TRUE(DaemonProcess::waitForLog("Protection disabled"));
}

TEST_F(DaemonCommands, MalformedRequestsAndSilentClients)
{
    const QByteArray tooLong = HelperRequest{"ping", std::nullopt, QString(9000, QLatin1Char('x'))}.encode();
    EXPECT_EQ(HelperResponse::decode(*exchange(tooLong))->error, "Invalid request format");
    EXPECT_EQ(HelperResponse::decode(*exchange(QByteArray("\x01\x02{{not json", 12)))->error, "Invalid request format");

    const auto connections = [](const char *line) { return DaemonProcess::logMessages().count(line); };
    const qsizetype before = connections("Client connected");
    ASSERT_TRUE(connectAndClose());
    // Every connection, the silent one included, ends with its disconnect line.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return connections("Client connected") == before + 1 && connections("Client disconnected") == before + 1;
    }, 10000));
    // The daemon lives on after a peer that went away.
    EXPECT_EQ(send(command("ping"))->message, "pong");
}

TEST_F(DaemonCommands, NonRootClientsOtherThanTheApplicationAreRefused)
{
    const std::optional<QByteArray> reply = exchangeAsUser(nobody, command("ping").encode());
    ASSERT_TRUE(reply);
    EXPECT_EQ(HelperResponse::decode(*reply)->error, "Unauthorized");
    const QStringList log = DaemonProcess::logMessages();
    EXPECT_EQ(log.filter(QRegularExpression("^SECURITY: Process at .* is not a Velquist application$")).size(), 1);
    EXPECT_EQ(log.filter(QRegularExpression("^SECURITY: Unauthorized connection attempt from PID \\d+, UID 65534$")).size(), 1);
}

TEST_F(DaemonCommands, TheInstalledApplicationIsServedUnderAnyUser)
{
    ASSERT_NO_FATAL_FAILURE(installApplication());
    if (IsSkipped())
        return;

    const std::optional<QByteArray> reply = exchangeAsUser(nobody, command("ping").encode(), defaultSocketPath, app->path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(HelperResponse::decode(*reply)->message, "pong");
    const QRegularExpression checked("^Process path for PID \\d+: " + QRegularExpression::escape(app->path) + "$");
    EXPECT_EQ(DaemonProcess::logMessages().filter(checked).size(), 1);
}

TEST_F(Daemon, FirstStartPublishesTheTokenAndARootOnlyConfiguration)
{
    startDaemon();
    const QString adminToken = token();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(adminToken).hasMatch());
    const struct stat tokenInfo = fileInfo(tokenPath);
    EXPECT_EQ(tokenInfo.st_mode & 07777, 0640u);
    EXPECT_EQ(tokenInfo.st_uid, 0u);
    const group *admin = ::getgrnam("admin");
    ASSERT_TRUE(admin);
    EXPECT_EQ(tokenInfo.st_gid, admin->gr_gid);

    const struct stat configInfo = fileInfo(configPath);
    EXPECT_EQ(configInfo.st_mode & 07777, 0600u);
    EXPECT_EQ(configInfo.st_uid, 0u);
    EXPECT_EQ(configObject().value("authToken").toString(), adminToken);
    EXPECT_EQ(fileInfo(defaultSocketPath).st_mode & 0777, 0666u);
}

TEST_F(Daemon, StopsInOrderOnSigtermAndKeepsTheTokenAcrossRestarts)
{
    startDaemon();
    const QString firstToken = token();
    ASSERT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_FALSE(QFile::exists(defaultSocketPath));
    const QStringList log = DaemonProcess::logMessages();
    const qsizetype shutdown = log.indexOf("Velquist Helper Daemon shutting down...");
    ASSERT_GE(shutdown, 0);
    EXPECT_GT(log.indexOf("Configuration saved to " + configPath, shutdown), shutdown);
    EXPECT_EQ(log.last(), "Velquist Helper Daemon shutdown complete");

    startDaemon();
    EXPECT_EQ(token(), firstToken);
    EXPECT_TRUE(DaemonProcess::logMessages().contains("Auth token loaded from configuration"));
    EXPECT_EQ(daemon.stop(SIGINT), 0);
}

TEST_F(Daemon, RestoresProtectionStateAtStart)
{
    startDaemon();
    ASSERT_TRUE(send(updateSettings(withEndpoint(ownEndpoint)))->success);
    ASSERT_TRUE(send(command("enableProtection"))->success);
    ASSERT_TRUE(DaemonProcess::waitForLog("Protection enabled (with firewall watchdog)", 30000));
    ASSERT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(configObject().value("isProtectionEnabled").toBool());

    QFile::remove(QStringLiteral("/var/log/velquist-helper.log"));
    startDaemon();
    ASSERT_TRUE(DaemonProcess::waitForLog("Enabling protection...", 30000));
    ASSERT_TRUE(DaemonProcess::waitForLog("Velquist Helper Daemon started successfully", 30000));
    const QStringList log = DaemonProcess::logMessages();
    const qsizetype restoring = log.indexOf("Restoring protection state from previous session");
    ASSERT_GE(restoring, 0);
    // The enabling runs on the work queue, so it may be logged before or after the start line;
    // both come after the restore was decided.
    EXPECT_GT(log.indexOf("Velquist Helper Daemon started successfully"), restoring);
    EXPECT_GT(log.indexOf("Enabling protection..."), restoring);
}

TEST_F(DaemonLoad, ManyClientsAtOnceAreAllAnsweredWithoutLeakingDescriptors)
{
    startDaemon();
    const auto connections = [](const char *line) { return DaemonProcess::logMessages().count(line); };
    // Every connection so far has ended: what is open now is the daemon's own.
    const auto settled = [&](qsizetype expected) {
        return QTest::qWaitFor([&] {
            return connections("Client connected") == expected && connections("Client disconnected") == expected;
        }, 20000);
    };
    ASSERT_TRUE(settled(connections("Client connected")));
    const qsizetype connectionsBefore = connections("Client connected");
    const int socketsBefore = daemon.openSocketCount();

    constexpr int clients = 200;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&answered] {
            const std::optional<HelperResponse> reply = send(command("ping"));
            if (reply && reply->message == QLatin1String("pong"))
                ++answered;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(answered, clients);
    EXPECT_TRUE(settled(connectionsBefore + clients));
    EXPECT_EQ(daemon.openSocketCount(), socketsBefore);
}

TEST_F(DaemonCommands, PeerTextCannotForgeLogLines)
{
    const QString forged = QStringLiteral("[2030-01-01T00:00:00Z] Protection disabled");
    // A command text, sent by root.
    EXPECT_EQ(errorOf(command("ping\n" + forged)), "Unknown command: ping\n" + forged);

    // An executable path, of a program another user runs from a folder whose name holds a line break.
    const QString folder = QStringLiteral("/run/forge\n") + forged;
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    const QString program = folder + QStringLiteral("/client");
    QFile::remove(program);
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELQUIST_SIM_CLIENT), program));
    ::chmod(QFile::encodeName(program).constData(), 0755);
    const std::optional<QByteArray> reply = exchangeAsUser(nobody, command("ping").encode(), defaultSocketPath, program);
    ASSERT_TRUE(reply);
    EXPECT_EQ(HelperResponse::decode(*reply)->error, "Unauthorized");
    ASSERT_TRUE(DaemonProcess::waitForLog("SECURITY: Process at /run/forge\\n" + forged + "/client is not a Velquist application"));

    const QString text = DaemonProcess::logText();
    EXPECT_TRUE(everyLineIsStamped(text)) << text.toStdString();
    const QStringList log = DaemonProcess::logMessages();
    EXPECT_FALSE(log.contains("Protection disabled"));
    EXPECT_TRUE(log.contains("Handling XPC request: ping\\n" + forged));
    EXPECT_EQ(log.filter(QRegularExpression("^Process path for PID \\d+: /run/forge\\\\n" + QRegularExpression::escape(forged) + "/client$")).size(), 1);
    // One line per event: the forged text appears only inside the three lines that carry it.
    EXPECT_EQ(text.count(forged), 3);
}

TEST_F(DaemonFiles, UnderUmaskZeroTheStateStaysPrivateAndKilledSavesLeaveNoTemporary)
{
    // A first start without the folder, under the loosest umask.
    QDir(QStringLiteral("/Library/Velquist")).removeRecursively();
    ASSERT_TRUE(daemon.start(10000, 0)) << DaemonProcess::logText().toStdString();
    EXPECT_EQ(fileInfo(QStringLiteral("/Library/Velquist")).st_mode & 07777, 0755u);
    EXPECT_EQ(fileInfo(configPath).st_mode & 07777, 0600u);
    EXPECT_EQ(fileInfo(tokenPath).st_mode & 07777, 0640u);
    EXPECT_EQ(fileInfo(QStringLiteral("/var/log/velquist-helper.log")).st_mode & 07777, 0644u);
    ASSERT_EQ(daemon.stop(SIGKILL), -1);

    // Someone made the folder theirs and open to all; saves were killed half way.
    const QByteArray folder = QFile::encodeName(QStringLiteral("/Library/Velquist"));
    ASSERT_EQ(::chown(folder.constData(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    const QStringList temporaries{
        leaveTemporaryOf(configPath), leaveTemporaryOf(configPath), leaveTemporaryOf(tokenPath),
        leaveTemporaryOf(QStringLiteral("/Library/Velquist/dns-profile.mobileconfig")),
        leaveTemporaryOf(QStringLiteral("/etc/pf.anchors/com.velquist")), leaveTemporaryOf(QStringLiteral("/etc/pf.conf")),
    };
    const QString notOurs = configPath + QStringLiteral(".notes");
    QFile(notOurs).open(QIODevice::WriteOnly);

    ASSERT_TRUE(daemon.start(10000, 0)) << DaemonProcess::logText().toStdString();
    const struct stat info = fileInfo(QStringLiteral("/Library/Velquist"));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);
    for (const QString &temporary : temporaries) {
        EXPECT_FALSE(QFile::exists(temporary)) << temporary.toStdString();
        EXPECT_TRUE(DaemonProcess::logMessages().contains("Removed stale temporary file " + temporary));
    }
    EXPECT_TRUE(QFile::exists(notOurs));
    QFile::remove(notOurs);
}

TEST_F(DaemonFiles, AConfigurationOthersCouldWriteDoesNotChooseTheToken)
{
    struct Case {
        const char *name;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {{"owned by another user", nobody, 0600}, {"writable by all", 0, 0666}};
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        DaemonProcess::resetState();
        QDir().mkpath(QStringLiteral("/Library/Velquist"));
        QFile planted(configPath);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write(R"({"isProtectionEnabled": false, "dnsSettings": {"dnsServers": [], "dnsServerIPs": [],
                      "blockOtherDNS": true, "enforceDoH": true}, "lastUpdated": "2025-01-31T09:05:00Z",
                      "version": 1, "authToken": "planted"})");
        planted.close();
        ASSERT_EQ(::chown(QFile::encodeName(configPath).constData(), entry.owner, entry.owner), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(configPath).constData(), entry.mode), 0);

        startDaemon();
        EXPECT_NE(token(), "planted");
        EXPECT_EQ(token().size(), 64);
        EXPECT_EQ(DaemonProcess::logMessages().filter(QRegularExpression("^Failed to load configuration: " + configPath + " is owned by UID")).size(), 1);
        EXPECT_EQ(fileInfo(configPath).st_uid, 0u);
        EXPECT_EQ(fileInfo(configPath).st_mode & 07777, 0600u);
        EXPECT_EQ(errorOf(command("disableProtection", QStringLiteral("planted"))), "Authentication required");
        ASSERT_EQ(daemon.stop(SIGTERM), 0);
    }
}

TEST_F(DaemonLoad, SilentConnectionsOfTheApplicationsUserDoNotHoldUpAnotherClient)
{
    ASSERT_NO_FATAL_FAILURE(installApplication());
    if (IsSkipped())
        return;
    startDaemon();

    // The application's user opens a few hundred connections and sends nothing on them: each one
    // served would hold a thread for the whole receive time-out.
    const HeldConnections silent(nobody, 300, defaultSocketPath, app->path);
    ASSERT_EQ(silent.connected(), 300);
    // Another client's "status" is answered within the application's 15-second time-out, which
    // the client sets on its socket.
    const std::optional<HelperResponse> status = send(command("status"));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success);
    EXPECT_FALSE(DaemonProcess::logMessages().filter(QRegularExpression("^SECURITY: Too many connections from UID 65534, connection closed$")).isEmpty());
}

TEST_F(DaemonLoad, ConnectAndCloseFloodsOfAnotherUserGrowTheLogByABoundedAmount)
{
    startDaemon();
    const qint64 logBefore = QFileInfo(QStringLiteral("/var/log/velquist-helper.log")).size();

    // Eight processes of an ordinary user connect and close as fast as they can for ten seconds,
    // each reporting how many connections it made.
    constexpr int flooders = 8;
    int counts[2];
    ASSERT_EQ(::pipe(counts), 0);
    const QByteArray path = QFile::encodeName(defaultSocketPath);
    std::vector<pid_t> children;
    for (int i = 0; i < flooders; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(3);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            timespec start{}, now{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            qint64 made = 0;
            do {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                made += ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
                ::close(fd);
                ::clock_gettime(CLOCK_MONOTONIC, &now);
            } while (now.tv_sec - start.tv_sec < 10);
            [[maybe_unused]] const ssize_t put = ::write(counts[1], &made, sizeof made);
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(counts[1]);

    // Root is answered all along.
    int pings = 0;
    const auto flooding = [&] {
        return std::any_of(children.begin(), children.end(), [](pid_t child) { return ::waitpid(child, nullptr, WNOHANG) == 0; });
    };
    while (flooding()) {
        const std::optional<HelperResponse> pong = send(command("ping"));
        ASSERT_TRUE(pong && pong->message == QLatin1String("pong"));
        ++pings;
        QThread::msleep(250); // pacing only: root's own lines stay few
    }
    for (const pid_t child : children)
        ::waitpid(child, nullptr, 0);
    qint64 connections = 0;
    for (qint64 made = 0; ::read(counts[0], &made, sizeof made) == sizeof made;)
        connections += made;
    ::close(counts[0]);
    EXPECT_GT(pings, 0);

    // Logged in full, so many refusals would have taken several hundred kilobytes.
    ASSERT_GT(connections, 500);
    const QString leftOut = QStringLiteral("^SECURITY: (\\d+) more refused connections from UID 65534 were not logged$");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !DaemonProcess::logMessages().filter(QRegularExpression(leftOut)).isEmpty(); }, 30000));
    const qint64 growth = QFileInfo(QStringLiteral("/var/log/velquist-helper.log")).size() - logBefore;
    EXPECT_LT(growth, 64 * 1024) << connections << " connections";
    qint64 counted = 0;
    for (const QString &line : DaemonProcess::logMessages().filter(QRegularExpression(leftOut)))
        counted += QRegularExpression(leftOut).match(line).captured(1).toLongLong();
    EXPECT_GT(counted, 0);
    EXPECT_LE(counted, connections);
}

TEST_F(DaemonLoad, SilentConnectionsOfTheChildsOwnProgramsTakeNoPlaceFromTheApplication)
{
    ASSERT_NO_FATAL_FAILURE(installApplication());
    if (IsSkipped())
        return;
    startDaemon();

    // A program of the application's user keeps as many connections open as that user may have.
    const HeldConnections silent(nobody, 8);
    ASSERT_EQ(silent.connected(), 8);
    // The application's synchronisation, under the same user, meanwhile: settings, then the switch.
    const std::optional<QByteArray> settings =
        exchangeAsUser(nobody, updateSettings(withEndpoint(ownEndpoint)).encode(), defaultSocketPath, app->path);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(HelperResponse::decode(*settings)->success) << settings->constData();
    const std::optional<QByteArray> enabled = exchangeAsUser(nobody, command("enableProtection").encode(), defaultSocketPath, app->path);
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(HelperResponse::decode(*enabled)->success) << enabled->constData();
    EXPECT_TRUE(DaemonProcess::waitForLog("Protection enabled (with firewall watchdog)", 30000));
    EXPECT_TRUE(DaemonProcess::logMessages().filter("Too many connections").isEmpty());
}

TEST_F(DaemonFlood, TheApplicationsFloodPilesUpNoWorkAndTheParentsDisablingComesThroughAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(installApplication());
    if (IsSkipped())
        return;
    startDaemon();
    ASSERT_TRUE(send(updateSettings(withEndpoint(ownEndpoint)))->success);
    ASSERT_TRUE(send(command("enableProtection"))->success);
    ASSERT_TRUE(DaemonProcess::waitForLog("Protection enabled (with firewall watchdog)", 30000));
    const qint64 logBefore = DaemonProcess::logSize();
    const long memoryBefore = daemon.residentKilobytes();

    // The application's user asks for protection from eight threads for five seconds, each request
    // answered "success" at once.
    const ProgramRun flood = runAsUser(nobody, {QFile::encodeName(app->path), "--socket", socketArgument(), "--flood", "8", "5",
                                                command("enableProtection").encode()});
    ASSERT_EQ(flood.exitStatus, 0);
    const QList<QByteArray> counts = flood.output.trimmed().split(' ');
    ASSERT_EQ(counts.size(), 2) << flood.output.constData();
    EXPECT_GT(counts[0].toLong(), 500);
    EXPECT_EQ(counts[1].toLong(), counts[0].toLong());

    // The parent's disabling, right after: at most the enabling under way and one waiting stand
    // before it.
    const qsizetype enablingsBefore = DaemonProcess::logMessages().count("Enabling protection...");
    ASSERT_TRUE(send(command("disableProtection", token()))->success);
    ASSERT_TRUE(DaemonProcess::waitForLog("Protection disabled", 15000));
    const QStringList log = DaemonProcess::logMessages();
    EXPECT_LE(log.mid(0, log.indexOf("Protection disabled")).count("Enabling protection...") - enablingsBefore, 2);
    // Nothing was left waiting behind it.
    QTest::qWait(2000);
    EXPECT_EQ(DaemonProcess::logMessages().count("Enabling protection..."), log.count("Enabling protection..."));
    const std::optional<HelperStatus> settled = status();
    ASSERT_TRUE(settled);
    EXPECT_FALSE(settled->isProtectionEnabled);

    // Logged in full, the flood took megabytes: its user's connections were counted, not written.
    // And nothing of it is kept in memory.
    const QRegularExpression leftOut("^(\\d+) more connections from UID 65534 were not logged$");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !DaemonProcess::logMessages().filter(leftOut).isEmpty(); }, 15000));
    const qint64 growth = DaemonProcess::logSize() - logBefore;
    EXPECT_LT(growth, 512 * 1024);
    const long memoryAfter = daemon.residentKilobytes();
    EXPECT_LT(memoryAfter - memoryBefore, 3072) << memoryBefore << " KiB before";
    std::printf("flood: %s requests answered, log grew by %lld bytes, resident memory %ld KiB before, %ld KiB after\n",
                counts[0].constData(), static_cast<long long>(growth), memoryBefore, memoryAfter);
}

// The child's programs spend their user's budget of connection lines, then try what the token
// guards and make the store fail: every refusal and failure is in a security line, written or
// counted within the next window.
TEST_F(DaemonFlood, RefusalsAndFailuresAfterTheUsersBudgetOfLinesIsSpentAreStillOnRecord)
{
    ASSERT_NO_FATAL_FAILURE(installApplication());
    if (IsSkipped())
        return;
    startDaemon();
    // Every save of the configuration fails from now on: a folder stands at its path.
    ASSERT_TRUE(QFile::remove(configPath));
    ASSERT_TRUE(QDir().mkpath(configPath));
    const struct RemoveFolder {
        ~RemoveFolder() { QDir(configPath).removeRecursively(); }
    } removeFolder;

    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(askAsApp(command("ping"))->message, "pong");
    EXPECT_EQ(askAsApp(command("disableProtection"))->error, "Authentication required");
    EXPECT_EQ(askAsApp(updateSettings(withEndpoint("https://doh.elsewhere.example/dns-query")))->error,
              "Only Velquist DNS can be set without an administrator");
    EXPECT_TRUE(askAsApp(updateSettings(withEndpoint(ownEndpoint)))->success);
    // And more than a window's budget of refusals.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(askAsApp(command("disableProtection"))->error, "Authentication required");

    const QRegularExpression disabling("^SECURITY: 'disableProtection' without the admin token from PID \\d+, UID 65534$");
    const QString foreign = QStringLiteral("SECURITY: rejected non-Velquist DNS settings without the admin token");
    const QRegularExpression failedSave("^Failed to save configuration: .*" + QRegularExpression::escape(configPath) + ".*$");
    const QRegularExpression leftOut("^SECURITY: (\\d+) more security and failure lines of connections from UID 65534 were not logged$");
    const auto onRecord = [&] {
        const QStringList log = DaemonProcess::logMessages();
        qsizetype records = log.filter(disabling).size() + log.count(foreign) + log.filter(failedSave).size();
        for (const QString &line : log.filter(leftOut))
            records += leftOut.match(line).captured(1).toLongLong();
        return records;
    };
    // Eight records, at most five of them written in one window: the count comes when it ends, with
    // the user quiet.
    EXPECT_TRUE(QTest::qWaitFor([&] { return onRecord() == 8 && !DaemonProcess::logMessages().filter(leftOut).isEmpty(); }, 25000))
        << DaemonProcess::logText().toStdString();
    const QStringList log = DaemonProcess::logMessages();
    EXPECT_EQ(log.count(foreign), 1);
    EXPECT_EQ(log.filter(failedSave).size(), 1);
    EXPECT_GE(log.filter(disabling).size(), 1);
}

// What a log's count lines of `leftOut` (its first capture the count) add up to.
qint64 leftOutIn(const QStringList &log, const QRegularExpression &leftOut)
{
    qint64 counted = 0;
    for (const QString &line : log.filter(leftOut))
        counted += leftOut.match(line).captured(1).toLongLong();
    return counted;
}

// The machine shuts down right after the child's burst of refused attempts: the daemon's stop
// writes the count the window's end would have written.
TEST_F(DaemonFlood, RefusalsBeyondTheBudgetAreCountedWhenTheDaemonStopsWithinTheWindow)
{
    startDaemon();
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(exchangeAsUser(nobody, command("ping").encode()));
    ASSERT_EQ(daemon.stop(SIGTERM), 0);

    const QStringList log = DaemonProcess::logMessages();
    const QRegularExpression refused("^SECURITY: Unauthorized connection attempt from PID \\d+, UID 65534$");
    const QRegularExpression leftOut("^SECURITY: (\\d+) more refused connections from UID 65534 were not logged$");
    EXPECT_FALSE(log.filter(leftOut).isEmpty());
    EXPECT_EQ(log.filter(refused).size() + leftOutIn(log, leftOut), 7) << DaemonProcess::logText().toStdString();
    EXPECT_EQ(log.last(), "Velquist Helper Daemon shutdown complete");
}

// The same for the application's user: its connections and its security lines beyond their budgets.
TEST_F(DaemonFlood, TheApplicationsLinesBeyondTheBudgetAreCountedWhenTheDaemonStopsWithinTheWindow)
{
    ASSERT_NO_FATAL_FAILURE(installApplication());
    if (IsSkipped())
        return;
    startDaemon();
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(askAsApp(command("ping"))->message, "pong");
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(askAsApp(command("disableProtection"))->error, "Authentication required");
    ASSERT_EQ(daemon.stop(SIGTERM), 0);

    const QStringList log = DaemonProcess::logMessages();
    const QRegularExpression connection("^Connection from PID: \\d+, UID: 65534$");
    const QRegularExpression connectionsLeftOut("^(\\d+) more connections from UID 65534 were not logged$");
    const QRegularExpression disabling("^SECURITY: 'disableProtection' without the admin token from PID \\d+, UID 65534$");
    const QRegularExpression recordsLeftOut("^SECURITY: (\\d+) more security and failure lines of connections from UID 65534 were not logged$");
    EXPECT_FALSE(log.filter(connectionsLeftOut).isEmpty());
    EXPECT_FALSE(log.filter(recordsLeftOut).isEmpty());
    EXPECT_EQ(log.filter(connection).size() + leftOutIn(log, connectionsLeftOut), 20) << DaemonProcess::logText().toStdString();
    EXPECT_EQ(log.filter(disabling).size() + leftOutIn(log, recordsLeftOut), 8);
    EXPECT_EQ(log.last(), "Velquist Helper Daemon shutdown complete");
}

// The application's user dresses a program of its own as the application, with a user namespace of
// its own: it is not served, and the application itself still is. Each way is a test of its own, so
// that a kernel refusing one trick leaves the other tried.
class DaemonPeersInOwnNamespace : public DaemonPeers {
protected:
    void SetUp() override
    {
        DaemonPeers::SetUp();
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(installApplication());
        if (IsSkipped())
            return;
        if (const std::optional<QString> refused = userNamespacesRefused(nobody))
            GTEST_SKIP() << refused->toStdString();
        startDaemon();
    }

    // The dressed program's request is refused for running in another user namespace, and the
    // application's own is still served.
    void expectRefusedAndTheApplicationServed(const ProgramRun &dressed)
    {
        const std::optional<HelperResponse> reply = replyOf(dressed);
        ASSERT_TRUE(reply) << dressed.exitStatus;
        EXPECT_EQ(reply->error, "Unauthorized");
        const QString refusal = "SECURITY: Process at " + app->path + " is not a Velquist application (it runs in another user namespace)";
        ASSERT_TRUE(DaemonProcess::waitForLog(refusal));
        const QStringList log = DaemonProcess::logMessages();
        EXPECT_EQ(log.count(refusal), 1);
        EXPECT_EQ(log.filter(QRegularExpression("^Process path for PID \\d+: " + QRegularExpression::escape(app->path) + "$")).size(), 1);

        const std::optional<QByteArray> served = exchangeAsUser(nobody, ping, defaultSocketPath, app->path);
        ASSERT_TRUE(served);
        EXPECT_EQ(HelperResponse::decode(*served)->message, "pong");
    }

    const QByteArray ping = command("ping").encode();
};

// Its executable link pointed at the installed file: path, device and inode all match.
TEST_F(DaemonPeersInOwnNamespace, AProgramWhoseExecutableLinkIsRepointedAtTheApplicationIsRefused)
{
    const ProgramRun linked = runAsUser(nobody, {"/usr/bin/unshare", "-Ur", VELQUIST_EXE_LINK_TRICK,
                                                 QFile::encodeName(app->path), socketArgument(), ping});
    if (linked.exitStatus == 75)
        GTEST_SKIP() << "this kernel refuses PR_SET_MM_MAP inside a user namespace (the trick's reason is on standard error)";
    ASSERT_NE(linked.exitStatus, 3) << "the trick could not be prepared (see its standard error)";
    expectRefusedAndTheApplicationServed(linked);
}

// Another program mounted over the installed path in a mount namespace of its own, then run
// through that path.
TEST_F(DaemonPeersInOwnNamespace, AProgramMountedOverTheApplicationsPathIsRefused)
{
    const ProgramRun bound = runAsUser(nobody, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                                                "mount --bind \"$1\" \"$2\" && exec \"$2\" --socket \"$3\" \"$4\"", "sh",
                                                VELQUIST_SIM_CLIENT, QFile::encodeName(app->path), socketArgument(), ping});
    expectRefusedAndTheApplicationServed(bound);
}

// The same mount made for the user in the daemon's own user namespace: only the file's identity
// tells it from the application.
TEST_F(DaemonPeers, AnotherFileMountedAtTheInstalledPathIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(installApplication());
    if (IsSkipped())
        return;
    startDaemon();
    const QByteArray ping = command("ping").encode();
    const ProgramRun bound = runAsUser(0, {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                           "mount --bind \"$1\" \"$2\" && exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$2\" --socket \"$3\" \"$4\"",
                                           "sh", VELQUIST_SIM_CLIENT, QFile::encodeName(app->path), socketArgument(), ping});
    const std::optional<HelperResponse> reply = replyOf(bound);
    ASSERT_TRUE(reply) << bound.exitStatus;
    EXPECT_EQ(reply->error, "Unauthorized");
    const QStringList log = DaemonProcess::logMessages();
    EXPECT_EQ(log.count("SECURITY: Process at " + app->path + " is not a Velquist application (the file it runs is not the installed executable)"), 1);
    EXPECT_EQ(log.filter(QRegularExpression("^SECURITY: Unauthorized connection attempt from PID \\d+, UID 65534$")).size(), 1);

    const std::optional<QByteArray> served = exchangeAsUser(nobody, ping, defaultSocketPath, app->path);
    ASSERT_TRUE(served);
    EXPECT_EQ(HelperResponse::decode(*served)->message, "pong");
}
