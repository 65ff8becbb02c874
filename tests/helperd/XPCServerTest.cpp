#include "EnforcementTestSupport.h"
#include "HelperSocketClient.h"
#include "helperd/Logger.h"
#include "helperd/XPCServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QMutex>
#include <QSemaphore>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace HelperSocketClient;

namespace {

constexpr uid_t nobody = 65534;

// The daemon's side, recording what the commands asked of it.
class RecordingDaemon : public XPCServerHandler {
public:
    std::optional<HelperStatus> statusRequest() override
    {
        if (!statusAvailable)
            return std::nullopt;
        HelperStatus status;
        status.isRunning = true;
        status.timestamp = QDateTime::currentDateTimeUtc();
        return status;
    }
    void settingsUpdate(const HelperDNSSettings &settings) override
    {
        if (holdUpdates) {
            ++updatesHeld;
            letGo.acquire();
        }
        QMutexLocker locker(&lock);
        received.append(settings);
        if (failingSave)
            Logger::log(QStringLiteral("Failed to save configuration: No space left on device"));
    }
    void enableProtection() override { ++enables; }
    void disableProtection() override { ++disables; }
    QString storedAuthToken() override { return stored; }
    void storeAuthToken(const QString &token) override { savedToken = token; }

    QMutex lock;
    QList<HelperDNSSettings> received;
    std::atomic<int> enables{0};
    std::atomic<int> disables{0};
    std::atomic<bool> statusAvailable{true};
    std::atomic<bool> failingSave{false}; // as a store on a full disk logs
    // While set, each update waits until let go, its connection still being served meanwhile.
    std::atomic<bool> holdUpdates{false};
    std::atomic<int> updatesHeld{0};
    QSemaphore letGo;
    QString stored;
    QString savedToken;
};

// A server on a socket in a folder of its own, with recording callbacks and a fake resolver.
class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Other users must reach the socket for the peer-check cases.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                              | QFileDevice::ExeOther);
    }
    void TearDown() override
    {
        letHeldUpdatesGo();
        server.reset();
    }

    XPCServerPaths paths() const
    {
        XPCServerPaths paths;
        paths.socketPath = dir.filePath(QStringLiteral("helper.sock"));
        paths.tokenDirectory = dir.filePath(QStringLiteral("Velquist"));
        paths.tokenFile = dir.filePath(QStringLiteral("Velquist/auth-token"));
        paths.trustedExecutable = dir.filePath(QStringLiteral("app/VelquistChildMac"));
        return paths;
    }

    void startServer(const QString &storedToken = QStringLiteral("the-admin-token"), XPCServerOptions options = {})
    {
        handler.stored = storedToken;
        options.resolveHosts = [](const QStringList &hosts) {
            return hosts == QStringList{"family.dns.velquist.example"} ? QStringList{"10.0.0.53", "fd00::53"} : QStringList{};
        };
        server = std::make_unique<XPCServer>(handler, paths(), std::move(options));
        ASSERT_FALSE(server->start());
    }

    QString socketPath() const { return paths().socketPath; }

    std::optional<HelperResponse> ask(const HelperRequest &request) { return send(request, socketPath()); }

    // The reply to `request` sent by the installed application, run as an ordinary user.
    std::optional<HelperResponse> askAsApp(const HelperRequest &request)
    {
        const std::optional<QByteArray> reply = exchangeAsUser(nobody, request.encode(), socketPath(), paths().trustedExecutable);
        return reply ? HelperResponse::decode(*reply) : std::nullopt;
    }

    std::optional<QString> errorOf(const std::optional<HelperResponse> &response)
    {
        EXPECT_TRUE(response);
        EXPECT_TRUE(response && !response->success);
        return response ? response->error : std::nullopt;
    }

    QStringList logLines() const { return log.messages(); }

    static HelperDNSSettings endpointSettings(const QString &endpoint)
    {
        return {{QStringLiteral("9.9.9.9")}, {QStringLiteral("9.9.9.9")}, endpoint, false, false};
    }

    // Puts a copy of the socket client where the server expects the application, with `mode`.
    QString installApplication(mode_t mode)
    {
        const QString app = paths().trustedExecutable;
        QDir().mkpath(QFileInfo(app).path());
        ::chmod(QFile::encodeName(QFileInfo(app).path()).constData(), 0755);
        QFile::remove(app);
        EXPECT_TRUE(QFile::copy(QStringLiteral(VELQUIST_SIM_CLIENT), app));
        ::chmod(QFile::encodeName(app).constData(), mode);
        return app;
    }

    // Time stands still: no window of the logs ends by itself.
    void startServerInStillTime()
    {
        XPCServerOptions options;
        options.clock = [] { return std::chrono::steady_clock::time_point{}; };
        startServer(QStringLiteral("the-admin-token"), options);
    }

    // `count` more connections of the application, each sending settings whose save fails, held while
    // they are served until letHeldUpdatesGo(); true once all of them are held.
    bool holdFailingUpdates(int count)
    {
        handler.failingSave = true;
        handler.holdUpdates = true;
        const int before = handler.updatesHeld;
        for (int i = 0; i < count; ++i) {
            held.emplace_back([this] {
                const std::optional<HelperResponse> reply = askAsApp(updateSettings(endpointSettings("https://family.dns.velquist.example/q")));
                answered += reply && reply->success;
            });
        }
        return QTest::qWaitFor([&] { return handler.updatesHeld == before + count; }, 15000);
    }

    // Lets every held connection go and waits for their clients to end.
    void letHeldUpdatesGo()
    {
        handler.holdUpdates = false;
        handler.letGo.release(int(held.size()));
        for (std::thread &thread : held)
            thread.join();
        held.clear();
    }

    QTemporaryDir dir;
    LogCapture log;
    RecordingDaemon handler;
    std::unique_ptr<XPCServer> server;
    std::vector<std::thread> held;
    std::atomic<int> answered{0}; // held connections answered with success
};

} // namespace

