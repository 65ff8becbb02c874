/*
 * Tests the DNS-over-HTTPS probe in two layers. The first group checks the query bytes and the
 * validation of answers as plain functions, without a network. The second sends real probes
 * through a ProbeSession to a local service whose CA the session is told to trust. Each probe must
 * complete exactly once, whether it is refused at the start, answered, timed out or ended with its
 * session.
 */
#include "core/DoHProbe.h"
#include "devservice/DevService.h"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the tables can group bytes with
// spaces.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

TEST(DoHProbeQuery, WireBytes)
{
    // A 12-byte header opens with the id, 12 34. Each label follows with its length in front, 01
    // 61 and 01 62, then a zero byte ends the name and four bytes give type and class.
    EXPECT_EQ(DoHProbe::buildQuery("a.b", 0x1234).toHex(' '),
              QByteArray("12 34 01 00 00 01 00 00 00 00 00 00 01 61 01 62 00 00 01 00 01"));
    // Empty labels are dropped, because a zero length in the middle would end the name early.
    EXPECT_EQ(DoHProbe::buildQuery(".a..b.", 0x1234), DoHProbe::buildQuery("a.b", 0x1234));
    EXPECT_EQ(DoHProbe::buildQuery("", 7), hex("000701000001000000000000" "00" "00010001"));

    const QByteArray longLabel(70, 'x');
    const QByteArray cut = DoHProbe::buildQuery(QString::fromLatin1(longLabel) + ".io", 1);
    // The header fills bytes 0 to 11, so byte 12 is the first length. The 70 characters are cut to
    // 63, the longest label DNS allows; they fill bytes 13 to 75, and the next label starts at 76.
    EXPECT_EQ(quint8(cut[12]), 63);
    EXPECT_EQ(cut.mid(13, 63), longLabel.left(63));
    EXPECT_EQ(cut.mid(76, 4), QByteArray("\x02io\x00", 4));

    // Labels are their UTF-8 bytes, case and all.
    EXPECT_EQ(DoHProbe::buildQuery(QStringLiteral("Ré"), 1).mid(12, 5), QByteArray("\x03R\xc3\xa9\x00", 5));
}

TEST(DoHProbeQuery, AnswerValidation)
{
    struct Case {
        const char *name;
        QByteArray reply;
        bool expected;
    };
    // An answer needs at least the 12 header bytes, the id of the query, the response bit and a
    // result code of 0. In 8183 the response bit is set but the low four bits are 3, so it fails;
    // 0180 lacks the response bit. Records after the header do not matter.
    const std::vector<Case> cases = {
        {"bare header, NOERROR", hex("1234 8180 0000 0000 0000 0000"), true},
        {"NXDOMAIN", hex("1234 8183 0000 0000 0000 0000"), false},
        {"SERVFAIL", hex("1234 8182 0001 0000 0000 0000"), false},
        {"not a response", hex("1234 0180 0000 0000 0000 0000"), false},
        {"other id", hex("1235 8180 0000 0000 0000 0000"), false},
        {"11 bytes", hex("1234 8180 0000 0000 0000 00"), false},
        {"empty", QByteArray(), false},
        {"HTML", "<!DOCTYPE html><html><body>Not found</body></html>", false},
        {"with answer records", hex("1234 8580 0001 0001 0000 0000 00 0001 0001 c00c 0001 0001 0000003c 0004 7f000001"),
         true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DoHProbe::isValidAnswer(c.reply, 0x1234), c.expected) << c.name;
}

class DoHProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start());
        session.setExtraCaCertificates(QSslCertificate::fromData(service.certificates().caCertPem));
    }

    // Probes and waits; also tells whether the completion ran off the calling thread.
    bool probe(const QString &endpoint, double timeout = 5)
    {
        // Atomic because the completion writes them on another thread while this one polls.
        std::atomic<int> calls = 0;
        std::atomic<bool> verdict = false;
        std::atomic<bool> offThread = false;
        QThread *caller = QThread::currentThread();
        DoHProbe::probe(endpoint, std::nullopt, timeout, session, [&](bool ok) {
            verdict = ok;
            offThread = QThread::currentThread() != caller;
            // Counted last: the waiting thread goes on once it sees the count, and by then the
            // other two values must be set.
            ++calls;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 10000));
        QTest::qWait(20); // a second call would show up here
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(offThread);
        return verdict;
    }

    devservice::DevService service;
    ProbeSession session;
};

