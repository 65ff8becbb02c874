/*
 * Runs the real API client against servers on loopback and checks both the requests it sends and
 * what it makes of the replies. A typical test scripts a reply for a route, makes a call with an
 * awaiting callback, waits, and then inspects the result, the recorded requests and the diagnostic
 * lines. The base URL comes from the stored settings and the signature from the keychain, so tests
 * steer the client by changing those two. Where the exact bytes on the wire matter, a small raw
 * server takes the place of the devservice.
 */
#include "core/DeviceSigner.h"
#include "core/KeychainService.h"
#include "core/NetworkService.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

#include "devservice/Certificates.h"
#include "devservice/DevService.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <velquist/BuildSettings.h>

using devservice::DevService;
using devservice::RecordedRequest;
using devservice::Reply;

namespace {

// The diagnostic lines show the first eight characters, so the log checks below expect
// "01234567..." for this id.
const QString deviceId = QStringLiteral("0123456789abcdef-device");
const QByteArray secret(32, '\x5a');

// Scripted replies (built field by field: Reply has members without default initializers).
Reply replyWith(int status, const QByteArray &body, const QByteArray &contentType = "application/json")
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

Reply ok(const QByteArray &body)
{
    return replyWith(200, body);
}

// Asks for a reply with no body at all, which the client must tell apart from a body of zero bytes
// as made by ok("").
Reply withoutBody(int status)
{
    Reply reply;
    reply.status = status;
    reply.noBody = true;
    return reply;
}

// The delay lets a test act, or a time-out run out, while the request is still in flight.
Reply heldFor(int delayMs, const QByteArray &body)
{
    Reply reply = ok(body);
    reply.delayMs = delayMs;
    return reply;
}

// Waits on the main thread's event loop for a completion and checks where it ran.
template <typename T>
class Awaited {
public:
    // The returned callback holds a pointer to this object, so the object must live until the
    // completion has run. The value is copied, because the reference passed in need not outlast
    // the call.
    auto callback()
    {
        return [this](const T &value) {
            m_onMainThread = MainQueue::isMainThread();
            m_value = value;
            // Counted so that a test can show that a completion came once and not twice.
            ++m_calls;
        };
    }
    // May be called again after the value has arrived: the condition then holds at once, and tests
    // use that simply to read the result. The reference points into this object and lasts no
    // longer than it does.
    const T &wait(int ms = 10000)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return m_value.has_value(); }, ms));
        EXPECT_TRUE(m_onMainThread);
        return *m_value;
    }
    bool arrived() const { return m_value.has_value(); }
    int calls() const { return m_calls; }

private:
    std::optional<T> m_value;
    bool m_onMainThread = false;
    int m_calls = 0;
};

// Gathers the three arguments of the notice completion into one value, since Awaited takes a
// single one. An empty status stands for a request that brought no HTTP reply.
struct NoticeOutcome {
    std::optional<int> status;
    std::optional<QByteArray> body;
    std::optional<QString> retryAfter;
};

class Client : public ::testing::Test {
protected:
    // The server has to be running before its base URL is stored, because the address is that of
    // the running service. The client is built last, on top of the settings.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        server.addEnrolledDevice(deviceId);
        defaults = std::make_unique<UserDefaults>(dir.filePath("defaults.ini"));
        defaults->set(NetworkService::apiURLKey, server.apiBaseURL());
        makeService();
    }

    // Tests call this again to get shorter time-outs. The old client is destroyed before its
    // successor is built over the same settings and keychain; a secret already stored there stays
    // in use.
    void makeService(double timeoutScale = 1.0)
    {
        service.reset();
        NetworkService::Options options;
        options.extraCaCertificates = QSslCertificate::fromData(server.certificates().caCertPem);
        options.timeoutScale = timeoutScale;
        service = std::make_unique<NetworkService>(*defaults, keychainService, processes, options);
    }

    // Gives both sides the same secret: the client needs it to sign, the service to verify.
    // Without this call the client's requests go out unsigned.
    void holdSecret()
    {
        ASSERT_TRUE(keychainService.setSecret(secret));
        server.setDeviceSecret(deviceId, secret);
    }

    // Counts the requests since the start or the last clearRequests(). If there are none it
    // returns a blank record, so the caller's checks fail in the ordinary way instead of reading
    // from an empty list.
    RecordedRequest onlyRequest()
    {
        const std::vector<RecordedRequest> requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests.front();
    }

    // Posts one notice request and waits for its outcome. The 20 seconds here are longer than the
    // scaled time-outs used below, so it is the client's time-out that ends a slow request and not
    // this wait.
    NoticeOutcome postNotice(bool longPoll, const QString &id = deviceId, NetworkService::DataTask *task = nullptr)
    {
        Awaited<NoticeOutcome> outcome;
        auto callback = outcome.callback();
        NetworkService::DataTask started = service->postSignedNoticeRoute(
            "/device/notices", id, R"({"cursor":null})", longPoll,
            [callback](std::optional<int> status, std::optional<QByteArray> body, std::optional<QString> retryAfter) {
                callback(NoticeOutcome{status, body, retryAfter});
            });
        if (task)
            *task = started;
        return outcome.wait(20000);
    }

    QTemporaryDir dir;
    DevService server;
    std::unique_ptr<UserDefaults> defaults;
    FakeKeychain keychain;
    KeychainService keychainService{keychain};
    FakeProcessRunner processes;
    std::unique_ptr<NetworkService> service;
};

