/*
 * Builds a complete running system inside one test process and gives a test ways to drive it and
 * watch it. `setUp` works in dependency order: private folders and environment, host name mapping,
 * service, daemon, notification server, then the settings that point the application at the
 * service. Only after it succeeds may `launchApplication` run, since that creates the application
 * from the shared services. From then on `waitFor` turns the event loop, while the other methods
 * read the daemon's status, the notification server's record and the service's journal.
 */
#include "Story.h"

#include "app/SharedServices.h"
#include "app/VelquistChildMacApp.h"
#include "core/DemoTrust.h"
#include "core/NetworkService.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

#include <sys/stat.h>

namespace {

const QString notificationService = QStringLiteral("org.freedesktop.Notifications");
// Used both for the API address written to the settings and for matching in `requestsTo`, so the
// two must stay the same.
const QByteArray apiPrefix = "/api/v1";

} // namespace

// The certificate is issued for the same name that `setUp` maps in /etc/hosts, so the host name
// check of an HTTPS client can succeed.
Story::Story() : service(devservice::makeTestCertificates({serviceHost})) {}

Story::~Story()
{
    // The destructor body runs before any member is destroyed, so the application object still
    // exists while its notification server is stopped.
    if (m_notificationServer.state() != QProcess::NotRunning) {
        m_notificationServer.kill();
        m_notificationServer.waitForFinished(10000);
    }
}

QString Story::unavailableReason()
{
    if (!DaemonProcess::insideSimulation())
        return QStringLiteral("runs only as root inside sim/run-in-sim");
    if (!QDBusConnection::sessionBus().isConnected())
        return QStringLiteral("needs a private session bus with a Secret Service (tests/support/with-secret-service)");
    return {};
}

// Always returns false, so `setUp` can store the reason and leave in one statement.
bool Story::fail(const QString &why)
{
    m_failure = why;
    return false;
}

bool Story::setUp()
{
    // The user's own folders: the settings, the single-instance and runtime files, the home folder.
    if (!m_home.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString config = m_home.filePath(QStringLiteral("config"));
    const QString runtime = m_home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(config);
    QDir().mkpath(runtime);
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    // Set before the notification server starts, because a QProcess child inherits the environment
    // as it is at its start.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qputenv("HOME", QFile::encodeName(m_home.path()));

    QFile hosts(QStringLiteral("/etc/hosts"));
    // Append mode keeps the entries already in the file, such as those for localhost.
    if (!hosts.open(QIODevice::Append))
        return fail(QStringLiteral("cannot map the service's host in /etc/hosts"));
    hosts.write(("127.0.0.1\t" + serviceHost + "\n").toUtf8());
    hosts.close();

    service.setPublicHost(serviceHost);
    service.setOfferUpgrade(true);
    if (!service.start())
        return fail(QStringLiteral("the fake service did not start"));

    DaemonProcess::resetState();
    if (!daemon.start())
        return fail(QStringLiteral("the daemon did not start:\n") + DaemonProcess::logText());

    m_notificationServer.setProgram(QStringLiteral(FAKE_NOTIFICATION_SERVER));
    m_notificationServer.setProcessChannelMode(QProcess::ForwardedChannels);
    m_notificationServer.start();
    // `start` returns before the program has claimed its bus name. Going on without this wait
    // could let an early notification find no receiver.
    if (!waitFor([] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(notificationService).value(); }, 30000))
        return fail(QStringLiteral("the notification server did not take its name on the session bus"));

    // What the demo's settings hold: the service's API and the CA of its certificate.
    const QString caFile = m_home.filePath(QStringLiteral("service-ca.pem"));
    QFile ca(caFile);
    if (!ca.open(QIODevice::WriteOnly) || ca.write(service.certificates().caCertPem) < 0)
        return fail(QStringLiteral("cannot write the service's CA"));
    ca.close();
    // The setting for the CA holds the path of the file, not its contents, so the temporary folder
    // must outlive the application's use of it. The API setting becomes the service's origin
    // followed by "/api/v1".
    UserDefaults defaults(config + QStringLiteral("/velquist/com.velquist.childmac.ini"));
    if (!defaults.set(NetworkService::apiURLKey, service.publicOrigin() + QString::fromLatin1(apiPrefix)).ok() ||
        !defaults.set(QString::fromLatin1(DemoTrust::key), caFile).ok())
        return fail(QStringLiteral("cannot write the application's settings"));
    return true;
}

void Story::launchApplication()
{
    if (!SharedServices::wire())
        qFatal("the shared services are not wired completely");
    m_app = std::make_unique<VelquistChildMacApp>(SharedServices::appServices(), [] {});
    m_app->launch();
}

bool Story::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    // Events are processed between checks, so the application's timers and sockets keep working.
    // The condition is called repeatedly and should tolerate that; a timeout gives false.
    return QTest::qWaitFor(condition, timeoutMs);
}

bool Story::daemonProtects()
{
    // No status counts as unprotected, so this can be polled while the daemon is not answering
    // yet.
    const std::optional<HelperStatus> status = HelperSocketClient::status();
    return status && status->isProtectionEnabled && status->isDNSEnforcementActive && status->isFirewallActive;
}

namespace {

// The call blocks until a reply or an error arrives. An error comes back as a message too, so
// callers must judge the result themselves.
QDBusMessage control(const QString &method, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(notificationService, QStringLiteral("/control"),
                                                          QStringLiteral("com.velquist.test.Notifications"), method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message);
}

} // namespace

QList<QJsonObject> Story::notificationCalls(const QString &method) const
{
    QList<QJsonObject> found;
    // The reply's first argument is JSON text. A missing argument or text that is no JSON array
    // ends as an empty list, so a polling caller simply tries again.
    const QJsonArray all = QJsonDocument::fromJson(control(QStringLiteral("Calls"), {}).arguments().value(0).toString().toUtf8()).array();
    for (const QJsonValue &call : all) {
        if (call.toObject().value("method").toString() == method)
            found.append(call.toObject());
    }
    return found;
}

bool Story::controlNotifications(const QString &method, const QVariantList &arguments) const
{
    return control(method, arguments).type() == QDBusMessage::ReplyMessage;
}

QString Story::pendingDeviceId() const
{
    const QStringList pending = service.pendingEnrollments();
    return pending.size() == 1 ? pending.first() : QString();
}

std::vector<devservice::RecordedRequest> Story::requestsTo(const QByteArray &apiPath) const
{
    std::vector<devservice::RecordedRequest> found;
    for (const devservice::RecordedRequest &request : service.requests()) {
        // The whole path must match: "/device/event" finds "/api/v1/device/event" but nothing
        // below it, so a path with a device id needs that id in the argument.
        if (request.path == apiPrefix + apiPath)
            found.push_back(request);
    }
    return found;
}

QString Story::diagnostics() const
{
    return QStringLiteral("--- daemon log ---\n") + DaemonProcess::logText();
}