TEST_F(DoHProbeTest, RefusedEndpointsCompleteBeforeProbeReturnsWithoutTraffic)
{
    const QString httpEndpoint = QStringLiteral("http://127.0.0.1:%1/dns-query").arg(service.port());
    for (const QString &endpoint : {httpEndpoint, QStringLiteral("HTTPS://127.0.0.1/dns-query"),
                                    QStringLiteral("not a url"), QStringLiteral("https://exa mple/dns-query"),
                                    QString()}) {
        // Plain variables are enough here, as a refused endpoint completes inside the call, on
        // this thread. The check right after it relies on that.
        int calls = 0;
        bool verdict = true;
        DoHProbe::probe(endpoint, std::nullopt, 5, session, [&](bool ok) {
            verdict = ok;
            ++calls;
        });
        EXPECT_EQ(calls, 1) << endpoint.toStdString();
        EXPECT_FALSE(verdict) << endpoint.toStdString();
    }
    QTest::qWait(50);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DoHProbeTest, RealEndpointPassesWithAQueryForItsOwnHost)
{
    EXPECT_TRUE(probe(service.plainDoHEndpoint()));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto &sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/dns-query");
    EXPECT_TRUE(sent.query.isEmpty());
    EXPECT_EQ(sent.header("Content-Type"), "application/dns-message");
    EXPECT_EQ(sent.header("Accept"), "application/dns-message");
    EXPECT_TRUE(sent.header("X-VQ-Signature").isEmpty());
    // The id is random, so it is read from the first two bytes, high byte first, and used to build
    // the expected query for comparison.
    const quint16 id = quint16((quint8(sent.body[0]) << 8) | quint8(sent.body[1]));
    EXPECT_NE(id, 0);
    EXPECT_EQ(sent.body, DoHProbe::buildQuery("127.0.0.1", id));
}

TEST_F(DoHProbeTest, FailingOrBadRepliesFail)
{
    service.setDoHFailing(true);
    EXPECT_FALSE(probe(service.plainDoHEndpoint()));
    service.setDoHFailing(false);

    EXPECT_FALSE(probe(service.plainDoHEndpoint() + "/0123456789abcdefghijklmnop")); // unknown token: 404

    struct Case {
        const char *name;
        devservice::Reply reply;
    };
    devservice::Reply html;
    html.body = "<html><body>It works</body></html>";
    html.contentType = "text/html";
    devservice::Reply truncated;
    truncated.body = hex("1234 8180 0000 0000 0000");
    truncated.contentType = "application/dns-message";
    devservice::Reply noBody;
    noBody.noBody = true;
    for (const Case &c : std::vector<Case>{{"HTML", html}, {"truncated", truncated}, {"no body", noBody}}) {
        service.script("POST", "/scripted", c.reply);
        EXPECT_FALSE(probe(service.origin() + "/scripted")) << c.name;
    }
}

TEST_F(DoHProbeTest, UntrustedCertificateAndTimeOutFail)
{
    ProbeSession untrusting;
    // -1 means no verdict yet; the completion turns it into 0 or 1.
    std::atomic<int> verdict = -1;
    DoHProbe::probe(service.plainDoHEndpoint(), std::nullopt, 5, untrusting, [&](bool ok) { verdict = ok; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return verdict != -1; }, 10000));
    EXPECT_EQ(verdict, 0);

    devservice::Reply slow;
    slow.delayMs = 5000;
    service.script("POST", "/slow", slow);
    // The reply is held back for 5 seconds and the probe allows 0.3, so the time-out has to come
    // first.
    EXPECT_FALSE(probe(service.origin() + "/slow", 0.3));
}

TEST_F(DoHProbeTest, SessionGoingAwayEndsProbesInFlight)
{
    devservice::Reply slow;
    slow.delayMs = 5000;
    service.script("POST", "/slow", slow);
    auto shortLived = std::make_unique<ProbeSession>();
    shortLived->setExtraCaCertificates(QSslCertificate::fromData(service.certificates().caCertPem));
    std::atomic<int> calls = 0;
    DoHProbe::probe(service.origin() + "/slow", std::nullopt, 10, *shortLived, [&](bool ok) {
        EXPECT_FALSE(ok);
        ++calls;
    });
    // The session may go only once the request has reached the service; otherwise the test would
    // not cover a probe in flight.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.requests().empty(); }, 5000));
    shortLived.reset();
    // Checked without waiting: the completion must have run by the time the session is destroyed,
    // as it writes to locals of this function.
    EXPECT_EQ(calls, 1);
}