// ---- base URL ----------------------------------------------------------------------------------

TEST_F(Client, BaseURLFollowsTheOverrideRules)
{
    // An empty "stored" means that the override is cleared. The path is added unless the text
    // already ends in exactly "/api/v1"; with a slash after it the ending does not match, and
    // "/api/v1/" becomes "/api/v1//api/v1".
    struct Case {
        std::optional<QString> stored;
        QString expected;
    };
    const Case cases[] = {
        {std::nullopt, QString::fromUtf8(BuildSettings::defaultAPIBaseURL)},
        {QString("https://api.example"), "https://api.example/api/v1"},
        {QString("https://api.example/api/v1"), "https://api.example/api/v1"},
        {QString("https://api.example/api/v1/"), "https://api.example/api/v1//api/v1"},
        {QString("https://api.example/other"), "https://api.example/other/api/v1"},
    };
    for (const Case &c : cases) {
        if (c.stored)
            service->setAPIBaseURL(*c.stored);
        else
            service->clearAPIBaseURL();
        EXPECT_EQ(service->baseURL(), c.expected);
        EXPECT_EQ(service->getAPIBaseURL(), c.expected);
    }
    // The default enrollment address has to carry the API path already, as no override rule is
    // applied to it here.
    EXPECT_TRUE(NetworkService::defaultEnrollmentURL.startsWith("https://"));
    EXPECT_TRUE(NetworkService::defaultEnrollmentURL.endsWith("/api/v1"));
}

