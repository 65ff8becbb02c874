// The service's plumbing: scripted replies, request recording, reply framing on the wire.
#include "HttpsClient.h"
#include "devservice/DevService.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTest>

#include <gtest/gtest.h>

using namespace devservice;

namespace {

// Gives each test a running service of its own and a client that accepts its certificate
// authority.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }

    // Must stay above client, whose initializer reads the certificate from it. That happens before
    // SetUp calls start, so the certificates have to exist from construction on.
    DevService service;
    HttpsClient client{service.certificates().caCertPem};
};

// Everything the server sends for one raw request, read until it closes the connection.
QByteArray rawExchange(DevService &service, const QByteArray &request)
{
    // A bare TLS socket shows the bytes as sent, including the headers that frame the body, which
    // an HTTP client would interpret and hide.
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the system's authorities for this socket, so the handshake succeeds only with a
    // certificate issued by the service's own.
    tls.setCaCertificates(QSslCertificate::fromData(service.certificates().caCertPem));
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), service.port());
    if (!socket.waitForEncrypted(5000))
        return "handshake failed: " + socket.errorString().toUtf8();
    socket.write(request);
    QByteArray received;
    const bool closed = QTest::qWaitFor(
        [&] {
            // Reads on every pass so that the data is collected while the loop waits for the
            // server to close.
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    // Picks up bytes that arrived between the last read and the close.
    received += socket.readAll();
    if (!closed)
        received += "\n<connection still open>";
    return received;
}

} // namespace

TEST_F(DevServiceTest, ScriptedReplyReplacesTheRouteAndEveryRequestIsRecorded)
{
    Reply reply;
    reply.status = 429;
    reply.body = R"({"error":"slow_down"})";
    reply.headers = {{"Retry-After", "30"}};
    // The script is set without a query, yet it answers the request with "?since=abc": matching
    // uses the path alone, and the query is recorded separately.
    service.script("POST", "/api/v1/device/notices", reply);

    const auto response = client.send("POST", service.apiBaseURL() + "/device/notices?since=abc", "{\"a\":1}",
                                      {{"Content-Type", "application/json"}, {"X-Test", "yes"}});
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.body, reply.body);
    EXPECT_EQ(response.header("Retry-After"), "30");
    // The scripted reply names no content type, so this is the default.
    EXPECT_EQ(response.header("Content-Type"), "application/json");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/device/notices");
    EXPECT_EQ(requests[0].query, "since=abc");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    // Header names are looked up without regard to case, and an absent header reads as an empty
    // string.
    EXPECT_EQ(requests[0].header("x-test"), "yes");
    EXPECT_EQ(requests[0].header("X-Absent"), "");
    for (const auto &header : requests[0].headers)
        EXPECT_NE(header.first, "REMOTE_ADDR");

    // The script is bound to its method and path; other routes keep the built-in answers.
    EXPECT_EQ(client.send("GET", service.apiBaseURL() + "/device/notices").status, 404);
    service.clearScripts();
    // The built-in route wants a poll's body.
    EXPECT_EQ(client.send("POST", service.apiBaseURL() + "/device/notices").status, 400);
    // The scripted POST, the GET and the second POST. Clearing the scripts leaves the record
    // alone.
    EXPECT_EQ(service.requests().size(), 3u);
    service.clearRequests();
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DevServiceTest, UnknownRouteGetsNotFoundWithErrorBody)
{
    const auto response = client.send("GET", service.origin() + "/nowhere");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, R"({"error":"not_found","message":"no such route"})");
}