TEST_F(ControlSocket, AnswersPingStatusAndUnknownCommands)
{
    startServer();
    const std::optional<HelperResponse> pong = ask(command("ping"));
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (HelperResponse{true, std::nullopt, QStringLiteral("pong"), std::nullopt}));

    const std::optional<HelperResponse> status = ask(command("status", QStringLiteral("wrong token")));
    ASSERT_TRUE(status && status->success && status->data);
    EXPECT_TRUE(HelperStatus::decode(*status->data)->isRunning);

    EXPECT_EQ(errorOf(ask(command("Status"))), "Unknown command: Status");
    EXPECT_EQ(errorOf(ask(command("reboot"))), "Unknown command: reboot");
    EXPECT_TRUE(logLines().contains("Handling XPC request: reboot"));
}

TEST_F(ControlSocket, StatusWithoutProviderIsUnavailable)
{
    startServer();
    handler.statusAvailable = false;
    EXPECT_EQ(errorOf(ask(command("status"))), "Status unavailable");
}

TEST_F(ControlSocket, DisablingNeedsTheTokenAndEnablingDoesNot)
{
    startServer();
    EXPECT_EQ(errorOf(ask(command("disableProtection"))), "Authentication required");
    EXPECT_EQ(errorOf(ask(command("disableProtection", QStringLiteral("guess")))), "Authentication required");
    const QString refusal = QStringLiteral("SECURITY: 'disableProtection' without the admin token from PID %1, UID %2")
                                .arg(::getpid())
                                .arg(::getuid());
    EXPECT_EQ(logLines().count(refusal), 2);
    EXPECT_EQ(handler.disables, 0);

    EXPECT_TRUE(ask(command("disableProtection", QStringLiteral("the-admin-token")))->success);
    EXPECT_TRUE(ask(command("enableProtection"))->success);
    EXPECT_EQ(handler.disables, 1);
    EXPECT_EQ(handler.enables, 1);
}

TEST_F(ControlSocket, SettingsWithTheTokenAreHandedOverAsSent)
{
    startServer();
    const HelperDNSSettings foreign = endpointSettings(QStringLiteral("https://doh.other.example/q"));
    EXPECT_TRUE(ask(updateSettings(foreign, QStringLiteral("the-admin-token")))->success);
    ASSERT_EQ(handler.received.size(), 1);
    EXPECT_EQ(handler.received.first(), foreign);

    HelperRequest missingData = command("updateSettings", QStringLiteral("the-admin-token"));
    EXPECT_EQ(errorOf(ask(missingData)), "Invalid settings data");
    missingData.data = QByteArray("{\"dnsServers\":[]}");
    EXPECT_EQ(errorOf(ask(missingData)), "Invalid settings data");
}