TEST_F(Client, SettingTheBaseURLIsLoggedAndStoredUnchanged)
{
    DiagnosticsCapture log;
    service->setAPIBaseURL("https://api.example");
    EXPECT_EQ(defaults->string(NetworkService::apiURLKey), "https://api.example");
    EXPECT_TRUE(log.contains("[NetworkService] Setting API base URL: https://api.example"));
    log.clear();
    service->clearAPIBaseURL();
    EXPECT_FALSE(defaults->contains(NetworkService::apiURLKey));
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(Client, OverrideWithOrWithoutApiPathReachesTheSameRoute)
{
    // The requests are cleared on each pass, since onlyRequest() expects exactly one.
    for (const QString &stored : {server.origin(), server.origin() + "/api/v1"}) {
        server.clearRequests();
        service->setAPIBaseURL(stored);
        Awaited<StatusResult> result;
        service->sendHeartbeat(deviceId, result.callback());
        result.wait();
        EXPECT_EQ(onlyRequest().path, "/api/v1/devices/heartbeat") << stored.toStdString();
    }
}

TEST_F(Client, TextThatIsNotAURLFailsAtOnceAndSendsNothing)
{
    DiagnosticsCapture log;
    // Three ways to fail: plain words, a space inside the host, and a path without scheme or host.
    for (const QString &bad : {QString("not a url"), QString("https://exa mple"), QString("relative/path")}) {
        defaults->set(NetworkService::apiURLKey, bad);
        std::optional<Result<DeviceStatus>> record;
        // The completion writes to a local variable and no event loop runs before the check, so it
        // passes only if the completion is called inside getDeviceStatus itself.
        service->getDeviceStatus(deviceId, [&](const Result<DeviceStatus> &r) { record = r; });
        ASSERT_TRUE(record) << "completion must run before the call returns";
        ASSERT_TRUE(record->error().networkError());
        EXPECT_EQ(record->error().description(), "Invalid URL");

        std::optional<StatusResult> status;
        service->confirmUpgrade(deviceId, "tok", true, [&](const StatusResult &r) { status = r; });
        ASSERT_TRUE(status && status->error().networkError());
        EXPECT_EQ(*status->error().networkError(), NetworkError::invalidURL());

        std::optional<StatusResult> event;
        service->sendEvent(deviceId, "screen_locked", std::nullopt, [&](const StatusResult &r) { event = r; });
        ASSERT_TRUE(event && event->error().networkError());
        EXPECT_EQ(*event->error().networkError(), NetworkError::invalidURL());

        // This call has no completion to look at; that it sent nothing shows in the empty request
        // list and the empty log at the end.
        service->sendEventSync(deviceId, "app_terminating", std::nullopt, 2);
    }
    // Gives a request sent by mistake time to reach the server before the list is checked.
    QTest::qWait(100);
    EXPECT_TRUE(server.requests().empty());
    // An event that was never sent has no status to report.
    EXPECT_EQ(log.lines(), QStringList());
}

// ---- requests as sent --------------------------------------------------------------------------

TEST_F(Client, UnsignedRequestsCarryOnlyTheContentType)
{
    Awaited<Result<CheckinResponse>> result;
    // No secret is stored in this test, so the signing headers must be missing. The two unset
    // arguments must leave no keys in the body.
    service->checkin(deviceId, QString("on"), std::nullopt, std::nullopt, result.callback());
    ASSERT_TRUE(result.wait().ok());
    const RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/device/checkin");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "");
    EXPECT_EQ(request.header("X-VQ-Signature"), "");
    EXPECT_EQ(request.header("X-VQ-Device"), "");
    EXPECT_EQ(request.body, R"({"device_id":")" + deviceId.toUtf8() + R"(","device_type":"macos","screen_state":"on"})");
}

TEST_F(Client, GetRoutesSendNoBodyNoContentTypeAndNoSignature)
{
    // The secret is there on purpose: the missing signature is then due to the kind of route and
    // not to a lack of a key.
    holdSecret();
    server.script("GET", "/api/v1/devices/me", ok(R"({"device_id":"d","device_name":"n","is_protected":true})"));
    Awaited<Result<DeviceStatus>> result;
    service->getDeviceStatus(deviceId, result.callback());
    ASSERT_TRUE(result.wait().ok());
    EXPECT_TRUE(result.wait()->isProtected);
    const RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_EQ(request.header("Content-Type"), "");
    EXPECT_EQ(request.header("X-VQ-Device"), "");
}

TEST_F(Client, EnrollmentStatusIdIsOneEscapedPathSegment)
{
    // The id a/../devices?x must not change the route. Its slashes become %2F and its question
    // mark %3F, so the server sees one segment after /status/ and no query.
    server.script("GET", "/api/v1/enrollment/status/a%2F..%2Fdevices%3Fx", ok(R"({"status":"pending"})"));
    Awaited<Result<EnrollmentStatusResponse>> result;
    service->checkEnrollmentStatus("a/../devices?x", result.callback());
    ASSERT_TRUE(result.wait().ok());
    EXPECT_EQ(onlyRequest().path, "/api/v1/enrollment/status/a%2F..%2Fdevices%3Fx");
}

// Scripted replies keep the service's own route handling, which also checks signatures and
// remembers nonces, out of the way: the test's check is the only one.
void scriptPlainReplies(DevService &server)
{
    for (const char *path : {"/api/v1/device/checkin", "/api/v1/device/event", "/api/v1/device/upgrade/confirm",
                             "/api/v1/devices/heartbeat"})
        server.script("POST", path, ok("{}"));
}

TEST_F(Client, SignedRoutesVerifyAtTheService)
{
    holdSecret();
    scriptPlainReplies(server);
    Awaited<Result<CheckinResponse>> checkin;
    service->checkin(deviceId, QString("off"), QString("up"), true, checkin.callback());
    ASSERT_TRUE(checkin.wait().ok()) << checkin.wait().error().fullDescription().toStdString();
    // These three requests are under way at the same time, so the loop below goes by path and not
    // by order of arrival.
    Awaited<StatusResult> event, confirm, heartbeat;
    service->sendEvent(deviceId, "screen_locked", QString("idle"), event.callback());
    service->confirmUpgrade(deviceId, "tok", true, confirm.callback());
    service->sendHeartbeat(deviceId, heartbeat.callback());
    event.wait();
    confirm.wait();
    heartbeat.wait();

    for (const RecordedRequest &request : server.requests()) {
        // The heartbeat is the one route of the four that goes out unsigned even though a secret
        // is stored.
        const bool shouldBeSigned = request.path != "/api/v1/devices/heartbeat";
        EXPECT_EQ(!request.header("X-VQ-Signature").isEmpty(), shouldBeSigned) << request.path.constData();
        if (!shouldBeSigned)
            continue;
        EXPECT_EQ(request.header("X-VQ-Device"), deviceId.toUtf8());
        EXPECT_EQ(request.header("X-VQ-Nonce").size(), 22);
        EXPECT_EQ(request.header("X-VQ-Signature").size(), 44);
        // The header holds whole seconds since the epoch; five seconds of difference allow for a
        // slow test run.
        EXPECT_LE(qAbs(request.header("X-VQ-Timestamp").toLongLong() - QDateTime::currentSecsSinceEpoch()), 5);

        // One extra space after a key leaves the JSON's meaning as it was but changes its bytes,
        // so this shows that the signature covers the body exactly as sent. The altered copy is
        // checked first, before the request's nonce has been accepted once.
        RecordedRequest altered = request;
        altered.body.replace("\"device_id\"", "\"device_id\" ");
        EXPECT_EQ(server.verifySignature(altered), DevService::SignatureVerdict::badSignature) << request.path.constData();
        EXPECT_EQ(server.verifySignature(request), DevService::SignatureVerdict::valid) << request.path.constData();
    }
}

TEST_F(Client, SecretOfZeroBytesLeavesRequestsUnsigned)
{
    // Storing the empty secret succeeds, but for signing it counts as no secret at all, and the
    // event is still sent.
    ASSERT_TRUE(keychainService.setSecret(QByteArray()));
    Awaited<StatusResult> event;
    service->sendEvent(deviceId, "screen_locked", std::nullopt, event.callback());
    event.wait();
    EXPECT_EQ(onlyRequest().header("X-VQ-Signature"), "");
}

// HTTP on loopback that records one raw request and answers it with fixed bytes: shows what only
// the wire shows (header order, framing, the protocol spoken). With certificates it speaks TLS and
// prefers HTTP/2, as many servers do.
class RawHttpServer {
public:
    explicit RawHttpServer(QByteArray response, std::optional<devservice::Certificates> tls = std::nullopt)
        : m_response(std::move(response))
    {
        if (tls) {
            // Configured fully before it is handed to the owning pointer, and before listen() is
            // called, so that the first connection already finds the certificate and the protocol
            // list.
            auto *server = new QSslServer;
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(QSslCertificate(tls->serverCertPem));
            configuration.setPrivateKey(QSslKey(tls->serverKeyPem, QSsl::Ec));
            // The order states the preference: a client that offers both protocols ends up with
            // HTTP/2. The test on protocol choice depends on this.
            configuration.setAllowedNextProtocols({"h2", "http/1.1"});
            server->setSslConfiguration(configuration);
            m_listener.reset(server);
        } else {
            m_listener = std::make_unique<QTcpServer>();
        }
        // Port 0 lets the system pick a free port; baseURL() reads the chosen one afterwards.
        m_listener->listen(QHostAddress::LocalHost, 0);
        // With QSslServer this signal comes after the TLS handshake, so the negotiated protocol
        // can be read from the socket straight away.
        QObject::connect(m_listener.get(), &QTcpServer::pendingConnectionAvailable, m_listener.get(), [this] {
            QTcpSocket *socket = m_listener->nextPendingConnection();
            if (auto *ssl = qobject_cast<QSslSocket *>(socket))
                negotiatedProtocol = ssl->sslConfiguration().nextNegotiatedProtocol();
            auto answer = [this, socket] {
                raw += socket->readAll();
                const qsizetype end = raw.indexOf("\r\n\r\n");
                // The request may arrive in pieces, so it is answered once the headers and the
                // announced body are in. With the blank line found at position 100 and a
                // Content-Length of 20, that takes 100 + 4 + 20 = 124 bytes.
                if (end >= 0 && raw.size() - end - 4 >= contentLength()) {
                    socket->write(m_response);
                    socket->disconnectFromHost();
                }
            };
            QObject::connect(socket, &QTcpSocket::readyRead, socket, answer);
            // Data may have come in before readyRead was connected. No new signal need follow for
            // it, so without this call the request could stay unanswered.
            if (socket->bytesAvailable() > 0)
                answer();
        });
    }

    QString baseURL() const
    {
        // The scheme follows from the kind of listener that the constructor made, so no separate
        // flag has to be kept in step.
        const bool tls = qobject_cast<QSslServer *>(m_listener.get()) != nullptr;
        return QString("%1://127.0.0.1:%2").arg(tls ? "https" : "http").arg(m_listener->serverPort());
    }
    // Returns a list and not a map, because the order in which the headers arrived is what one
    // test is about.
    QList<QPair<QByteArray, QByteArray>> headers() const
    {
        QList<QPair<QByteArray, QByteArray>> result;
        for (const QByteArray &line : raw.left(raw.indexOf("\r\n\r\n")).split('\n').mid(1))
            result.append({line.left(line.indexOf(':')).trimmed(), line.mid(line.indexOf(':') + 1).trimmed()});
        return result;
    }
    QByteArray requestLine() const { return raw.left(raw.indexOf("\r\n")); }
    QByteArray body() const { return raw.mid(raw.indexOf("\r\n\r\n") + 4); }

    QByteArray raw;
    QByteArray negotiatedProtocol;

private:
    // Header names are compared without regard to case, as HTTP requires. A request without the
    // header, such as a GET, counts as having no body and is answered as soon as its headers are
    // complete.
    qsizetype contentLength() const
    {
        for (const auto &[name, value] : headers())
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                return value.toLongLong();
        return 0;
    }

    std::unique_ptr<QTcpServer> m_listener;
    QByteArray m_response;
};

class ClientOnTheWire : public ::testing::Test {
protected:
    // Works although the client has already been built, because the client takes the base URL from
    // the settings when a request is made.
    void useServer(const RawHttpServer &server) { defaults.set(NetworkService::apiURLKey, server.baseURL()); }

    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath("defaults.ini")};
    FakeKeychain keychain;
    KeychainService keychainService{keychain};
    FakeProcessRunner processes;
    // Declared last because it is built from the members above; it is also the first to be
    // destroyed, while they still exist.
    NetworkService service{defaults, keychainService, processes};
};

