// The daemon's client against small scripted servers on real Unix-domain sockets.
#include "ScriptedSocketServer.h"
#include "protection/HelperClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>

namespace {

// Exercises HelperClient over real Unix-domain sockets: which requests it sends, when it adds the
// token, and how a broken exchange turns into an error text. Each test scripts a server on a path
// in a temporary directory, creates a client on that path and the token path beside it, and runs
// the Qt event loop until the completion arrives. The server keeps the request bytes it read, and
// the tests decode them afterwards. The client reads the token when it is created, so a token file
// has to be written before that.
QByteArray statusReply()
{
    HelperStatus status;
    status.isRunning = true;
    status.isProtectionEnabled = true;
    status.dnsIssues = {QStringLiteral("Wi-Fi: DNS servers differ")};
    status.timestamp = QDateTime::currentDateTimeUtc();
    return HelperResponse{true, std::nullopt, std::nullopt, status.encode()}.encode();
}

class HelperClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A write to a peer that went away must fail the request, not end this process.
        std::signal(SIGPIPE, SIG_DFL);
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // in a directory that was not created.
        ASSERT_TRUE(dir.isValid());
    }

    QString socketPath() const { return dir.filePath(QStringLiteral("helper.sock")); }
    QString tokenPath() const { return dir.filePath(QStringLiteral("auth-token")); }

    // Permissions are applied once the content is written, so a mode without write access would
    // not hinder the write. By default only the owner may read the file.
    void writeToken(const QByteArray &bytes, QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
    {
        QFile file(tokenPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        file.setPermissions(permissions);
    }

    // Serves every connection with one read and then `reply` (nothing: close without a reply).
    void serve(std::optional<QByteArray> reply)
    {
        // The handler keeps its own copy of the reply, because it runs for connections that arrive
        // after this function has returned.
        ASSERT_TRUE(server.listen([reply](int connection, ScriptedSocketServer &s) {
            s.readRequest(connection);
            if (reply)
                ScriptedSocketServer::reply(connection, *reply);
        }));
    }

    // Turns a request with a completion into a plain return value. Completions arrive through the
    // main thread's event loop, so the wait has to keep that loop running; a blocking wait would
    // hold them back. T cannot be deduced from a lambda, so callers name it.
    template <typename T>
    static HelperOutcome<T> waitFor(const std::function<void(std::function<void(const HelperOutcome<T> &)>)> &request)
    {
        std::optional<HelperOutcome<T>> outcome;
        request([&](const HelperOutcome<T> &o) { outcome = o; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 20000));
        // After a time-out there is no outcome to read. The substitute error lets the caller's own
        // checks fail with a text instead of reading an empty optional.
        return outcome.value_or(HelperOutcome<T>(HelperError(HelperError::Case::requestFailed, "no completion")));
    }

    HelperOutcome<HelperStatus> status(HelperClient &client)
    {
        return waitFor<HelperStatus>([&](auto done) { client.getStatus(done); });
    }

    HelperOutcome<HelperDone> update(HelperClient &client, const HelperDNSSettings &settings)
    {
        return waitFor<HelperDone>([&](auto done) { client.updateSettings(settings, done); });
    }

    // The request documents the server read, decoded.
    std::vector<QJsonObject> requestObjects() const
    {
        std::vector<QJsonObject> objects;
        // Bytes that are not a JSON document become an empty object, so the size of the result
        // still equals the number of requests read.
        for (const QByteArray &bytes : server.requests())
            objects.push_back(QJsonDocument::fromJson(bytes).object());
        return objects;
    }

    // Must stay ahead of the server, whose initialiser calls socketPath() and so needs the
    // directory to exist already.
    QTemporaryDir dir;
    ScriptedSocketServer server{socketPath()};
};

// The values are given by position, so their order has to follow that of HelperDNSSettings.
HelperDNSSettings sampleSettings()
{
    return {{QStringLiteral("10.0.0.53")}, {QStringLiteral("10.0.0.53")},
            QStringLiteral("https://family.dns.velquist.example/dns-query/t"), true, true};
}

} // namespace