TEST_F(ControlSocket, SettingsWithoutTheTokenAcceptOnlyTheOwnResolverResolvedByTheDaemon)
{
    startServer();
    const QString own = QStringLiteral("https://family.dns.velquist.example/dns-query/tok");
    EXPECT_TRUE(ask(updateSettings(endpointSettings(own), QStringLiteral("wrong")))->success);
    EXPECT_TRUE(ask(updateSettings(endpointSettings("https://family.dns.velquist.example:443/q")))->success);
    ASSERT_EQ(handler.received.size(), 2);
    const QStringList addresses{"10.0.0.53", "fd00::53"};
    EXPECT_EQ(handler.received.first(), (HelperDNSSettings{addresses, addresses, own, true, true}));

    const QString refused = QStringLiteral("Only Velquist DNS can be set without an administrator");
    EXPECT_EQ(errorOf(ask(updateSettings(endpointSettings("https://doh.other.example/q")))), refused);
    EXPECT_EQ(errorOf(ask(updateSettings(endpointSettings("https://family.dns.velquist.example:8443/q")))), refused);
    EXPECT_EQ(errorOf(ask(updateSettings(HelperDNSSettings{}))), refused);
    EXPECT_TRUE(logLines().contains("SECURITY: rejected non-Velquist DNS settings without the admin token"));
    EXPECT_EQ(errorOf(ask(updateSettings(endpointSettings("https://gone.dns.velquist.example/q")))),
              "Could not look up gone.dns.velquist.example");
    EXPECT_EQ(handler.received.size(), 2);
}

TEST_F(ControlSocket, MalformedRequestsAreRefusedAndSilentClientsGetNoReply)
{
    startServer();
    EXPECT_EQ(HelperResponse::decode(*exchange(QByteArray("\x00\xff garbage", 10), socketPath()))->error,
              "Invalid request format");
    // A valid document longer than one read is cut and so no longer valid.
    const QByteArray tooLong = HelperRequest{"ping", std::nullopt, QString(9000, QLatin1Char('a'))}.encode();
    EXPECT_EQ(HelperResponse::decode(*exchange(tooLong, socketPath()))->error, "Invalid request format");
    EXPECT_TRUE(logLines().contains("Failed to decode XPC request"));

    // Three connections, each ends with one disconnect line, the silent one included.
    ASSERT_TRUE(connectAndClose(socketPath()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return logLines().count("Client disconnected") == 3; }, 5000));
    EXPECT_EQ(logLines().count("Client connected"), 3);
}

TEST_F(ControlSocket, TokenIsLoadedOrGeneratedAndPublishedToAdministratorsOnly)
{
    startServer(QString());
    EXPECT_EQ(handler.savedToken.size(), 64);
    EXPECT_EQ(handler.savedToken, handler.savedToken.toLower());
    EXPECT_EQ(server->authToken(), handler.savedToken);
    EXPECT_TRUE(logLines().contains("New auth token generated and saved"));

    server->writeAuthTokenFile();
    QFile file(paths().tokenFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), handler.savedToken.toUtf8());
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::WriteGroup), 0);
    EXPECT_TRUE(logLines().contains("Auth token file written to " + paths().tokenFile));

    handler.stored = QStringLiteral("kept");
    server = std::make_unique<XPCServer>(handler, paths());
    server->loadOrGenerateAuthToken();
    EXPECT_EQ(server->authToken(), "kept");
    EXPECT_TRUE(logLines().contains("Auth token loaded from configuration"));
}

TEST_F(ControlSocket, TokenFallsBackToTwoUuidsWhenTheRandomSourceFails)
{
    XPCServerOptions failingRandom;
    failingRandom.randomBytes = [](int) { return std::nullopt; };
    server = std::make_unique<XPCServer>(handler, paths(), failingRandom);
    server->loadOrGenerateAuthToken();
    EXPECT_EQ(server->authToken().size(), 72);
    EXPECT_TRUE(server->authToken().contains(QLatin1Char('-')));
    EXPECT_EQ(server->authToken(), server->authToken().toUpper());
}

