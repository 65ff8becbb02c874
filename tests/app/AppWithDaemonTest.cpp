// The application and the daemon together, for real: the fake service over HTTPS, the real daemon
// and the real program offscreen, all in the simulation (sim/), where the system tools are ours and
// the service's host name is mapped in the namespace's own /etc/hosts.

#include "DaemonProcess.h"
#include "HelperSocketClient.h"
#include "core/AppState.h"
#include "core/DemoTrust.h"
#include "core/NetworkService.h"
#include "devservice/DevService.h"
#include "platform/UserDefaults.h"
#include "velquist/BuildSettings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <QDir>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace HelperSocketClient;

const QString deviceId = QStringLiteral("dev-4f1c2a9e");
// On the service's own DNS domain, as a real endpoint is.
const QString serviceHost = QStringLiteral("family.") + QString::fromUtf8(BuildSettings::velquistDNSDomain);

const auto tool = &DaemonProcess::toolOutput;
const auto adminToken = &DaemonProcess::adminToken;
const auto daemonStatus = [] { return HelperSocketClient::status(); };

// The events the service received from the device, as (event, reason).
QList<QPair<QString, QString>> receivedEvents(const devservice::DevService &service)
{
    QList<QPair<QString, QString>> events;
    for (const devservice::RecordedRequest &request : service.requests()) {
        if (request.method != "POST" || request.path != "/api/v1/device/event")
            continue;
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (body.value("device_id").toString() == deviceId)
            events.append({body.value("event").toString(), body.value("reason").toString()});
    }
    return events;
}

class AppWithDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonProcess::insideSimulation())
            GTEST_SKIP() << "runs only as root inside sim/run-in-sim";
        ASSERT_TRUE(runtime.isValid() && config.isValid());
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
        DaemonProcess::resetState();

        QFile hosts(QStringLiteral("/etc/hosts"));
        ASSERT_TRUE(hosts.open(QIODevice::Append));
        hosts.write(("127.0.0.1\t" + serviceHost + "\n").toUtf8());
        hosts.close();

        service.setPublicHost(serviceHost);
        service.addEnrolledDevice(deviceId, QStringLiteral("Mac"));
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(daemon.start()) << DaemonProcess::logText().toStdString();
    }

    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.terminate();
            program.waitForFinished(30000);
        }
    }

    // A device enrolled before the signing upgrade: its record names the service's endpoint.
    void enroll(const QString &endpoint = {})
    {
        const QString caFile = config.filePath(QStringLiteral("service-ca.pem"));
        QFile ca(caFile);
        ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
        ca.write(service.certificates().caCertPem);
        ca.close();
        const QJsonObject record{{"device_id", deviceId},
                                 {"device_name", "Mac"},
                                 {"enrolled_at", "2025-03-01T08:30:00Z"},
                                 {"doh_endpoint", endpoint.isEmpty() ? service.plainDoHEndpoint() : endpoint},
                                 {"doh_base_url", service.publicOrigin()}};
        UserDefaults defaults(config.filePath(QStringLiteral("velquist/com.velquist.childmac.ini")));
        ASSERT_TRUE(defaults.set(AppState::deviceInfoKey, QJsonDocument(record).toJson(QJsonDocument::Compact)).ok());
        ASSERT_TRUE(defaults.set(NetworkService::apiURLKey, service.publicOrigin() + QStringLiteral("/api/v1")).ok());
        ASSERT_TRUE(defaults.set(QString::fromLatin1(DemoTrust::key), caFile).ok());
    }

    // A failed start fails the test: call it under ASSERT_NO_FATAL_FAILURE.
    void startProgram(const QString &path = QStringLiteral(VELQUIST_CHILD_MAC_PATH), std::optional<uid_t> user = std::nullopt)
    {
        QProcessEnvironment env;
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("XDG_CONFIG_HOME", config.path());
        env.insert("HOME", config.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PATH", "/usr/bin:/bin");
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        if (user) {
            for (const QString &folder : {runtime.path(), config.path()})
                ASSERT_EQ(::system(QStringLiteral("chown -R %1 '%2'").arg(*user).arg(folder).toLocal8Bit().constData()), 0);
            program.setChildProcessModifier([uid = *user] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                    ::_exit(126);
            });
        }
        program.start(path, {});
        ASSERT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();
    }

    // Waits, reading the program's output, until `condition` holds.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs = 60000)
    {
        return QTest::qWaitFor(
            [&] {
                output += program.readAll();
                return condition();
            },
            timeoutMs);
    }

    std::string diagnostics()
    {
        output += program.readAll();
        return "--- application ---\n" + output.toStdString() + "--- daemon ---\n" + DaemonProcess::logText().toStdString();
    }

    devservice::DevService service{devservice::makeTestCertificates({serviceHost})};
    DaemonProcess daemon;
    QTemporaryDir runtime;
    QTemporaryDir config;
    QProcess program;
    QByteArray output;
};