TEST_F(HelperClientTest, FailuresOfTheExchangeCarryTheirTexts)
{
    struct Case {
        const char *name;
        std::function<void()> setUp;
        QString description;
    };
    // Well-formed JSON of 9028 bytes: 9000 for the text and 28 around it. Its size, not its
    // content, is what makes the client report an unreadable document; a short refusal of the same
    // shape yields its own error text.
    const QByteArray oversized =
        R"({"success":false,"error":")" + QByteArray(9000, 'x') + R"("})";
    // The texts tell the stages apart: connecting, receiving, reading the reply, and decoding the
    // status inside it. A success without data counts as a failed request, and since the reply
    // brings no error text the client falls back to "Unknown error".
    const std::vector<Case> cases{
        {"socket file left by a stopped daemon",
         [this] {
             server.listen([](int, ScriptedSocketServer &) {});
             server.stop();
         },
         "Failed to connect to helper"},
        {"no socket file", [] {}, "Failed to connect to helper"},
        {"accepts and closes", [this] { serve(std::nullopt); }, "Failed to receive response"},
        {"reply over 8192 bytes", [this, oversized] { serve(oversized); },
         HelperError::unreadableDocumentText},
        {"status without data", [this] { serve(R"({"success":true})"); },
         "Request failed: Unknown error"},
        {"refusal", [this] { serve(R"({"success":false,"error":"Unauthorized"})"); },
         "Request failed: Unauthorized"},
        {"status that does not decode",
         [this] {
             // The outer reply is complete and only the status inside it lacks a key, so the
             // failure belongs to the inner decoding and names the first missing key.
             serve(HelperResponse{true, std::nullopt, std::nullopt, QByteArray(R"({"isRunning":true})")}.encode());
         },
         "Decoding failed: The data couldn't be read because it isn't in the correct format. (missing key "
         "\"isProtectionEnabled\")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The "no socket file" case prepares nothing itself and relies on this removal to find the
        // path empty.
        QFile::remove(socketPath());
        c.setUp();
        HelperClient client(socketPath(), tokenPath());
        const HelperOutcome<HelperStatus> outcome = status(client);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().description(), c.description);
        server.stop();
    }
}

TEST_F(HelperClientTest, StatusIsOneRequestOnOneConnectionWithoutToken)
{
    // A token is available, so its absence from the request below is the client's choice and not
    // for want of a file.
    writeToken("tok");
    serve(statusReply());
    HelperClient client(socketPath(), tokenPath());

    const HelperOutcome<HelperStatus> outcome = status(client);
    ASSERT_TRUE(outcome) << outcome.error().description().toStdString();
    EXPECT_TRUE(outcome->isProtectionEnabled);
    EXPECT_EQ(outcome->dnsIssues, QStringList({"Wi-Fi: DNS servers differ"}));
    ASSERT_EQ(requestObjects().size(), 1u);
    // Comparing the whole object also rules out extra keys such as authToken.
    EXPECT_EQ(requestObjects()[0], QJsonObject({{"command", "status"}}));
}

TEST_F(HelperClientTest, SettingsCarryTheTokenWithoutItsLineBreakAndEnableCarriesNone)
{
    // Blanks in front and the line break behind are both trimmed: the client holds and sends just
    // "4f00aa".
    writeToken("  4f00aa\r\n");
    serve(R"({"success":true})");
    HelperClient client(socketPath(), tokenPath());
    EXPECT_EQ(client.cachedAuthToken(), "4f00aa");

    EXPECT_TRUE(update(client, sampleSettings()));
    EXPECT_TRUE(waitFor<HelperDone>([&](auto done) { client.enableProtection(done); }));

    const std::vector<QJsonObject> sent = requestObjects();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value("command"), "updateSettings");
    EXPECT_EQ(sent[0].value("authToken"), "4f00aa");
    // The settings travel as Base64 text inside the JSON request. Decoding them back and comparing
    // whole values covers all the fields that the comparison covers.
    EXPECT_EQ(HelperDNSSettings::decode(QByteArray::fromBase64(sent[0].value("data").toString().toLatin1())),
              sampleSettings());
    EXPECT_EQ(sent[1], QJsonObject({{"command", "enableProtection"}}));
}

TEST_F(HelperClientTest, AUserWhoCannotReadTheTokenSendsNoTokenKey)
{
    serve(R"({"success":false,"error":"Only Velquist DNS can be set without an administrator"})");
    struct Case {
        const char *name;
        std::function<void()> prepare;
    };
    // Three ways for the read to fail: nothing at the path, bytes 0xFF and 0xFE that cannot occur
    // in UTF-8, and a directory where a file is expected. Each must leave the client without a
    // token, and the request still goes out.
    const std::vector<Case> cases{
        {"no file", [] {}},
        {"not UTF-8", [this] { writeToken("\xff\xfe token"); }},
        {"a folder", [this] { ASSERT_TRUE(QDir(dir.path()).mkdir("auth-token")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a directory or a file under this name, and each needs
        // its own kind of removal.
        QDir(tokenPath()).removeRecursively();
        QFile::remove(tokenPath());
        c.prepare();
        HelperClient client(socketPath(), tokenPath());
        EXPECT_FALSE(client.cachedAuthToken());
        const HelperOutcome<HelperDone> outcome = update(client, sampleSettings());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().description(), "Request failed: Only Velquist DNS can be set without an administrator");
        ASSERT_FALSE(requestObjects().empty());
        // One server runs through all the cases and its list of requests grows, so the last entry
        // is the one of this case.
        EXPECT_FALSE(requestObjects().back().contains("authToken"));
    }

    // The daemon's own file (root, mode 0640, a group this user is not in) read by another user.
    if (::geteuid() == 0) {
        QDir(tokenPath()).removeRecursively();
        writeToken("secret", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        ASSERT_EQ(::chown(QFile::encodeName(tokenPath()).constData(), 0, 4242), 0);
        // A temporary directory is open to its owner alone. The other user needs to pass through
        // it and to write to the socket in order to connect, so both are opened up and the token
        // file remains the one thing out of reach.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(socketPath()).constData(), 0666), 0);
        // The token is read at creation and again by the settings request while none is held.
        ASSERT_EQ(::seteuid(65534), 0);
        HelperClient client(socketPath(), tokenPath());
        std::optional<HelperOutcome<HelperDone>> outcome;
        // Called directly rather than through update(), which would run the event loop under the
        // lowered user id. The wait comes after root is restored.
        client.updateSettings(sampleSettings(), [&](const HelperOutcome<HelperDone> &o) { outcome = o; });
        const bool tokenHeld = client.cachedAuthToken().has_value();
        // Possible because seteuid changes only the effective id; the saved id is still root. The
        // later checks and the removal of the directory then run as root again.
        ASSERT_EQ(::seteuid(0), 0);
        EXPECT_FALSE(tokenHeld);
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 20000));
        EXPECT_FALSE(requestObjects().back().contains("authToken"));
    }
}

TEST_F(HelperClientTest, APeerGoneBeforeTheWriteFailsOnlyThatRequest)
{
    // The server closes each connection without reading; a request larger than the socket's
    // buffer is then still being written when the peer goes away.
    ASSERT_TRUE(server.listen([](int, ScriptedSocketServer &) {}));
    HelperClient client(socketPath(), tokenPath());
    HelperDNSSettings large = sampleSettings();
    // Only the volume counts: at 8 characters or more per entry the list passes 800,000 bytes. The
    // third number climbs to 390, so these are not all real addresses.
    for (int i = 0; i < 100000; ++i)
        large.dnsServers.append(QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256));

    const HelperOutcome<HelperDone> outcome = update(client, large);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().description(), "Failed to send request");

    // The same client then talks to a new server on the same path, which shows that the failed
    // write left neither the process nor the client unusable.
    server.stop();
    QFile::remove(socketPath());
    serve(statusReply());
    EXPECT_TRUE(status(client));
}