TEST_F(ClientOnTheWire, SigningHeadersAreSetInOrder)
{
    RawHttpServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    useServer(server);
    ASSERT_TRUE(keychainService.setSecret(secret));

    Awaited<StatusResult> result;
    service.sendEvent(deviceId, "screen_locked", std::nullopt, result.callback());
    ASSERT_TRUE(result.wait().ok());

    QList<QByteArray> names;
    QMap<QByteArray, QByteArray> values;
    // The list of names keeps the order of arrival for the check below, and the map gives each
    // value by its name.
    for (const auto &[name, value] : server.headers()) {
        names.append(name);
        values[name] = value;
    }
    const QList<QByteArray> signing{"X-VQ-Device", "X-VQ-Timestamp", "X-VQ-Nonce", "X-VQ-Signature"};
    QList<QByteArray> seen;
    // Only the four signing headers are compared, so other headers may stand before, between or
    // after them.
    for (const QByteArray &name : names)
        if (signing.contains(name))
            seen.append(name);
    EXPECT_EQ(seen, signing) << server.raw.constData();
    EXPECT_TRUE(names.contains("Content-Type"));
    EXPECT_FALSE(names.contains("Accept")) << server.raw.constData();

    // The signature covers the full path (the base URL's own "/api/v1" included) and the body sent.
    const QByteArray body = server.body();
    // Computes the signature afresh from what arrived on the wire: the timestamp and nonce from
    // the headers, and the body as received. A client that signed one text and sent another would
    // fail here.
    const QString canonical = DeviceSigner::canonical("POST", "/api/v1/device/event", values["X-VQ-Timestamp"].toLongLong(),
                                                      values["X-VQ-Nonce"], body);
    EXPECT_EQ(values["X-VQ-Signature"], DeviceSigner::signature(secret, canonical).toLatin1());
    EXPECT_EQ(values["X-VQ-Device"], deviceId.toUtf8());
}