TEST_F(ControlSocket, StaleSocketFileIsReplacedAndStopRemovesTheSocket)
{
    QFile stale(socketPath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    startServer();
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(socketPath()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    server->stop();
    EXPECT_FALSE(QFile::exists(socketPath()));
    EXPECT_TRUE(logLines().contains("XPC server stopped"));
    EXPECT_FALSE(exchange(command("ping").encode(), socketPath()));
}

TEST_F(ControlSocket, BindFailureIsReported)
{
    XPCServerPaths unbindable = paths();
    unbindable.socketPath = dir.filePath(QStringLiteral("no-such-folder/helper.sock"));
    XPCServer failing(handler, unbindable);
    const std::optional<XPCError> error = failing.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->writtenOut(), QStringLiteral("bindFailed(%1)").arg(ENOENT));
    EXPECT_EQ(error->description(), QStringLiteral("Failed to bind socket: %1").arg(ENOENT));
    EXPECT_FALSE(failing.isRunning());
}

TEST_F(ControlSocket, NonRootPeersMustRunTheInstalledApplication)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    startServer();
    const QByteArray ping = command("ping").encode();

    // Any other program, whatever its name, is refused with two security lines.
    const std::optional<QByteArray> refused = exchangeAsUser(nobody, ping, socketPath());
    ASSERT_TRUE(refused);
    EXPECT_EQ(HelperResponse::decode(*refused)->error, "Unauthorized");
    const QStringList log = logLines();
    EXPECT_EQ(log.filter(QRegularExpression("^SECURITY: Process at .* is not a Velquist application$")).size(), 1);
    EXPECT_EQ(log.filter(QRegularExpression("^SECURITY: Unauthorized connection attempt from PID \\d+, UID 65534$")).size(), 1);

    const QString app = installApplication(0755);
    const std::optional<QByteArray> served = exchangeAsUser(nobody, ping, socketPath(), app);
    ASSERT_TRUE(served);
    EXPECT_EQ(HelperResponse::decode(*served)->message, "pong");

    // A file others could rewrite speaks for nobody.
    installApplication(0775);
    const std::optional<QByteArray> refusedApp = exchangeAsUser(nobody, ping, socketPath(), app);
    ASSERT_TRUE(refusedApp);
    EXPECT_EQ(HelperResponse::decode(*refusedApp)->error, "Unauthorized");
}

TEST_F(ControlSocket, RootPeerIsServedWithoutAPathTest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the test process must be root";
    startServer();
    EXPECT_EQ(ask(command("ping"))->message, "pong");
    EXPECT_TRUE(logLines().filter("Process path for PID").isEmpty());
}

// The child's programs may spend their user's budget of connection lines on purpose: what the
// application's user then tries, and what fails for it, is still on record.
TEST_F(ControlSocket, RefusalsAndFailuresOfAnotherUserOutliveItsSpentBudgetOfLines)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    using namespace std::chrono_literals;
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
    XPCServerOptions options;
    options.clock = [&now] { return now.load(); };
    startServer(QStringLiteral("the-admin-token"), options);
    installApplication(0755);

    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(askAsApp(command("ping"))->message, "pong");
    EXPECT_EQ(errorOf(askAsApp(command("disableProtection"))), "Authentication required");
    EXPECT_EQ(errorOf(askAsApp(updateSettings(endpointSettings("https://doh.other.example/q")))),
              "Only Velquist DNS can be set without an administrator");
    handler.failingSave = true;
    EXPECT_TRUE(askAsApp(updateSettings(endpointSettings("https://family.dns.velquist.example/q")))->success);
    const QRegularExpression disabling(QStringLiteral("^SECURITY: 'disableProtection' without the admin token from PID \\d+, UID 65534$"));
    EXPECT_EQ(logLines().filter(disabling).size(), 1);
    EXPECT_EQ(logLines().count("SECURITY: rejected non-Velquist DNS settings without the admin token"), 1);
    EXPECT_EQ(logLines().count("Failed to save configuration: No space left on device"), 1);
    // The ordinary lines of the user's connections stay within their own budget.
    EXPECT_EQ(logLines().filter("Handling XPC request: ").size(), 5);

    // The user spends this budget too: the rest is counted in a security line when the window ends.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(errorOf(askAsApp(command("disableProtection"))), "Authentication required");
    EXPECT_EQ(logLines().filter(disabling).size(), 3);
    EXPECT_TRUE(logLines().filter("more security and failure lines").isEmpty());
    now = now.load() + 10s;
    // Any connection wakes the listener's housekeeping; root's is not bounded.
    EXPECT_EQ(errorOf(ask(command("disableProtection"))), "Authentication required");
    EXPECT_TRUE(logLines().contains("SECURITY: 2 more security and failure lines of connections from UID 65534 were not logged"));
    EXPECT_TRUE(logLines().contains("14 more connections from UID 65534 were not logged"));
    EXPECT_EQ(logLines().filter(QRegularExpression("^SECURITY: 'disableProtection' without the admin token from PID \\d+, UID 0$")).size(), 1);
}