TEST_F(AppWithDaemon, TheApplicationProtectsThroughTheDaemonAndReportsWhenProtectionIsTurnedOff)
{
    ASSERT_NO_FATAL_FAILURE(enroll());
    ASSERT_NO_FATAL_FAILURE(startProgram());

    // The application hands the endpoint's addresses to the daemon and enables protection.
    std::optional<HelperStatus> status;
    ASSERT_TRUE(waitFor([&] {
        status = daemonStatus();
        return status && status->isProtectionEnabled && status->isDNSEnforcementActive && status->isFirewallActive;
    })) << diagnostics();
    EXPECT_TRUE(status->currentDNSServers.contains("127.0.0.1")) << status->currentDNSServers.join(' ').toStdString();

    // What the simulated tools now hold: DNS pinned to the endpoint's address, the anchor loaded.
    EXPECT_EQ(tool("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi"}), "127.0.0.1\n");
    EXPECT_TRUE(tool("/sbin/pfctl", {"-s", "info"}).contains("Status: Enabled"));
    const QString anchor = tool("/sbin/pfctl", {"-a", "com.velquist", "-s", "rules"});
    EXPECT_TRUE(anchor.contains("pass out quick proto udp from any to 127.0.0.1 port = 53 keep state")) << anchor.toStdString();

    // The application's own helper fields, as its status read left them.
    ASSERT_TRUE(waitFor([&] { return output.contains("Helper status - Protection: true, DNS: true, Firewall: true"); }))
        << diagnostics();

    // Turned off with the administrator's token: the next status read reports it to the service.
    const std::optional<HelperResponse> disabled = send(command(QStringLiteral("disableProtection"), adminToken()));
    ASSERT_TRUE(disabled && disabled->success);
    const QPair<QString, QString> off{QStringLiteral("protection_off"), QStringLiteral("protection_disabled")};
    ASSERT_TRUE(waitFor([&] { return receivedEvents(service).contains(off); })) << diagnostics();
    EXPECT_TRUE(output.contains("Helper status - Protection: false")) << diagnostics();
    EXPECT_EQ(receivedEvents(service).count(off), 1);
}

// As on a real machine: an ordinary user runs the program installed at its own path. It cannot read
// the token file, so the daemon takes its settings only because the endpoint is on the service's own
// DNS domain; a copy of the same program anywhere else is refused.
TEST_F(AppWithDaemon, AnOrdinaryUserIsTrustedOnlyFromTheInstalledPath)
{
    const uid_t nobody = 65534;
    const QString installed = QString::fromUtf8(BuildSettings::applicationExecutablePath);
    const QString installRoot = installed.section('/', 0, 1); // "/opt": a scratch one in this namespace
    ASSERT_EQ(::mount("velquist-app-install", QFile::encodeName(installRoot).constData(), "tmpfs", 0, "mode=0755"), 0);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(installed).path()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELQUIST_CHILD_MAC_PATH), installed));
    ASSERT_EQ(::chmod(QFile::encodeName(installed).constData(), 0755), 0);
    // The daemon takes a user's endpoint only on the usual HTTPS port; this one is never queried.
    const QString endpoint = QStringLiteral("https://") + serviceHost + QStringLiteral("/dns-query");
    service.script("POST", "/api/v1/device/checkin",
                   devservice::Reply{200, QJsonDocument(QJsonObject{{"status", "ok"}, {"success", true},
                                                                    {"doh_endpoint", endpoint},
                                                                    {"doh_base_url", service.publicOrigin()}})
                                              .toJson(QJsonDocument::Compact)});
    ASSERT_NO_FATAL_FAILURE(enroll(endpoint));

    // A copy elsewhere, run by the same user: the daemon refuses it.
    QTemporaryDir elsewhere(QStringLiteral("/run/velquist-app-copy.XXXXXX"));
    ASSERT_TRUE(elsewhere.isValid());
    ::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755);
    const QString copy = elsewhere.filePath(QStringLiteral("VelquistChildMac"));
    ASSERT_TRUE(QFile::copy(installed, copy));
    ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(startProgram(copy, nobody));
    ASSERT_TRUE(waitFor([&] { return output.contains("Failed to get helper status: Request failed: Unauthorized"); }))
        << diagnostics();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    ASSERT_FALSE(daemonStatus().value_or(HelperStatus{}).isProtectionEnabled);
    output.clear();

    // The installed program: no token, accepted for the service's own domain.
    ASSERT_NO_FATAL_FAILURE(startProgram(installed, nobody));
    std::optional<HelperStatus> status;
    ASSERT_TRUE(waitFor([&] {
        status = daemonStatus();
        return status && status->isProtectionEnabled && status->isDNSEnforcementActive;
    })) << diagnostics();
    EXPECT_TRUE(waitFor([&] { return output.contains("Helper protection enabled"); })) << diagnostics();
    EXPECT_FALSE(output.contains("Failed to sync settings")) << diagnostics();
}

} // namespace
