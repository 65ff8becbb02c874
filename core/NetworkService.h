#pragma once

// The application's one client of the service's HTTPS device API.

#include "core/Models.h"
#include "core/RequestError.h"

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class BlockingEventSender;
class KeychainService;
class ProcessRunner;
class QNetworkReply;
class UserDefaults;

struct NetworkServiceOptions {
    // Extra trusted CA certificates (tests and the demo trust their own CA); production has none.
    QList<QSslCertificate> extraCaCertificates;
    // Multiplies every session time-out, so tests can show which one bounds a request in seconds.
    double timeoutScale = 1.0;
};

class NetworkService : public QObject {
    Q_OBJECT
public:
    using Options = NetworkServiceOptions;

    template <typename T>
    using Completion = std::function<void(const Result<T> &)>;
    using StatusCompletion = std::function<void(const StatusResult &)>;
    // HTTP status, reply body and "Retry-After", each absent when there is none.
    using NoticeCompletion =
        std::function<void(std::optional<int> status, std::optional<QByteArray> body, std::optional<QString> retryAfter)>;
    // A started notice request; abort() cancels it. Null when nothing was sent.
    using DataTask = QPointer<QNetworkReply>;

    NetworkService(UserDefaults &defaults, KeychainService &keychain, ProcessRunner &processes,
                   Options options = {}, QObject *parent = nullptr);
    ~NetworkService() override;

    static NetworkService &shared();

    static const QString defaultEnrollmentURL;
    static const QString apiURLKey;
    // Replies larger than this are cut off and fail as a transport error.
    static constexpr qint64 maxReplyBytes = 4 * 1024 * 1024;

    // The API base URL in force, read anew for every request.
    QString baseURL() const;
    QString getAPIBaseURL() const { return baseURL(); }
    void setAPIBaseURL(const QString &url);
    void clearAPIBaseURL();

    void initEnrollment(const QString &deviceId, const QString &deviceName,
                        Completion<InitEnrollmentResponse> completion);
    void checkEnrollmentStatus(const QString &deviceId, Completion<EnrollmentStatusResponse> completion);
    void checkin(const QString &deviceId, const std::optional<QString> &screenState,
                 const std::optional<QString> &tunnelState, std::optional<bool> isProtected,
                 Completion<CheckinResponse> completion);
    void sendEvent(const QString &deviceId, const QString &event, const std::optional<QString> &reason,
                   StatusCompletion completion = {});
    // Blocks the calling thread until the reply came or `timeoutSeconds` passed; runs no event loop.
    void sendEventSync(const QString &deviceId, const QString &event, const std::optional<QString> &reason,
                       double timeoutSeconds);
    void confirmUpgrade(const QString &deviceId, const QString &token, bool urlSwitched, StatusCompletion completion);
    void getDeviceStatus(const QString &deviceId, Completion<DeviceStatus> completion);
    void sendHeartbeat(const QString &deviceId, StatusCompletion completion);
    DataTask postSignedNoticeRoute(const QString &route, const QString &deviceId, const QByteArray &body,
                                   bool longPoll, NoticeCompletion completion);

    // Compares the system's resolvers ("/usr/sbin/scutil --dns") with the endpoint's host.
    void verifyDoHSettings(const std::optional<QString> &expectedEndpoint,
                           Completion<DoHVerificationResult> completion);

private:
    struct Session;
    struct Outgoing;
    struct ReplyOutcome;
    template <typename T>
    struct RecordRoute;

    std::optional<Outgoing> prepare(const QByteArray &method, const QString &path, const QByteArray &body,
                                    bool signedRoute, const QString &deviceId) const;
    void applySignature(Outgoing &outgoing, const QString &deviceId) const;
    void getCurrentDNSServers(std::function<void(const Result<QStringList> &)> completion);
    QNetworkReply *start(Session &session, const Outgoing &outgoing);
    void whenFinished(QNetworkReply *reply, std::function<void(const ReplyOutcome &)> handle);

    template <typename T>
    void requestRecord(const RecordRoute<T> &route, Completion<T> completion);
    struct StatusRoute {
        QString path;
        QByteArray body;
        bool signedRoute;
        QString deviceId;
    };
    void requestStatus(const StatusRoute &route, StatusCompletion completion,
                       const std::function<void()> &beforeSending = {});

    UserDefaults &m_defaults;
    KeychainService &m_keychain;
    ProcessRunner &m_processes;
    Options m_options;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<Session> m_longPollSession;
    std::unique_ptr<BlockingEventSender> m_eventSender;
};