// A stop within the windows, as at a shutdown right after the child's burst: every count is written
// before the server's last line, and what the connections still being served write afterwards is
// written whole, since no count line would come after it.
TEST_F(ControlSocket, AStopWritesEveryPendingCountAndLeavesOutNothingAfterIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    startServerInStillTime();
    installApplication(0755);

    // Another program of the user's, refused seven times; the application, served twenty times, with
    // eight refusals of the switch among them.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(errorOf(HelperResponse::decode(exchangeAsUser(nobody, command("ping").encode(), socketPath()).value_or(""))),
                  "Unauthorized");
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(askAsApp(command("ping"))->message, "pong");
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(errorOf(askAsApp(command("disableProtection"))), "Authentication required");
    // Six more of its connections are being served when the stop comes, each to write a failure.
    ASSERT_TRUE(holdFailingUpdates(6));
    EXPECT_TRUE(logLines().filter(QRegularExpression("more .* were not logged$")).isEmpty());

    server->stop();
    const QStringList log = logLines();
    const qsizetype stopped = log.indexOf("XPC server stopped");
    ASSERT_GE(stopped, 0);
    for (const QString &count : {QStringLiteral("SECURITY: 2 more refused connections from UID 65534 were not logged"),
                                QStringLiteral("21 more connections from UID 65534 were not logged"),
                                QStringLiteral("SECURITY: 3 more security and failure lines of connections from UID 65534 were not logged")}) {
        EXPECT_EQ(log.count(count), 1) << count.toStdString();
        EXPECT_LT(log.indexOf(count), stopped) << count.toStdString();
    }

    letHeldUpdatesGo();
    EXPECT_EQ(answered, 6);
    EXPECT_EQ(logLines().count("Failed to save configuration: No space left on device"), 6);
    EXPECT_TRUE(logLines().mid(stopped).filter(QRegularExpression("more .* were not logged$")).isEmpty());
}

// A start that fails after a stop (the socket's path cannot be bound) has no listener to write the
// counts of the windows when they end, nor a stop that would: the logs stay closed, so that the
// connections the stop left being served still write whole, until a start that runs bounds them again.
TEST_F(ControlSocket, AStartThatFailsLeavesTheLogsClosedUntilOneRuns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    startServerInStillTime();
    installApplication(0755);
    ASSERT_TRUE(holdFailingUpdates(6));
    server->stop();

    // A folder where the socket goes is not replaced as a stale socket file is.
    ASSERT_TRUE(QDir().mkdir(socketPath()));
    const std::optional<XPCError> error = server->start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->writtenOut(), QStringLiteral("bindFailed(%1)").arg(EADDRINUSE));
    EXPECT_FALSE(server->isRunning());
    letHeldUpdatesGo();
    EXPECT_EQ(answered, 6);
    EXPECT_EQ(logLines().count("Failed to save configuration: No space left on device"), 6);
    const QStringList beforeStop = logLines();
    server->stop();
    EXPECT_EQ(logLines(), beforeStop);

    ASSERT_TRUE(QDir().rmdir(socketPath()));
    ASSERT_FALSE(server->start());
    EXPECT_EQ(logLines().mid(beforeStop.size()), (QStringList{"Auth token loaded from configuration", "XPC server started on " + socketPath()}));
    const QRegularExpression disabling(QStringLiteral("^SECURITY: 'disableProtection' without the admin token from PID \\d+, UID 65534$"));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(errorOf(askAsApp(command("disableProtection"))), "Authentication required");
    EXPECT_EQ(logLines().filter(disabling).size(), 5);
    server->stop();
    EXPECT_EQ(logLines().count("SECURITY: 3 more security and failure lines of connections from UID 65534 were not logged"), 1);
}
