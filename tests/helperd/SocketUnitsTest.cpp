// The control socket's parts, each alone: the peer check with its rate of refusal lines, the
// administrator token, the listener's limits and the command table.
#include "EnforcementTestSupport.h"
#include "HelperSocketClient.h"
#include "helperd/AdminToken.h"
#include "helperd/CommandHandler.h"
#include "helperd/PeerCheck.h"
#include "helperd/SocketListener.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWaitCondition>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sched.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The unprivileged user in these tests. Expected log lines below spell out 65534, so the number
// cannot change here alone.
constexpr uid_t nobody = 65534;

bool isRoot()
{
    return ::geteuid() == 0;
}

// A program left running as `uid` from `path` until the object goes: a copy of sleep; in a user
// namespace of its own when `ownUserNamespace` says so.
class RunningProgram {
public:
    // Returns once the child has become the program, so a peer check on pid() sees the copied
    // file's path and not this test's. The copy is made before the child changes user, so it
    // belongs to whoever runs the test, and the mode decides who else may write to it.
    RunningProgram(const QString &path, mode_t mode, uid_t uid, bool ownUserNamespace = false)
    {
        QDir().mkpath(QFileInfo(path).path());
        // QFile::copy refuses to overwrite, and a test may start several programs from one path.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), path));
        ::chmod(QFile::encodeName(path).constData(), mode);
        const QByteArray program = QFile::encodeName(path);
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Group first: once the user has changed, the process no longer has the right to
            // change its group.
            if (::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0)
                ::_exit(3);
            // Unsharing after the change of user makes that user the owner of the new namespace.
            if (ownUserNamespace && ::unshare(CLONE_NEWUSER) != 0)
                ::_exit(5);
            ::execl(program.constData(), program.constData(), "60", nullptr);
            ::_exit(4);
        }
        ::close(ready[1]);
        // The pipe closes at exec (close-on-exec): from then on the process runs the program.
        char byte;
        // Returns 0 once no write end is open, which is why the parent closes its own first;
        // otherwise this would wait forever. A child that exits early ends the wait too.
        [[maybe_unused]] const ssize_t got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    ~RunningProgram()
    {
        // kill() with -1 would signal every process it may reach, and with 0 the test's own group,
        // so a failed fork must not get that far.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

int connectTo(const QString &socketPath)
{
    // Zeroed so that the path, copied without its terminator, still ends in a null byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection handler that allows connections while `allowing` says so, holds every one it
// allowed until released, and records what it saw.
class HoldingHandler : public SocketListener::Handler {
public:
    SocketListener::Admission admit(int, const std::optional<PeerCredentials> &) override
    {
        if (!allowing)
            ++refusedCount;
        return {allowing, true};
    }
    // Records the peer and then keeps the calling thread until release(), which is how the tests
    // fill up the listener. A peer without credentials is recorded as uid_t(-1).
    void serve(int, const std::optional<PeerCredentials> &peer, bool) override
    {
        {
            QMutexLocker locker(&m_lock);
            served.append(peer ? peer->uid : uid_t(-1));
        }
        QMutexLocker locker(&m_lock);
        // wait() gives up the lock while it sleeps, so other connections can be recorded
        // meanwhile; the loop is there because it may wake without a release.
        while (!m_released)
            m_release.wait(&m_lock);
    }
    void ended() override { ++endedCount; }
    void shed(const std::optional<PeerCredentials> &peer, SocketListener::Shed reason) override
    {
        QMutexLocker locker(&m_lock);
        sheds.append({peer ? peer->uid : uid_t(-1), reason});
    }
    void release()
    {
        QMutexLocker locker(&m_lock);
        // Stays set for good: connections served later are recorded and return at once, and a
        // second call, as from TearDown, changes nothing.
        m_released = true;
        m_release.wakeAll();
    }
    QList<uid_t> servedUsers()
    {
        QMutexLocker locker(&m_lock);
        return served;
    }
    QList<std::pair<uid_t, SocketListener::Shed>> shedConnections()
    {
        QMutexLocker locker(&m_lock);
        return sheds;
    }

    std::atomic<bool> allowing{true};
    std::atomic<int> refusedCount{0};
    std::atomic<int> endedCount{0};

private:
    QMutex m_lock;
    QWaitCondition m_release;
    bool m_released = false;
    QList<uid_t> served;
    QList<std::pair<uid_t, SocketListener::Shed>> sheds;
};

class Listener : public ::testing::Test {
protected:
    // QTemporaryDir makes a folder that only its owner can enter; with 0755 other users can reach
    // the socket in it. A skip here still runs TearDown, with no listener made yet.
    void SetUp() override
    {
        if (!isRoot())
            GTEST_SKIP() << "needs root to connect as other users";
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    }
    void TearDown() override
    {
        // A connection inside serve() returns only after this, so it comes before the listener is
        // destroyed.
        handler.release();
        listener.reset();
    }
    void start(ListenerLimits limits)
    {
        listener = std::make_unique<SocketListener>(socketPath(), handler, limits);
        ASSERT_FALSE(listener->start());
    }
    QString socketPath() const { return dir.filePath(QStringLiteral("listener.sock")); }

    QTemporaryDir dir;
    LogCapture log;
    HoldingHandler handler;
    std::unique_ptr<SocketListener> listener;
};

// Whether the other end closed `fd` (a read returns end of stream) within a generous bound.
bool closedByPeer(int fd)
{
    // Without a timeout, a connection left open would block the test forever. When the time runs
    // out recv() returns -1, which counts as not closed.
    const timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// Carries nothing out and only keeps what the command handler let through, so a refused request
// shows as a missing entry or an unchanged count.
class RecordingCommands : public DaemonCommands {
public:
    std::optional<HelperStatus> statusRequest() override { return std::nullopt; }
    void settingsUpdate(const HelperDNSSettings &settings) override { received.append(settings); }
    void enableProtection() override { ++enables; }
    void disableProtection() override { ++disables; }

    QList<HelperDNSSettings> received;
    int enables = 0;
    int disables = 0;
};

} // namespace

TEST(RefusalLog, LogsABurstPerUserThenOneLineCountingTheRest)
{
    LogCapture log;
    std::chrono::steady_clock::time_point now{};
    // Three lines per user in a window of 10 s, on a clock that moves only when the test changes
    // `now`.
    RefusalLog refusals({3, 10s}, [&] { return now; });

    int admitted = 0;
    for (int i = 0; i < 10; ++i)
        admitted += refusals.admit(1000);
    EXPECT_EQ(admitted, 3);
    EXPECT_TRUE(refusals.admit(1001)); // another user has a budget of its own
    EXPECT_EQ(refusals.flush(), 10s);
    now += 4s;
    EXPECT_EQ(refusals.flush(), 6s);
    EXPECT_TRUE(log.messages().isEmpty());

    now += 6s;
    EXPECT_EQ(refusals.flush(), 10s); // nothing open: look again a window later
    // Ten refusals less the three admitted make 7. User 1001 stayed within its budget and so gets
    // no line.
    EXPECT_EQ(log.messages(), QStringList{"SECURITY: 7 more refused connections from UID 1000 were not logged"});

    // A new window; when it is over before anything flushed, the next refusal writes the count first.
    log.clear();
    for (int i = 0; i < 5; ++i)
        refusals.admit(1000);
    now += 11s;
    EXPECT_TRUE(refusals.admit(1000));
    // Five refusals less three admitted leave 2. The refusal 11 s later closes the old window with
    // this line and is itself admitted as the first of a new one.
    EXPECT_EQ(log.messages(), QStringList{"SECURITY: 2 more refused connections from UID 1000 were not logged"});
}

TEST(PeerCheck, RootPassesOthersOnlyRunningTheProtectedApplication)
{
    QTemporaryDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString trusted = dir.filePath(QStringLiteral("app/VelquistChildMac"));
    // Made before the application's file exists, and the blocks below replace that file between
    // calls, so the verdict has to rest on the file as it is at the time of each check.
    PeerCheck check(trusted);
    const QString pid = QString::number(::getpid());

    // Root passes although this process is the test program, and no path line is written for it.
    const PeerVerdict root = check.check({0, ::getpid()});
    EXPECT_TRUE(root.allowed);
    EXPECT_EQ(root.lines, QStringList{"Connection from PID: " + pid + ", UID: 0"});

    const PeerVerdict unknown = check.check({nobody, std::nullopt});
    EXPECT_FALSE(unknown.allowed);
    EXPECT_EQ(unknown.lines, (QStringList{"Connection from PID: unknown, UID: 65534",
                                          "SECURITY: Unauthorized connection attempt from PID unknown, UID 65534"}));

    // This test program is not the application, whatever user runs it.
    const PeerVerdict other = check.check({nobody, ::getpid()});
    EXPECT_FALSE(other.allowed);
    ASSERT_EQ(other.lines.size(), 4);
    EXPECT_TRUE(other.lines[1].startsWith("Process path for PID " + pid + ": /"));
    EXPECT_TRUE(other.lines[2].startsWith("SECURITY: Process at /"));
    EXPECT_EQ(other.lines[3], "SECURITY: Unauthorized connection attempt from PID " + pid + ", UID 65534");

    // A process that is gone has no path.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The child has been waited for, so its PID no longer names even a zombie. value() gives an
    // empty string for a line that is not there, so a shorter list fails the comparison instead of
    // being read out of range.
    const PeerVerdict vanished = check.check({nobody, gone});
    EXPECT_FALSE(vanished.allowed);
    EXPECT_EQ(vanished.lines.value(1), "Could not get path for PID " + QString::number(gone));

    if (!isRoot())
        GTEST_SKIP() << "the application's file must belong to root";
    {
        // Each program lives only in its own block, so it is killed before the next one replaces
        // the file at the same path.
        const RunningProgram app(trusted, 0755, nobody);
        EXPECT_TRUE(check.check({nobody, app.pid()}).allowed);
    }
    {
        // A file others could rewrite speaks for nobody.
        const RunningProgram app(trusted, 0775, nobody);
        const PeerVerdict verdict = check.check({nobody, app.pid()});
        EXPECT_FALSE(verdict.allowed);
        EXPECT_EQ(verdict.lines.value(2), "SECURITY: Process at " + trusted
                                              + " is not a Velquist application (the installed executable can be changed by users other than root)");
    }
    {
        // The very file, but in a user namespace where its user could have made any file look so.
        const RunningProgram app(trusted, 0755, nobody, true);
        // Path, mode and user are those of the allowed case, and the path is still read correctly,
        // so the namespace alone brings the refusal.
        const PeerVerdict verdict = check.check({nobody, app.pid()});
        EXPECT_FALSE(verdict.allowed);
        EXPECT_EQ(verdict.lines.value(1), "Process path for PID " + QString::number(app.pid()) + ": " + trusted);
        EXPECT_EQ(verdict.lines.value(2), "SECURITY: Process at " + trusted + " is not a Velquist application (it runs in another user namespace)");
    }
    {
        // The folder's name holds a line break followed by what looks like a log stamp. Written as
        // it is, it would begin a line of its own in the log, so the expected text has a backslash
        // and an n in place of the break.
        const RunningProgram forged(dir.filePath(QStringLiteral("x\n[2030-01-01T00:00:00Z] Protection disabled/VelquistChildMac")), 0755, nobody);
        const PeerVerdict verdict = check.check({nobody, forged.pid()});
        EXPECT_FALSE(verdict.allowed);
        EXPECT_EQ(verdict.lines.value(1), QStringLiteral("Process path for PID %1: %2/x\\n[2030-01-01T00:00:00Z] Protection disabled/VelquistChildMac")
                                              .arg(forged.pid())
                                              .arg(dir.path()));
    }
}

TEST(PeerCheck, ConnectionsOfOtherUsersBeyondTheBurstAreLeftOutOfTheLog)
{
    LogCapture log;
    QTemporaryDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString trusted = dir.filePath(QStringLiteral("VelquistChildMac"));
    std::chrono::steady_clock::time_point now{};
    PeerCheck check(trusted, {2, 10s}, [&] { return now; });
    EXPECT_TRUE(check.check({nobody, std::nullopt}).logged);
    EXPECT_TRUE(check.check({nobody, std::nullopt}).logged);
    const PeerVerdict third = check.check({nobody, std::nullopt});
    EXPECT_FALSE(third.allowed);
    EXPECT_FALSE(third.logged);
    EXPECT_TRUE(check.check({nobody - 1, std::nullopt}).logged);
    // Root is always logged.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(check.check({0, ::getpid()}).logged);

    if (!isRoot())
        GTEST_SKIP() << "the application's file must belong to root";
    // The application's connections have a budget of their own, spent by nothing refused.
    const RunningProgram app(trusted, 0755, nobody);
    int logged = 0;
    for (int i = 0; i < 5; ++i) {
        const PeerVerdict served = check.check({nobody, app.pid()});
        EXPECT_TRUE(served.allowed);
        logged += served.logged;
    }
    EXPECT_EQ(logged, 2);
    now += 10s;
    check.flush();
    // Three refusals less two logged leave 1, and five served less two logged leave 3; both
    // windows are over after 10 s.
    EXPECT_TRUE(log.contains("SECURITY: 1 more refused connections from UID 65534 were not logged"));
    EXPECT_TRUE(log.contains("3 more connections from UID 65534 were not logged"));
    EXPECT_TRUE(check.check({nobody, app.pid()}).logged);
}

TEST(AdminToken, MadeFromTheRandomSourceAndOnlyAnExactNonEmptyTokenMatches)
{
    struct Store : AdminTokenStore {
        QString storedAuthToken() override { return stored; }
        void storeAuthToken(const QString &token) override { stored = token; }
        QString stored;
    } store;

    // Every byte is 0xab, so the expected text is known: 32 bytes written as 64 lower-case hex
    // digits.
    AdminToken token([](int count) { return std::optional<QByteArray>(QByteArray(count, '\xab')); });
    // No token is loaded yet, and an empty one sent must not match that.
    EXPECT_FALSE(token.matches(QString()));
    token.loadOrGenerate(store);
    EXPECT_EQ(token.text(), QString(32, QLatin1Char('a')).replace("a", "ab"));
    EXPECT_EQ(store.stored, token.text());
    EXPECT_TRUE(token.matches(token.text()));
    EXPECT_FALSE(token.matches(std::nullopt));
    EXPECT_FALSE(token.matches(token.text().toUpper()));
    EXPECT_FALSE(token.matches(token.text() + " "));

    AdminToken failing([](int) { return std::nullopt; });
    // When the random source gives nothing, generate() still returns a token, recognisable by its
    // form: 72 characters, each an upper-case hex digit or a dash.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F-]{72}$").match(failing.generate()).hasMatch());
}

TEST(CommandHandler, WithoutTheTokenOnlyTheOwnResolverAndNeverDisabling)
{
    LogCapture log;
    RecordingCommands commands;
    // Knows one host only; the empty answer for others is what makes the lookup of
    // gone.dns.velquist.example fail.
    CommandHandler handler(commands, [](const QStringList &hosts) {
        return hosts == QStringList{"family.dns.velquist.example"} ? QStringList{"10.0.0.53"} : QStringList{};
    });
    const auto settings = [](const char *endpoint) {
        // Addresses and flags differ from those expected after an accepted request without the
        // token, so the checks after the loop show whether they were replaced.
        HelperDNSSettings sent{{"9.9.9.9"}, {"9.9.9.9"}, QString::fromLatin1(endpoint), false, false};
        return HelperRequest{QStringLiteral("updateSettings"), sent.encode(), std::nullopt};
    };
    const QString refused = QStringLiteral("Only Velquist DNS can be set without an administrator");
    struct Case {
        HelperRequest request;
        bool isAdmin;
        std::optional<QString> error;
    };
    // Port 443 is the https default and so names the same endpoint as no port at all; 8443 names
    // another one.
    const Case cases[] = {
        {settings("https://family.dns.velquist.example/q"), false, std::nullopt},
        {settings("https://family.dns.velquist.example:443/q"), false, std::nullopt},
        {settings("https://family.dns.velquist.example:8443/q"), false, refused},
        {settings("https://doh.elsewhere.example/q"), false, refused},
        {settings("https://gone.dns.velquist.example/q"), false, QStringLiteral("Could not look up gone.dns.velquist.example")},
        {settings("https://doh.elsewhere.example/q"), true, std::nullopt},
        {HelperRequest{QStringLiteral("updateSettings"), std::nullopt, std::nullopt}, true, QStringLiteral("Invalid settings data")},
        {HelperRequest{QStringLiteral("disableProtection"), std::nullopt, std::nullopt}, false, QStringLiteral("Authentication required")},
        {HelperRequest{QStringLiteral("disableProtection"), std::nullopt, std::nullopt}, true, std::nullopt},
        {HelperRequest{QStringLiteral("status"), std::nullopt, std::nullopt}, false, QStringLiteral("Status unavailable")},
        {HelperRequest{QStringLiteral("Ping"), std::nullopt, std::nullopt}, true, QStringLiteral("Unknown command: Ping")},
    };
    for (const Case &entry : cases) {
        const HelperResponse response = handler.answer(entry.request, entry.isAdmin, {nobody, 42});
        EXPECT_EQ(response.success, !entry.error) << entry.request.command.toStdString();
        EXPECT_EQ(response.error, entry.error) << entry.request.command.toStdString();
    }
    // The first two cases and the administrator's doh.elsewhere.example are the ones that get
    // through.
    ASSERT_EQ(commands.received.size(), 3);
    EXPECT_EQ(commands.received[0], (HelperDNSSettings{{"10.0.0.53"}, {"10.0.0.53"}, "https://family.dns.velquist.example/q", true, true}));
    EXPECT_EQ(commands.received[2].dohEndpoint, "https://doh.elsewhere.example/q");
    EXPECT_FALSE(commands.received[2].blockOtherDNS);
    EXPECT_EQ(commands.disables, 1);
    EXPECT_EQ(log.messages().count("SECURITY: 'disableProtection' without the admin token from PID 42, UID 65534"), 1);
}

TEST(CommandHandler, AnEndpointTheProfileCannotCarryIsRefusedWhoeverSendsIt)
{
    LogCapture log;
    RecordingCommands commands;
    // Any host resolves and the endpoint is otherwise an accepted one, so only the added character
    // can cause the refusal.
    CommandHandler handler(commands, [](const QStringList &) { return QStringList{"10.0.0.53"}; });
    const QString own = QStringLiteral("https://family.dns.velquist.example/dns-query/tok");
    const auto request = [](const QString &endpoint) {
        return HelperRequest{QStringLiteral("updateSettings"), HelperDNSSettings{{"10.0.0.53"}, {"10.0.0.53"}, endpoint, true, true}.encode(),
                             std::nullopt};
    };
    const QString refused = QStringLiteral("Invalid DoH endpoint: it holds a character that the DNS profile cannot carry");
    // None of these may appear in XML 1.0; 0xD800 is one half of a surrogate pair without the
    // other.
    for (const QChar c : {QChar(0xFFFE), QChar(0xFFFF), QChar(0x0001), QChar(0x001B), QChar(0xD800)}) {
        for (const bool isAdmin : {false, true}) {
            const HelperResponse response = handler.answer(request(own + c), isAdmin, {nobody, 42});
            EXPECT_EQ(response.error, refused) << std::hex << int(c.unicode()) << " admin " << isAdmin;
        }
    }
    EXPECT_TRUE(commands.received.isEmpty());
    // Characters outside the basic plane are written as pairs, which XML carries.
    EXPECT_TRUE(handler.answer(request(own + QString::fromUcs4(U"\U0001F600")), true, {nobody, 42}).success);
    EXPECT_EQ(commands.received.size(), 1);
}

TEST_F(Listener, OneUserGetsAFewConnectionsAtOnceAndTheRestAreClosedAtOnce)
{
    // The last number is the limit per user: of the three connections below, two are served and
    // one is shed.
    start({4, 8, 2});
    const HelperSocketClient::HeldConnections held(nobody, 3, socketPath());
    // All three connect, since connect() succeeds as soon as the connection is queued on the
    // socket, before the listener decides about it.
    ASSERT_EQ(held.connected(), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handler.servedUsers().size() == 2 && handler.shedConnections().size() == 1; }, 20000));
    EXPECT_EQ(handler.servedUsers(), (QList<uid_t>{nobody, nobody}));
    EXPECT_EQ(handler.shedConnections().first(), std::make_pair(nobody, SocketListener::Shed::userLimit));

    // Root, and any other user, are still served meanwhile.
    const int rootConnection = connectTo(socketPath());
    ASSERT_GE(rootConnection, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return handler.servedUsers().size() == 3; }, 20000));
    EXPECT_EQ(handler.servedUsers().last(), 0u);

    handler.release();
    EXPECT_TRUE(closedByPeer(rootConnection));
    ::close(rootConnection);
    // Three served and one shed make four, so ended() is called for the shed connection as well.
    EXPECT_TRUE(QTest::qWaitFor([&] { return handler.endedCount == 4; }, 20000));
}

