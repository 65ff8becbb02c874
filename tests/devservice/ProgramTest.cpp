// The devservice program as the demo runs it: options, the CA file, request lines, orderly stop.
#include "HttpsClient.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Returns the body alone, so a failed request surfaces as an empty object where the caller parses
// it.
QByteArray post(HttpsClient &client, const QString &url, const QJsonObject &object)
{
    return client
        .send("POST", url, QJsonDocument(object).toJson(QJsonDocument::Compact),
              {{"Content-Type", "application/json"}})
        .body;
}

} // namespace

TEST(DevServiceProgram, ServesEnrollmentAndUpgradeAndLogsRequestsWithoutSecrets)
{
    QTemporaryDir dir;
    const QString caFile = dir.filePath("ca.pem");
    QProcess program;
    // With a zero delay the first status query finds the enrollment completed, and the offer
    // option makes the check-in below carry an upgrade.
    program.start(DEVSERVICE_PROGRAM, {"--ca-out", caFile, "--complete-after", "0", "--offer-upgrade"});
    ASSERT_TRUE(program.waitForStarted(5000));
    QByteArray output;
    QRegularExpressionMatch listening;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Each read drains the pipe and the line may arrive in pieces, so the output is
            // accumulated and searched as a whole. The log checks at the end use the same buffer.
            output += program.readAllStandardOutput();
            listening = QRegularExpression("listening on (https://127\\.0\\.0\\.1:\\d+)").match(QString::fromUtf8(output));
            return listening.hasMatch();
        },
        5000))
        << output.constData();

    // Read after the listening line has appeared, since the program writes this file itself while
    // starting.
    QFile ca(caFile);
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    HttpsClient client(ca.readAll());
    const QString api = listening.captured(1) + "/api/v1";
    const QString deviceId = QJsonDocument::fromJson(post(client, api + "/enrollment/init",
                                                          {{"device_id", "x"}, {"device_name", "Mac"}, {"device_type", "macos"}}))
                                 .object()["device_id"]
                                 .toString();
    // Not just a check: the device has to be enrolled before its check-in can succeed.
    const auto status = QJsonDocument::fromJson(client.send("GET", api + "/enrollment/status/" + deviceId).body).object();
    EXPECT_EQ(status["status"], "completed");

    const auto offer = QJsonDocument::fromJson(post(client, api + "/device/checkin", {{"device_id", deviceId}, {"device_type", "macos"}}))
                           .object()["upgrade"]
                           .toObject();
    ASSERT_FALSE(offer.isEmpty());
    const QString token = offer["doh_token"].toString();
    // The reply is not looked at. The request is made for the log line it leaves, which must show
    // <token> in place of the real one.
    client.send("POST", offer["doh_endpoint"].toString(), QByteArray::fromHex("1234010000010000000000000000010001"),
                {{"Content-Type", "application/dns-message"}});

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(5000));
    // On Unix a process killed by an unhandled SIGTERM would count as crashed, so a normal exit
    // shows that the program handled the request to stop.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // Picks up what was written after the first read; without it the request lines below would be
    // missing.
    output += program.readAllStandardOutput();
    EXPECT_TRUE(output.contains("POST /api/v1/enrollment/init -> 200")) << output.constData();
    EXPECT_TRUE(output.contains("POST /dns-query/<token> -> 200")) << output.constData();
    EXPECT_FALSE(output.contains(token.toUtf8())) << output.constData();
    EXPECT_FALSE(output.contains(offer["device_secret"].toString().toUtf8())) << output.constData();
}

TEST(DevServiceProgram, RefusesBadOptions)
{
    for (const QStringList &arguments : {QStringList{"--port", "70000"}, QStringList{"--complete-after", "soon"},
                                         QStringList{"--public-host", "bad host"}, QStringList{"--notice-after", "-1"}}) {
        QProcess program;
        program.start(DEVSERVICE_PROGRAM, arguments);
        // A program that accepted the option would go on serving and fail here by running into the
        // 5 second limit.
        ASSERT_TRUE(program.waitForFinished(5000));
        EXPECT_EQ(program.exitCode(), 2) << arguments.join(' ').toStdString();
        EXPECT_FALSE(program.readAllStandardError().isEmpty());
    }
}