TEST_F(DevServiceTest, NoBodyReplyHasNoFramingAndClosesTheConnection)
{
    Reply reply;
    reply.status = 500;
    reply.noBody = true;
    service.script("GET", "/empty", reply);

    // The request does not ask for the connection to be closed, so the close that rawExchange
    // waits for has to come from the server.
    const QByteArray wire = rawExchange(service, "GET /empty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(wire.startsWith("HTTP/1.1 500")) << wire.constData();
    const QByteArray lower = wire.toLower();
    EXPECT_FALSE(lower.contains("content-length")) << wire.constData();
    EXPECT_FALSE(lower.contains("transfer-encoding")) << wire.constData();
    // Nothing follows the blank line after the headers. This also proves the close, since an open
    // connection would have put the marker at the end.
    EXPECT_TRUE(wire.endsWith("\r\n\r\n")) << wire.constData();

    const auto response = client.send("GET", service.origin() + "/empty");
    EXPECT_EQ(response.status, 500);
    EXPECT_TRUE(response.body.isEmpty());
}

TEST_F(DevServiceTest, EmptyBodyReplyIsFramedWithZeroLength)
{
    Reply reply;
    reply.status = 204;
    reply.body.clear();
    service.script("GET", "/empty", reply);

    // Asks for the close, so that rawExchange ends with the reply instead of waiting out its five
    // seconds.
    const QByteArray wire = rawExchange(service, "GET /empty HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(wire.startsWith("HTTP/1.1 204")) << wire.constData();
    EXPECT_FALSE(wire.toLower().contains("transfer-encoding")) << wire.constData();
}

TEST_F(DevServiceTest, DelayedReplyIsHeldAndStopEndsTheHold)
{
    Reply reply;
    reply.delayMs = 300;
    reply.body = "{}";
    service.script("GET", "/slow", reply);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(client.send("GET", service.origin() + "/slow").status, 200);
    EXPECT_GE(timer.elapsed(), 300);

    // A hold far longer than any test must not keep stop() waiting.
    reply.delayMs = 60 * 60 * 1000;
    service.script("GET", "/slow", reply);
    // client.send returns only with a response, which would take an hour here, so this request is
    // made asynchronously.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(service.origin() + "/slow"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(service.certificates().caCertPem));
    request.setSslConfiguration(tls);
    // The manager owns the reply and deletes it at the end of the test, finished or not.
    QNetworkReply *pending = manager.get(request);
    // The first /slow request is already on record, so a count of 2 means this one has arrived and
    // stop() meets a hold in progress.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.requests().size() == 2; }, 5000));
    service.stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pending->isFinished(); }, 5000));
}

TEST(DevServiceCertificates, ServerNamesLoopbackAndExtraHostsAndRefusesOddNames)
{
    const Certificates certificates = makeTestCertificates({QStringLiteral("dns.velquist.example")});
    const auto server = QSslCertificate::fromData(certificates.serverCertPem);
    ASSERT_EQ(server.size(), 1);
    const auto names = server[0].subjectAlternativeNames();
    // A numeric host is matched against the certificate's IP entries and not its DNS names, so the
    // loopback address needs an entry of its own kind.
    EXPECT_TRUE(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(names.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
    EXPECT_TRUE(names.values(QSsl::DnsEntry).contains(QStringLiteral("dns.velquist.example")));

    // Subject alternative names are commonly written as a comma-separated list, where this text
    // would read as two entries. An empty name is refused as well.
    EXPECT_THROW(makeTestCertificates({QStringLiteral("a.example,DNS:evil.example")}), std::invalid_argument);
    EXPECT_THROW(makeTestCertificates({QString()}), std::invalid_argument);
}

TEST(DevServiceStart, TwoServicesGetTheirOwnPortsAndAStoppedOneRefusesConnections)
{
    DevService first;
    DevService second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    EXPECT_NE(first.port(), second.port());
    EXPECT_EQ(first.apiBaseURL(), QStringLiteral("https://127.0.0.1:%1/api/v1").arg(first.port()));

    // The same port a second time cannot be bound.
    DevService clash;
    // The first service must still be running here, or its port would be free to bind.
    EXPECT_FALSE(clash.start(first.port()));

    // Trusts the first service's own authority, so the status below cannot come from a rejected
    // certificate.
    HttpsClient client(first.certificates().caCertPem);
    first.stop();
    // A status of 0 means that no HTTP response arrived at all.
    EXPECT_EQ(client.send("GET", first.origin() + "/").status, 0);
}