TEST_F(ClientOnTheWire, EmptyChunkedBodyIsABody)
{
    // The single chunk "0" ends the body at once: zero bytes long, yet announced by the framing.
    // The client must therefore try to read a record and report a coding error, not missing data.
    RawHttpServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n");
    useServer(server);
    Awaited<Result<DeviceStatus>> result;
    service.getDeviceStatus(deviceId, result.callback());
    ASSERT_FALSE(result.wait().ok());
    EXPECT_TRUE(result.wait().error().codingError()) << result.wait().error().fullDescription().toStdString();
}

// A server that would take HTTP/2 is spoken to in HTTP/1.1, whose framing tells an empty body (the
// reader's error) from none at all (noData). Every request, the waiting event's too, is made alike.
TEST_F(ClientOnTheWire, ServersOfferingHttp2AreSpokenToInHttp11)
{
    // The server's certificate and the CA come from one set, and the CA is given to the client as
    // an extra one; otherwise the handshake would fail before any protocol could be chosen.
    const devservice::Certificates certificates = devservice::makeTestCertificates();
    NetworkService::Options options;
    options.extraCaCertificates = QSslCertificate::fromData(certificates.caCertPem);
    NetworkService tlsService(defaults, keychainService, processes, options);

    // Content-Length: 0 announces an empty body, the case in which the framing decides between a
    // coding error and missing data.
    RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", certificates);
    useServer(server);
    Awaited<Result<DeviceStatus>> result;
    tlsService.getDeviceStatus(deviceId, result.callback());
    ASSERT_FALSE(result.wait().ok());
    EXPECT_TRUE(result.wait().error().codingError()) << result.wait().error().fullDescription().toStdString();
    // The comparison also holds when no protocol was negotiated; the request line then shows which
    // version was really spoken.
    EXPECT_NE(server.negotiatedProtocol, "h2");
    EXPECT_TRUE(server.requestLine().endsWith(" HTTP/1.1")) << server.raw.constData();
}

// ---- replies -----------------------------------------------------------------------------------

TEST_F(Client, ErrorStatusWithHtmlIsServerError)
{
    // The page is not an error record, so the body cannot explain the failure and the status
    // number is reported instead.
    server.script("GET", "/api/v1/devices/me", replyWith(404, "<html>Not here</html>", "text/html"));
    Awaited<Result<DeviceStatus>> result;
    service->getDeviceStatus(deviceId, result.callback());
    const Result<DeviceStatus> &r = result.wait();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().networkError());
    EXPECT_EQ(*r.error().networkError(), NetworkError::serverError(404));
    EXPECT_EQ(r.error().description(), "Server error: 404");
}

TEST_F(Client, ErrorStatusWithErrorBodyIsAPIError)
{
    // The counterpart to the HTML case: when the body of an error status can be read as an error
    // record, that record is the result and the status number gives way to it.
    server.script("POST", "/api/v1/device/checkin", devservice::errorReply(500, "internal", "try later"));
    Awaited<Result<CheckinResponse>> result;
    service->checkin(deviceId, std::nullopt, std::nullopt, std::nullopt, result.callback());
    const Result<CheckinResponse> &r = result.wait();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().apiError());
    EXPECT_EQ(r.error().apiError()->error, "internal");
    EXPECT_EQ(r.error().apiError()->message, "try later");
}

TEST_F(Client, StatusOnlyRoutesJudgeTheStatusAlone)
{
    // An empty serverError means that success is expected. Text that is not JSON does no harm at
    // 200, and at 403 the readable error body is ignored: the result is serverError(403), where a
    // route that returns a record would give the API error.
    struct Case {
        Reply reply;
        std::optional<int> serverError;
    };
    const Case cases[] = {
        {withoutBody(204), std::nullopt},
        {replyWith(200, "not json"), std::nullopt},
        {replyWith(403, R"({"error":"forbidden"})"), 403},
        {withoutBody(500), 500},
    };
    for (const Case &c : cases) {
        server.script("POST", "/api/v1/devices/heartbeat", c.reply);
        Awaited<StatusResult> result;
        service->sendHeartbeat(deviceId, result.callback());
        const StatusResult &r = result.wait();
        EXPECT_EQ(r.ok(), !c.serverError);
        if (c.serverError) {
            ASSERT_TRUE(r.error().networkError());
            EXPECT_EQ(*r.error().networkError(), NetworkError::serverError(*c.serverError));
        }
    }
}

TEST_F(Client, EmptyBodyIsABodyButNoBodyIsNoData)
{
    // The bytes "" are handed to the record reader, which fails on them as it does on any text
    // that is not JSON.
    server.script("POST", "/api/v1/device/checkin", ok(""));
    Awaited<Result<CheckinResponse>> empty;
    service->checkin(deviceId, std::nullopt, std::nullopt, std::nullopt, empty.callback());
    ASSERT_FALSE(empty.wait().ok());
    EXPECT_TRUE(empty.wait().error().codingError());

    // The missing body is judged before the status: even with 500 the result is missing data and
    // not a server error.
    for (int status : {200, 500}) {
        server.script("POST", "/api/v1/device/checkin", withoutBody(status));
        Awaited<Result<CheckinResponse>> none;
        service->checkin(deviceId, std::nullopt, std::nullopt, std::nullopt, none.callback());
        ASSERT_FALSE(none.wait().ok());
        ASSERT_TRUE(none.wait().error().networkError()) << status;
        EXPECT_EQ(none.wait().error().description(), "No data received from server");
    }
}

