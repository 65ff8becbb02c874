#include "core/NetworkService.h"

#include "core/KeychainService.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <velquist/BuildSettings.h>

// First cut: the interface is in place; the routes are being filled in.

struct NetworkService::Session {};
class SyncSender {};

const QString NetworkService::defaultEnrollmentURL = QString::fromUtf8(BuildSettings::defaultAPIBaseURL);
const QString NetworkService::apiURLKey = QStringLiteral("com.velquist.apiBaseURL");

NetworkService::NetworkService(UserDefaults &defaults, KeychainService &keychain, ProcessRunner &processes,
                               Options options, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_keychain(keychain), m_processes(processes),
      m_options(std::move(options))
{
}

NetworkService::~NetworkService() = default;

NetworkService &NetworkService::shared()
{
    static NetworkService *instance =
        new NetworkService(UserDefaults::standard(), KeychainService::shared(), ProcessRunner::system());
    return *instance;
}

QString NetworkService::baseURL() const
{
    const std::optional<QString> override = m_defaults.string(apiURLKey);
    if (!override)
        return defaultEnrollmentURL;
    return override->endsWith(QStringLiteral("/api/v1")) ? *override : *override + QStringLiteral("/api/v1");
}

void NetworkService::setAPIBaseURL(const QString &url)
{
    m_defaults.set(apiURLKey, url);
}

void NetworkService::clearAPIBaseURL()
{
    m_defaults.remove(apiURLKey);
}

void NetworkService::initEnrollment(const QString &, const QString &, Completion<InitEnrollmentResponse> completion)
{
    completion(RequestError(NetworkError::invalidURL()));
}

void NetworkService::checkEnrollmentStatus(const QString &, Completion<EnrollmentStatusResponse> completion)
{
    completion(RequestError(NetworkError::invalidURL()));
}

void NetworkService::checkin(const QString &, const std::optional<QString> &, const std::optional<QString> &,
                             std::optional<bool>, Completion<CheckinResponse> completion)
{
    completion(RequestError(NetworkError::invalidURL()));
}

void NetworkService::sendEvent(const QString &, const QString &, const std::optional<QString> &,
                               StatusCompletion completion)
{
    if (completion)
        completion(RequestError(NetworkError::invalidURL()));
}

void NetworkService::sendEventSync(const QString &, const QString &, const std::optional<QString> &, double) {}

void NetworkService::confirmUpgrade(const QString &, const QString &, bool, StatusCompletion completion)
{
    completion(RequestError(NetworkError::invalidURL()));
}

void NetworkService::getDeviceStatus(const QString &, Completion<DeviceStatus> completion)
{
    completion(RequestError(NetworkError::invalidURL()));
}

void NetworkService::sendHeartbeat(const QString &, StatusCompletion completion)
{
    completion(RequestError(NetworkError::invalidURL()));
}

NetworkService::DataTask NetworkService::postSignedNoticeRoute(const QString &, const QString &, const QByteArray &,
                                                               bool, NoticeCompletion completion)
{
    completion(std::nullopt, std::nullopt, std::nullopt);
    return {};
}

void NetworkService::verifyDoHSettings(const std::optional<QString> &, Completion<DoHVerificationResult> completion)
{
    completion(RequestError(NetworkError::invalidURL()));
}