TEST_F(Listener, RefusedConnectionsAreClosedAtOnceAndHoldNoPlaceInTheirUsersLimit)
{
    start({4, 8, 2});
    // A user's program that is refused keeps connections open; the daemon has closed its ends.
    handler.allowing = false;
    // Eight is four times the limit of 2, so refused connections that kept their places would
    // show.
    const HelperSocketClient::HeldConnections refused(nobody, 8, socketPath());
    ASSERT_EQ(refused.connected(), 8);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handler.refusedCount == 8 && handler.endedCount == 8; }, 20000));
    const int rootRefused = connectTo(socketPath());
    EXPECT_TRUE(closedByPeer(rootRefused));
    ::close(rootRefused);

    // The same user's allowed connections still get their places.
    handler.allowing = true;
    const HelperSocketClient::HeldConnections allowed(nobody, 2, socketPath());
    ASSERT_EQ(allowed.connected(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return handler.servedUsers().size() == 2; }, 20000));
    // The eight refused ones are still open at the client's end; had they counted, these two would
    // have been shed.
    EXPECT_TRUE(handler.shedConnections().isEmpty());
}

TEST_F(Listener, ConnectionsWaitingForAThreadAreBoundedAndStopClosesThem)
{
    // One connection served and one waiting at a time; three connections stay well below the limit
    // of 8 per user.
    start({1, 1, 8});
    const int served = connectTo(socketPath());
    // Makes sure the only thread is taken before the next connection comes, which then has to
    // queue, so that the one after it finds no room.
    ASSERT_TRUE(QTest::qWaitFor([&] { return handler.servedUsers().size() == 1; }, 20000));
    const int waiting = connectTo(socketPath());
    const int extra = connectTo(socketPath());
    ASSERT_TRUE(QTest::qWaitFor([&] { return handler.shedConnections().size() == 1; }, 20000));
    EXPECT_EQ(handler.shedConnections().first(), std::make_pair(uid_t(0), SocketListener::Shed::queueFull));
    EXPECT_TRUE(closedByPeer(extra));

    // Stopping closes the connection that never got a thread; the one being served ends on its own.
    EXPECT_TRUE(listener->stop());
    EXPECT_TRUE(closedByPeer(waiting));
    EXPECT_FALSE(QFile::exists(socketPath()));
    handler.release();
    EXPECT_TRUE(closedByPeer(served));
    EXPECT_TRUE(QTest::qWaitFor([&] { return handler.endedCount == 2; }, 20000));
    EXPECT_EQ(handler.servedUsers().size(), 1);
    for (const int fd : {served, waiting, extra})
        ::close(fd);
}