TEST_F(Client, WrongRecordIsTheReadersError)
{
    // Valid JSON with status 200, but without the enrollment code. The reader's own error must
    // reach the caller and name the missing key.
    server.script("POST", "/api/v1/enrollment/init", ok(R"({"device_id":"d"})"));
    Awaited<Result<InitEnrollmentResponse>> result;
    service->initEnrollment(deviceId, "Mac", result.callback());
    const Result<InitEnrollmentResponse> &r = result.wait();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().codingError());
    EXPECT_TRUE(r.error().fullDescription().contains("enrollment_code"));
}

TEST_F(Client, OversizedReplyFailsWithoutBeingRead)
{
    // A type the server does not compress, so the size on the wire is the size of the body.
    server.script("GET", "/api/v1/devices/me", replyWith(200, QByteArray(NetworkService::maxReplyBytes * 2, ' '), "application/octet-stream"));
    Awaited<Result<DeviceStatus>> result;
    service->getDeviceStatus(deviceId, result.callback());
    const Result<DeviceStatus> &r = result.wait();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().transportError()) << r.error().fullDescription().toStdString();
    EXPECT_TRUE(r.error().description().startsWith("The reply from the server was larger than"));
}

TEST_F(Client, UnreachableServiceIsATransportError)
{
    // The address is taken while the server is running. Once it has stopped, nothing answers on
    // that port and the connection itself fails.
    const QString closed = server.apiBaseURL();
    server.stop();
    defaults->set(NetworkService::apiURLKey, closed);
    DiagnosticsCapture log;
    Awaited<Result<CheckinResponse>> checkin;
    service->checkin(deviceId, std::nullopt, std::nullopt, std::nullopt, checkin.callback());
    const Result<CheckinResponse> &r = checkin.wait();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().transportError());
    EXPECT_FALSE(r.error().description().isEmpty());
    EXPECT_TRUE(r.error().fullDescription().contains(QString::number(r.error().transportError()->code)));
    // The two routes log differently: the check-in line carries the full description, the event
    // line further down the short one.
    EXPECT_TRUE(log.contains("[NetworkService] checkin - network error: " + r.error().fullDescription()));

    Awaited<StatusResult> event;
    service->sendEvent(deviceId, "screen_locked", std::nullopt, event.callback());
    ASSERT_TRUE(event.wait().error().transportError());
    EXPECT_TRUE(log.contains("[NetworkService] sendEvent - network error: " + event.wait().error().description()));
}

// ---- diagnostic lines --------------------------------------------------------------------------

TEST_F(Client, CheckinLinesNameTheEndpointHostButNeverItsToken)
{
    holdSecret();
    // The token stands in both endpoint addresses and in a field of its own, next to a secret. The
    // expected success line cuts the address down to scheme and host, which removes the path that
    // holds the token.
    const QByteArray reply = R"({"success":true,"doh_endpoint":"https://dns.velquist.example/dns-query/SECRETTOKEN",)"
                             R"("upgrade":{"device_secret":"U0VDUkVUU0VDUkVU","doh_token":"SECRETTOKEN",)"
                             R"("doh_endpoint":"https://dns.velquist.example/dns-query/SECRETTOKEN","doh_base_url":"https://dns.velquist.example"}})";
    server.script("POST", "/api/v1/device/checkin", ok(reply));
    DiagnosticsCapture log;
    Awaited<Result<CheckinResponse>> result;
    service->checkin(deviceId, QString("on"), std::nullopt, std::nullopt, result.callback());
    ASSERT_TRUE(result.wait().ok());
    // The whole list is compared, so an additional line would fail the test as well.
    EXPECT_EQ(log.lines(), QStringList({
                               "[NetworkService] checkin - URL: " + server.apiBaseURL() + "/device/checkin, deviceId: 01234567...",
                               "[NetworkService] checkin - status: 200",
                               "[NetworkService] checkin - success, doh_endpoint: https://dns.velquist.example",
                           }));

    // An unreadable reply: the reader's error names the key, never the secret or the token.
    log.clear();
    // The secret is well-formed and the token is a number, so reading fails at a point where the
    // secret is already in the text. The third line, after those for the URL and the status, must
    // hold the error without it.
    server.script("POST", "/api/v1/device/checkin",
                  ok(R"({"upgrade":{"device_secret":"U0VDUkVUU0VDUkVU","doh_token":7}})"));
    Awaited<Result<CheckinResponse>> bad;
    service->checkin(deviceId, QString("on"), std::nullopt, std::nullopt, bad.callback());
    ASSERT_FALSE(bad.wait().ok());
    ASSERT_EQ(log.lines().size(), 3);
    EXPECT_TRUE(log.lines()[2].startsWith("[NetworkService] checkin - decode error: "));
    EXPECT_FALSE(log.anyContains("U0VDUkVU"));
    EXPECT_FALSE(log.anyContains("SECRETTOKEN"));

    // Without an endpoint in the reply.
    log.clear();
    server.script("POST", "/api/v1/device/checkin", ok("{}"));
    Awaited<Result<CheckinResponse>> plain;
    service->checkin(deviceId, std::nullopt, std::nullopt, std::nullopt, plain.callback());
    ASSERT_TRUE(plain.wait().ok());
    EXPECT_TRUE(log.contains("[NetworkService] checkin - success, doh_endpoint: nil"));
}

