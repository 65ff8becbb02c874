// A system tool that never ends, met by the real daemon in the simulation: it is killed at the
// runner's bound (a minute) and the work that ran it goes on; meanwhile the daemon answers.

#include "DaemonProcess.h"
#include "HelperSocketClient.h"
#include "velquist/BuildSettings.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

using namespace HelperSocketClient;

namespace {

const QString hangRequest = QStringLiteral("/run/velquist-sim/hang-dscacheutil");
const QString hungNote = QStringLiteral("/run/velquist-sim/hung-dscacheutil");

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(DaemonToolBound, AToolThatNeverEndsIsKilledAtTheBoundAndItsCallerGoesOn)
{
    if (!DaemonProcess::insideSimulation())
        GTEST_SKIP() << "runs only as root inside sim/run-in-sim";
    DaemonProcess::resetState();
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << DaemonProcess::logText().toStdString();
    const QString ownEndpoint =
        QStringLiteral("https://family.") + QString::fromUtf8(BuildSettings::velquistDNSDomain) + QStringLiteral("/dns-query/t");
    QFile hosts(QStringLiteral("/etc/hosts"));
    ASSERT_TRUE(hosts.open(QIODevice::Append));
    hosts.write("10.0.0.53 family." + QByteArray(BuildSettings::velquistDNSDomain) + "\n");
    hosts.close();
    ASSERT_TRUE(send(updateSettings({{"10.0.0.53"}, {"10.0.0.53"}, ownEndpoint, false, false}))->success);

    // The cache flush of the enabling wedges.
    QFile request(hangRequest);
    ASSERT_TRUE(request.open(QIODevice::WriteOnly));
    request.close();
    ASSERT_TRUE(send(command("enableProtection"))->success);
    ASSERT_TRUE(QTest::qWaitFor([] { return QFileInfo::exists(hungNote); }, 30000)) << DaemonProcess::logText().toStdString();
    QFile::remove(hangRequest); // later runs end normally
    const pid_t hung = pid_t(fileBytes(hungNote).trimmed().toInt());
    ASSERT_GT(hung, 0);
    EXPECT_TRUE(DaemonProcess::logMessages().contains("Flushing DNS cache..."));

    // While the work queue waits on it, the daemon answers.
    const std::optional<HelperResponse> pong = send(command("ping"));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->message, "pong");
    EXPECT_FALSE(DaemonProcess::logMessages().contains("DNS cache flushed"));

    // At the bound the tool is killed and the enabling goes on to its end.
    ASSERT_TRUE(DaemonProcess::waitForLog("Protection enabled (with firewall watchdog)", 150000))
        << DaemonProcess::logText().toStdString();
    const QStringList log = DaemonProcess::logMessages();
    EXPECT_LT(log.indexOf("DNS cache flushed"), log.indexOf("Protection enabled (with firewall watchdog)"));
    EXPECT_GE(log.indexOf("DNS cache flushed"), 0);
    EXPECT_TRUE(::kill(hung, 0) != 0 && errno == ESRCH) << "the hung tool still exists";
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

} // namespace