TEST_F(HelperClientTest, CompletionsRunOnTheMainThreadInSubmissionOrder)
{
    serve(statusReply());
    HelperClient client(socketPath(), tokenPath());
    std::vector<int> order;
    bool allOnMain = true;
    // All five are submitted before the event loop runs again, so they are pending together. The
    // index is captured by value; the list and the flag are shared and must outlive the
    // completions, which the wait below ensures.
    for (int i = 0; i < 5; ++i)
        client.getStatus([&, i](const HelperOutcome<HelperStatus> &) {
            allOnMain = allOnMain && QThread::currentThread() == QCoreApplication::instance()->thread();
            order.push_back(i);
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 5; }, 20000));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(allOnMain);
}

TEST_F(HelperClientTest, ADaemonThatHangsFailsItsRequestAtTheTimeOutAndTheNextOneRuns)
{
    using namespace std::chrono_literals;
    HelperDNSSettings large = sampleSettings();
    for (int i = 0; i < 100000; ++i)
        large.dnsServers.append(QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256));
    struct Case {
        const char *name;
        bool readsTheRequest;
        HelperDNSSettings settings;
        QString description;
    };
    // The size of the request decides where the client gets stuck. A small one is sent in full and
    // the client then waits for an answer; the large one fills the socket's buffers while nobody
    // reads, so the write itself runs into the time-out.
    const std::vector<Case> cases{
        {"accepts, reads and never answers", true, sampleSettings(), "Failed to receive response"},
        {"accepts and never reads", false, large, "Failed to send request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(socketPath());
        // The first connection is held open, unanswered, until the client gives up on it.
        std::atomic<int> connections{0};
        ASSERT_TRUE(server.listen([&](int connection, ScriptedSocketServer &s) {
            // The first connection finds 0 and is held; the next finds 1 and gets a normal status
            // reply.
            if (connections++ > 0) {
                s.readRequest(connection);
                ScriptedSocketServer::reply(connection, statusReply());
                return;
            }
            if (c.readsTheRequest)
                s.readRequest(connection);
            // Waits for the client to hang up and not for data. Asking for readable data as well
            // would end the wait at once in the case where the request is left unread.
            pollfd hangUp{connection, POLLRDHUP, 0};
            ::poll(&hangUp, 1, 20000);
        }));
        HelperClient client(socketPath(), tokenPath(), 300ms);

        std::optional<HelperOutcome<HelperDone>> hung;
        std::optional<HelperOutcome<HelperStatus>> behind;
        // Both requests are submitted before any waiting, so the status request queues behind the
        // one that hangs.
        client.updateSettings(c.settings, [&](const HelperOutcome<HelperDone> &o) { hung = o; });
        client.getStatus([&](const HelperOutcome<HelperStatus> &o) { behind = o; });
        // Ten seconds is less than the 20 for which the server holds the connection, so both
        // outcomes can arrive in time only through the client's own 300 ms limit.
        ASSERT_TRUE(QTest::qWaitFor([&] { return hung && behind; }, 10000));
        ASSERT_FALSE(*hung);
        EXPECT_EQ(hung->error().description(), c.description);
        EXPECT_TRUE(*behind) << behind->error().description().toStdString();
        // The handler refers to this round's case and connection counter, so the server is stopped
        // before they go out of scope.
        server.stop();
    }
}