TEST_F(Client, InitEnrollmentLinesCarryTheReplyBeforeTheStatus)
{
    const QByteArray reply = R"({"enrollment_code":"ABC123","device_id":"srv-dev","expires_at":"2026-01-01T00:00:00Z"})";
    server.script("POST", "/api/v1/enrollment/init", ok(reply));
    DiagnosticsCapture log;
    Awaited<Result<InitEnrollmentResponse>> result;
    // The client proposes one id and the server answers with another; the record must hold the
    // server's "srv-dev", while the request body carries "proposed".
    service->initEnrollment("proposed", "Kid's Mac", result.callback());
    ASSERT_TRUE(result.wait().ok());
    EXPECT_EQ(result.wait()->deviceId, "srv-dev");
    EXPECT_EQ(log.lines(), QStringList({
                               "[NetworkService] initEnrollment - URL: " + server.apiBaseURL() + "/enrollment/init",
                               "[NetworkService] initEnrollment - response: " + QString::fromUtf8(reply),
                               "[NetworkService] initEnrollment - status: 200",
                               "[NetworkService] initEnrollment - success, code: ABC123",
                           }));
    EXPECT_EQ(onlyRequest().body, R"({"device_id":"proposed","device_name":"Kid's Mac","device_type":"macos"})");

    // A long reply is cut to 500 characters; one that is not UTF-8 is not written at all.
    log.clear();
    // 800 characters go in and exactly 500 are expected in the line, written even though the
    // status is an error and the text is no record.
    server.script("POST", "/api/v1/enrollment/init", replyWith(502, QByteArray(800, 'x')));
    Awaited<Result<InitEnrollmentResponse>> longReply;
    service->initEnrollment("proposed", "Mac", longReply.callback());
    longReply.wait();
    EXPECT_TRUE(log.contains("[NetworkService] initEnrollment - response: " + QString(500, 'x')));
    log.clear();
    // The bytes ff and fe cannot occur in UTF-8. The response line must then be missing
    // altogether, while the status line still appears.
    server.script("POST", "/api/v1/enrollment/init", replyWith(502, "\xff\xfe"));
    Awaited<Result<InitEnrollmentResponse>> binary;
    service->initEnrollment("proposed", "Mac", binary.callback());
    binary.wait();
    EXPECT_FALSE(log.anyContains("response:"));
    EXPECT_TRUE(log.contains("[NetworkService] initEnrollment - status: 502"));
}

TEST_F(Client, SendEventLines)
{
    DiagnosticsCapture log;
    server.script("POST", "/api/v1/device/event", replyWith(503, "{}"));
    Awaited<StatusResult> result;
    service->sendEvent(deviceId, "protection_changed", QString("helper"), result.callback());
    result.wait();
    // An error status is still an HTTP reply, so the second line gives the status and not a
    // network error.
    EXPECT_EQ(log.lines(), QStringList({"[NetworkService] sendEvent - protection_changed for 01234567...",
                                        "[NetworkService] sendEvent - status: 503"}));
    // Without a completion the outcome is dropped, but the lines are still written.
    log.clear();
    service->sendEvent(deviceId, "screen_unlocked", std::nullopt);
    // Without a callback there is nothing to await, so the test waits for the two lines
    // themselves.
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.lines().size() == 2; }, 5000));
}

// ---- notice routes -----------------------------------------------------------------------------

TEST_F(Client, NoticeRouteWithoutSecretOrIdSendsNothing)
{
    // Each pass lacks one thing: the first has an id but no secret, the second a secret but an
    // empty id.
    for (bool withSecret : {false, true}) {
        if (withSecret)
            holdSecret();
        Awaited<NoticeOutcome> outcome;
        auto callback = outcome.callback();
        const NetworkService::DataTask task = service->postSignedNoticeRoute(
            "/device/notices", withSecret ? QString() : deviceId, "{}", true,
            [callback](std::optional<int> s, std::optional<QByteArray> b, std::optional<QString> r) { callback({s, b, r}); });
        // The null task tells the caller that nothing was started, yet the completion still comes,
        // later and with three empty values. Callers can thus rely on one completion whichever way
        // the call goes.
        EXPECT_TRUE(task.isNull());
        EXPECT_FALSE(outcome.arrived()) << "the refusal must come asynchronously";
        const NoticeOutcome &o = outcome.wait();
        EXPECT_FALSE(o.status || o.body || o.retryAfter);
        // Leaves room for a second completion to show up before the calls are counted.
        QTest::qWait(50);
        EXPECT_EQ(outcome.calls(), 1);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Client, NoticeRoutePassesStatusBodyAndRetryAfter)
{
    holdSecret();
    Reply slowDown = replyWith(429, R"({"error":"slow down"})");
    slowDown.headers = {{"Retry-After", "30"}};
    server.script("POST", "/api/v1/device/notices", slowDown);
    // An error status is passed on as it came, with body and header, and is not turned into an
    // error: the outcome has no place for one. The header stays text, so "30" is left for the
    // caller to interpret.
    const NoticeOutcome o = postNotice(false);
    EXPECT_EQ(o.status, 429);
    EXPECT_EQ(o.body, R"({"error":"slow down"})");
    EXPECT_EQ(o.retryAfter, "30");
    const RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.body, R"({"cursor":null})");
    EXPECT_EQ(server.verifySignature(request), DevService::SignatureVerdict::valid);
}

// The caller may cancel its task, and delete it too, before the queued completion comes.
TEST_F(Client, CancelledOrDeletedNoticeTaskReportsNoStatus)
{
    holdSecret();
    // Each case ends the request in another way. The completion must come in all three, even when
    // the reply object no longer exists by then.
    const struct {
        const char *name;
        std::function<void(QNetworkReply *)> end;
    } cases[] = {
        {"cancelled", [](QNetworkReply *reply) { reply->abort(); }},
        {"cancelled and deleted", [](QNetworkReply *reply) { reply->abort(); delete reply; }},
        {"deleted while running", [](QNetworkReply *reply) { delete reply; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.script("POST", "/api/v1/device/notices", heldFor(3000, "{}"));
        Awaited<NoticeOutcome> outcome;
        auto callback = outcome.callback();
        NetworkService::DataTask task = service->postSignedNoticeRoute(
            "/device/notices", deviceId, "{}", true,
            [callback](std::optional<int> s, std::optional<QByteArray> b, std::optional<QString> r) { callback({s, b, r}); });
        ASSERT_FALSE(task.isNull());
        // After 200 ms the request is under way and its reply, held for 3 seconds, is still to
        // come. The check after the end shows that the completion is queued and does not run
        // within the caller's abort or delete.
        QTimer::singleShot(200, task.data(), [task, &outcome, &c] {
            c.end(task.data());
            EXPECT_FALSE(outcome.arrived()) << "the completion ran inside the cancel";
        });
        // 2500 ms is shorter than the 3 seconds for which the reply is held, so an outcome within
        // this time stems from the cancel and not from the server.
        EXPECT_FALSE(outcome.wait(2500).status);
        QTest::qWait(50);
        EXPECT_EQ(outcome.calls(), 1);
    }
}

// Time-outs scaled by 1/20: the ordinary session gives up after 3 s in all, the long-poll session
// waits 7.5 s idle and 9 s in all. A reply held 4 s — longer than a request's own 60 s would allow
// at that scale — comes through on the long poll only.
TEST_F(Client, LongPollOutlastsTheRequestTimeout)
{
    holdSecret();
    // Replaces the client that SetUp built. The secret stored just before stays valid, because it
    // lives in the fixture's keychain and not in the client.
    makeService(0.05);
    server.script("POST", "/api/v1/device/notices", heldFor(4000, R"({"notices":[]})"));
    QElapsedTimer clock;
    clock.start();
    const NoticeOutcome longPoll = postNotice(true);
    EXPECT_EQ(longPoll.status, 200);
    EXPECT_EQ(longPoll.body, R"({"notices":[]})");
    // Proves that the reply was really held; the 100 ms below the 4 seconds allow for imprecise
    // timers.
    EXPECT_GE(clock.elapsed(), 3900);

    clock.restart();
    const NoticeOutcome ordinary = postNotice(false);
    // No status means that the client gave up by itself, and the time check shows that it did so
    // before the held reply was due.
    EXPECT_FALSE(ordinary.status);
    EXPECT_LT(clock.elapsed(), 3900);
}

// ---- the waiting event -------------------------------------------------------------------------

TEST_F(Client, SendEventSyncWaitsForTheReplyAndSigns)
{
    holdSecret();
    scriptPlainReplies(server);
    QElapsedTimer clock;
    clock.start();
    service->sendEventSync(deviceId, "app_terminating", std::nullopt, 5);
    // Well below the 5 seconds allowed, so the call returned because the reply came and not
    // because its time ran out.
    EXPECT_LT(clock.elapsed(), 4000);
    const RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.path, "/api/v1/device/event");
    EXPECT_EQ(request.body, R"({"device_id":")" + deviceId.toUtf8() + R"(","event":"app_terminating"})");
    EXPECT_EQ(server.verifySignature(request), DevService::SignatureVerdict::valid);
}

TEST_F(Client, SendEventSyncBlocksWithoutRunningTheMainLoop)
{
    server.script("POST", "/api/v1/device/event", heldFor(3000, "{}"));
    bool timerRan = false;
    // A zero timer fires as soon as the main loop runs. If the waiting call spun a nested event
    // loop, the flag would be set before the call returns.
    QTimer::singleShot(0, [&] { timerRan = true; });
    QElapsedTimer clock;
    clock.start();
    service->sendEventSync(deviceId, "app_terminating", QString("quit"), 0.5);
    const qint64 elapsed = clock.elapsed();
    // The reply is held for 3 seconds and the limit is 0.5, so the call must end near 500 ms. The
    // lower bound leaves 50 ms for imprecise timers, and the upper one stays clear of the reply.
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 2000);
    EXPECT_FALSE(timerRan) << "a main-thread timer ran during the wait";
    // Running the loop now lets the timer fire, which proves that it was pending all along and
    // that the check before it meant something.
    QTest::qWait(10);
    EXPECT_TRUE(timerRan);
}

TEST_F(Client, SendEventSyncAgainstAClosedPortReturnsWithinItsTimeout)
{
    const QString closed = server.apiBaseURL();
    server.stop();
    defaults->set(NetworkService::apiURLKey, closed);
    QElapsedTimer clock;
    clock.start();
    service->sendEventSync(deviceId, "app_terminating", std::nullopt, 2);
    // The limit of 2 seconds plus half a second of slack. A refused connection may end the call
    // much earlier, so there is no lower bound.
    EXPECT_LT(clock.elapsed(), 2500);
}

} // namespace
