#include "core/NetworkService.h"

#include "core/BlockingEventSender.h"
#include "core/DeviceSigner.h"
#include "core/KeychainService.h"
#include "core/ReplyLimit.h"
#include "platform/Diagnostics.h"
#include "platform/MainQueue.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"
#include "shared/LogText.h"

#include <QDateTime>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QStringDecoder>

#include <velquist/BuildSettings.h>

namespace {

const QString tag = QStringLiteral("[NetworkService] ");
const QString apiPathSuffix = QStringLiteral("/api/v1");

// Session time-outs, in seconds. Foundation's sessions bound a request by the session's request
// (idle) and resource (whole exchange) time-outs; a request's own 60 s is not applied on top,
// because the service holds a notice long poll for up to 120 s and the long-poll session's 150 s and
// 180 s must be what bounds it. On the ordinary session the 60 s resource time-out comes to the same.
constexpr double sessionRequestTimeout = 30;
constexpr double sessionResourceTimeout = 60;
constexpr double longPollRequestTimeout = 150;
constexpr double longPollResourceTimeout = 180;

int milliseconds(double seconds)
{
    return int(qBound(0.0, seconds * 1000, double(std::numeric_limits<int>::max())));
}

TransportError transportError(QNetworkReply::NetworkError code, const QString &description)
{
    const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    TransportError error;
    error.code = int(code);
    error.description = description;
    error.fullDescription = QStringLiteral("Error Domain=QNetworkReply Code=%1 (%2) \"%3\"")
                                .arg(int(code))
                                .arg(QString::fromLatin1(name ? name : "UnknownNetworkError"), description);
    return error;
}

TransportError transportErrorOf(const QNetworkReply *reply)
{
    const QNetworkReply::NetworkError code = reply->error();
    if (ReplyLimit::cutOf(reply) == ReplyLimit::Cut::size)
        return transportError(code, QStringLiteral("The reply from the server was larger than %1 bytes.")
                                        .arg(NetworkService::maxReplyBytes));
    // Nothing here cancels a record or status request, so a cancel is one of the time-outs.
    if (code == QNetworkReply::TimeoutError || code == QNetworkReply::OperationCanceledError)
        return transportError(code, QStringLiteral("The request timed out."));
    return transportError(code, reply->errorString());
}

// Qt also flags statuses of 400 and more as errors; only errors of the connection and proxy
// layers (below 200), or a reply this client cut off, mean that no usable HTTP reply came back.
bool isTransportFailure(const QNetworkReply *reply, bool isHTTP)
{
    const int code = int(reply->error());
    return !isHTTP || (code > 0 && code < 200) || ReplyLimit::cutOf(reply) != ReplyLimit::Cut::none;
}

// A reply has no body at all when it carried no bytes and announced no framing for one: no
// Content-Length and not chunked. "Content-Length: 0" announces an empty body, which is a body.
bool hasBodyFraming(const QNetworkReply *reply)
{
    return reply->hasRawHeader("Content-Length") ||
           reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
}

// Text for a log line: the first 500 characters of a body that is valid UTF-8.
constexpr qsizetype loggedBodyCharacters = 500;
// Those characters, escaped, are never cut again.
constexpr qsizetype loggedBodyBytes = 4 * loggedBodyCharacters;

std::optional<QString> loggableBody(const QByteArray &body)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder(body);
    if (decoder.hasError())
        return std::nullopt;
    qsizetype length = qMin<qsizetype>(text.size(), loggedBodyCharacters);
    if (length > 0 && length < text.size() && text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

// The "URL: " part of a sending line; a password in the URL is never written.
QString urlLine(const QUrl &url)
{
    return QStringLiteral("URL: ") + url.toString(QUrl::RemovePassword);
}

} // namespace

// ---- sessions ---------------------------------------------------------------------------------

struct NetworkService::Session {
    Session(double requestSeconds, double resourceSeconds, double scale)
        : requestTimeoutMs(milliseconds(requestSeconds * scale)), resourceTimeoutMs(milliseconds(resourceSeconds * scale))
    {
    }
    QNetworkAccessManager manager;
    int requestTimeoutMs;
    int resourceTimeoutMs;
};

struct NetworkService::Outgoing {
    QNetworkRequest request;
    QByteArray method;
    QByteArray body;
};

// What came back for one request.
struct NetworkService::ReplyOutcome {
    std::optional<TransportError> transportError;
    std::optional<int> httpStatus;    // set for an HTTP reply, also together with a transport error
    std::optional<QByteArray> body;   // no value: no body at all
    std::optional<QString> retryAfter;

    static ReplyOutcome cancelled()
    {
        return ReplyOutcome{::transportError(QNetworkReply::OperationCanceledError, QStringLiteral("The request was cancelled.")),
                            std::nullopt, std::nullopt, std::nullopt};
    }

    static ReplyOutcome of(QNetworkReply *reply)
    {
        ReplyOutcome outcome;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            outcome.httpStatus = status.toInt();
            if (reply->hasRawHeader("Retry-After"))
                outcome.retryAfter = QString::fromLatin1(reply->rawHeader("Retry-After"));
        }
        if (isTransportFailure(reply, status.isValid()))
            outcome.transportError = transportErrorOf(reply);
        const QByteArray bytes = reply->readAll();
        if (!bytes.isEmpty() || hasBodyFraming(reply))
            outcome.body = bytes;
        return outcome;
    }
};

// ---- set-up and base URL -------------------------------------------------------------------------

const QString NetworkService::defaultEnrollmentURL = QString::fromUtf8(BuildSettings::defaultAPIBaseURL);
const QString NetworkService::apiURLKey = QStringLiteral("com.velquist.apiBaseURL");

NetworkService::NetworkService(UserDefaults &defaults, KeychainService &keychain, ProcessRunner &processes,
                               Options options, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_keychain(keychain), m_processes(processes),
      m_options(std::move(options)),
      m_session(std::make_unique<Session>(sessionRequestTimeout, sessionResourceTimeout, m_options.timeoutScale)),
      m_longPollSession(std::make_unique<Session>(longPollRequestTimeout, longPollResourceTimeout, m_options.timeoutScale)),
      m_eventSender(std::make_unique<BlockingEventSender>())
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
    return override->endsWith(apiPathSuffix) ? *override : *override + apiPathSuffix;
}

void NetworkService::setAPIBaseURL(const QString &url)
{
    Diagnostics::line(tag + QStringLiteral("Setting API base URL: ") + LogText::peer(url));
    if (const UserDefaults::Write write = m_defaults.set(apiURLKey, url); !write.ok())
        Diagnostics::line(tag + write.failureText());
}

void NetworkService::clearAPIBaseURL()
{
    if (const UserDefaults::Write removal = m_defaults.remove(apiURLKey); !removal.ok())
        Diagnostics::line(tag + removal.failureText());
}

// ---- building and signing ------------------------------------------------------------------------

std::optional<NetworkService::Outgoing> NetworkService::prepare(const QByteArray &method, const QString &path,
                                                                const QByteArray &body, bool signedRoute,
                                                                const QString &deviceId) const
{
    const QUrl url(baseURL() + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;

    Outgoing outgoing{QNetworkRequest(url), method, body};
    // HTTP/1.1 only: its framing is what tells a reply without a body from one with an empty body
    // (noData against a reader's error), and HTTP/2 has no such distinction.
    outgoing.request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (!m_options.extraCaCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_options.extraCaCertificates);
        outgoing.request.setSslConfiguration(tls);
    }
    if (method == "POST")
        outgoing.request.setRawHeader("Content-Type", "application/json");
    if (signedRoute)
        applySignature(outgoing, deviceId);
    return outgoing;
}

// Signs over the exact body bytes that will be sent. Without a secret or a device id the request
// goes out unsigned; nothing is logged either way.
void NetworkService::applySignature(Outgoing &outgoing, const QString &deviceId) const
{
    const std::optional<QByteArray> secret = m_keychain.getSecret();
    if (!secret || secret->isEmpty() || deviceId.isEmpty())
        return;
    const QString path = outgoing.request.url().path(QUrl::FullyDecoded);
    const qint64 timestamp = QDateTime::currentSecsSinceEpoch();
    const QString nonce = DeviceSigner::newNonce();
    const QString method = outgoing.method.isEmpty() ? QStringLiteral("POST") : QString::fromLatin1(outgoing.method);
    const QString canonical = DeviceSigner::canonical(method, path, timestamp, nonce, outgoing.body);

    outgoing.request.setRawHeader("X-VQ-Device", deviceId.toUtf8());
    outgoing.request.setRawHeader("X-VQ-Timestamp", QByteArray::number(timestamp));
    outgoing.request.setRawHeader("X-VQ-Nonce", nonce.toLatin1());
    outgoing.request.setRawHeader("X-VQ-Signature", DeviceSigner::signature(*secret, canonical).toLatin1());
}

QNetworkReply *NetworkService::start(Session &session, const Outgoing &outgoing)
{
    QNetworkRequest request = outgoing.request;
    request.setTransferTimeout(session.requestTimeoutMs);
    QNetworkReply *reply = outgoing.method == "GET" ? session.manager.get(request)
                                                    : session.manager.sendCustomRequest(request, outgoing.method, outgoing.body);
    ReplyLimit::apply(reply, session.resourceTimeoutMs, maxReplyBytes);
    return reply;
}

// The outcome is read as the reply finishes, while the reply surely exists: the caller of a notice
// route holds it and may delete it before a queued turn comes. Its delivery is queued, because a
// reply cancelled by its caller finishes inside abort(), and the completion must not run inside the
// caller's cancel. A reply deleted before it finished is reported as cancelled.
void NetworkService::whenFinished(QNetworkReply *reply, std::function<void(const ReplyOutcome &)> handle)
{
    struct Pending {
        std::function<void(const ReplyOutcome &)> handle;
        bool finished = false;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(handle)});
    connect(reply, &QNetworkReply::finished, this, [this, reply, pending] {
        pending->finished = true;
        const ReplyOutcome outcome = ReplyOutcome::of(reply);
        reply->deleteLater();
        MainQueue::async([pending, outcome] { pending->handle(outcome); }, this);
    });
    connect(reply, &QObject::destroyed, this, [this, pending] {
        if (pending->finished)
            return;
        pending->finished = true;
        MainQueue::async([pending] { pending->handle(ReplyOutcome::cancelled()); }, this);
    });
}

// ---- record routes -------------------------------------------------------------------------------

// One route whose reply is a record, with the diagnostic lines it writes (none without a name).
template <typename T>
struct NetworkService::RecordRoute {
    QByteArray method;
    QString path;
    QByteArray body;
    bool signedRoute = false;
    QString deviceId;
    QString logName;                            // empty: the route writes no lines
    bool logsBody = false;
    std::function<QString(const QUrl &)> sendingLine;
    std::function<QString(const T &)> successLine;

    void log(const QString &what) const
    {
        if (!logName.isEmpty())
            Diagnostics::line(tag + logName + QStringLiteral(" - ") + what);
    }

    Result<T> read(const ReplyOutcome &outcome) const
    {
        if (outcome.transportError) {
            log(QStringLiteral("network error: ") + LogText::peer(outcome.transportError->fullDescription));
            return RequestError(*outcome.transportError);
        }
        if (!outcome.body)
            return RequestError(NetworkError::noData());
        if (logsBody) {
            if (const std::optional<QString> text = loggableBody(*outcome.body))
                log(QStringLiteral("response: ") + LogText::peer(*text, loggedBodyBytes));
        }
        if (outcome.httpStatus) {
            log(QStringLiteral("status: ") + QString::number(*outcome.httpStatus));
            if (*outcome.httpStatus >= 400) {
                if (std::optional<APIError> apiError = APIError::fromJson(*outcome.body))
                    return RequestError(*apiError);
                return RequestError(NetworkError::serverError(*outcome.httpStatus));
            }
        }
        JsonRecord::CodingError error;
        std::optional<T> record = T::fromJson(*outcome.body, &error);
        if (!record) {
            log(QStringLiteral("decode error: ") + LogText::peer(error.fullDescription));
            return RequestError(error);
        }
        if (successLine)
            log(successLine(*record));
        return *record;
    }
};

template <typename T>
void NetworkService::requestRecord(const RecordRoute<T> &route, Completion<T> completion)
{
    const std::optional<Outgoing> outgoing = prepare(route.method, route.path, route.body, route.signedRoute, route.deviceId);
    if (!outgoing) {
        completion(RequestError(NetworkError::invalidURL()));
        return;
    }
    if (route.sendingLine)
        route.log(route.sendingLine(outgoing->request.url()));
    whenFinished(start(*m_session, *outgoing),
                 [route, completion = std::move(completion)](const ReplyOutcome &outcome) { completion(route.read(outcome)); });
}

void NetworkService::initEnrollment(const QString &deviceId, const QString &deviceName,
                                    Completion<InitEnrollmentResponse> completion)
{
    RecordRoute<InitEnrollmentResponse> route;
    route.method = "POST";
    route.path = QStringLiteral("/enrollment/init");
    route.body = InitEnrollmentRequest{.deviceId = deviceId, .deviceName = deviceName}.toJson();
    route.logName = QStringLiteral("initEnrollment");
    route.logsBody = true;
    route.sendingLine = [](const QUrl &url) { return urlLine(url); };
    route.successLine = [](const InitEnrollmentResponse &reply) {
        return QStringLiteral("success, code: ") + reply.enrollmentCode;
    };
    requestRecord(route, std::move(completion));
}

void NetworkService::checkEnrollmentStatus(const QString &deviceId, Completion<EnrollmentStatusResponse> completion)
{
    RecordRoute<EnrollmentStatusResponse> route;
    route.method = "GET";
    // The id comes from the service; escaped as one path segment so it cannot reach another route.
    route.path = QStringLiteral("/enrollment/status/") + QString::fromLatin1(QUrl::toPercentEncoding(deviceId));
    requestRecord(route, std::move(completion));
}

void NetworkService::checkin(const QString &deviceId, const std::optional<QString> &screenState,
                             const std::optional<QString> &tunnelState, std::optional<bool> isProtected,
                             Completion<CheckinResponse> completion)
{
    RecordRoute<CheckinResponse> route;
    route.method = "POST";
    route.path = QStringLiteral("/device/checkin");
    route.body = CheckinRequest{.deviceId = deviceId, .screenState = screenState, .tunnelState = tunnelState,
                                .isProtected = isProtected}
                     .toJson();
    route.signedRoute = true;
    route.deviceId = deviceId;
    route.logName = QStringLiteral("checkin");
    // The reply body is never logged: it can carry the device secret and the DNS token.
    route.sendingLine = [deviceId](const QUrl &url) {
        return urlLine(url) + QStringLiteral(", deviceId: ") + Diagnostics::shortId(deviceId);
    };
    route.successLine = [](const CheckinResponse &reply) {
        return QStringLiteral("success, doh_endpoint: ") +
               (reply.dohEndpoint ? Diagnostics::endpointForLog(*reply.dohEndpoint) : QStringLiteral("nil"));
    };
    requestRecord(route, std::move(completion));
}

void NetworkService::getDeviceStatus(const QString &, Completion<DeviceStatus> completion)
{
    RecordRoute<DeviceStatus> route;
    route.method = "GET";
    route.path = QStringLiteral("/devices/me");
    requestRecord(route, std::move(completion));
}

// ---- status-only routes --------------------------------------------------------------------------

namespace {

StatusResult judgeStatus(const TransportError *transportError, std::optional<int> httpStatus)
{
    if (transportError)
        return RequestError(*transportError);
    if (httpStatus && *httpStatus >= 400)
        return RequestError(NetworkError::serverError(*httpStatus));
    return Success{};
}

} // namespace

void NetworkService::requestStatus(const StatusRoute &route, StatusCompletion completion,
                                   const std::function<void()> &beforeSending)
{
    const std::optional<Outgoing> outgoing = prepare("POST", route.path, route.body, route.signedRoute, route.deviceId);
    if (!outgoing) {
        completion(RequestError(NetworkError::invalidURL()));
        return;
    }
    if (beforeSending)
        beforeSending();
    whenFinished(start(*m_session, *outgoing), [completion = std::move(completion)](const ReplyOutcome &outcome) {
        completion(judgeStatus(outcome.transportError ? &*outcome.transportError : nullptr, outcome.httpStatus));
    });
}

void NetworkService::sendEvent(const QString &deviceId, const QString &event, const std::optional<QString> &reason,
                               StatusCompletion completion)
{
    const QByteArray body = DeviceEventRequest{.deviceId = deviceId, .event = event, .reason = reason}.toJson();
    requestStatus(
        {QStringLiteral("/device/event"), body, true, deviceId},
        [completion = std::move(completion)](const StatusResult &result) {
            if (!result.ok()) {
                if (const TransportError *transport = result.error().transportError())
                    Diagnostics::line(tag + QStringLiteral("sendEvent - network error: ") + LogText::peer(transport->description));
                else if (const NetworkError *network = result.error().networkError();
                         network && network->kind == NetworkError::Kind::serverError)
                    Diagnostics::line(tag + QStringLiteral("sendEvent - status: ") + QString::number(network->status));
            }
            if (completion)
                completion(result);
        },
        [&] { Diagnostics::line(tag + QStringLiteral("sendEvent - ") + event + QStringLiteral(" for ") + Diagnostics::shortId(deviceId)); });
}

void NetworkService::sendEventSync(const QString &deviceId, const QString &event, const std::optional<QString> &reason,
                                   double timeoutSeconds)
{
    const QByteArray body = DeviceEventRequest{.deviceId = deviceId, .event = event, .reason = reason}.toJson();
    const std::optional<Outgoing> outgoing = prepare("POST", QStringLiteral("/device/event"), body, true, deviceId);
    if (outgoing)
        m_eventSender->post(outgoing->request, outgoing->body, milliseconds(timeoutSeconds), maxReplyBytes);
}

void NetworkService::confirmUpgrade(const QString &deviceId, const QString &token, bool urlSwitched,
                                    StatusCompletion completion)
{
    const QByteArray body = UpgradeConfirmRequest{.deviceId = deviceId, .dohToken = token, .urlSwitched = urlSwitched}.toJson();
    requestStatus({QStringLiteral("/device/upgrade/confirm"), body, true, deviceId}, std::move(completion));
}

void NetworkService::sendHeartbeat(const QString &deviceId, StatusCompletion completion)
{
    requestStatus({QStringLiteral("/devices/heartbeat"), HeartbeatRequest{.deviceId = deviceId}.toJson(), false, deviceId},
                  std::move(completion));
}

// ---- notice routes -------------------------------------------------------------------------------

NetworkService::DataTask NetworkService::postSignedNoticeRoute(const QString &route, const QString &deviceId,
                                                               const QByteArray &body, bool longPoll,
                                                               NoticeCompletion completion)
{
    const std::optional<QByteArray> secret = m_keychain.getSecret();
    const std::optional<Outgoing> outgoing =
        (secret && !secret->isEmpty() && !deviceId.isEmpty()) ? prepare("POST", route, body, true, deviceId) : std::nullopt;
    if (!outgoing) {
        MainQueue::async([completion = std::move(completion)] { completion(std::nullopt, std::nullopt, std::nullopt); }, this);
        return {};
    }
    QNetworkReply *reply = start(longPoll ? *m_longPollSession : *m_session, *outgoing);
    whenFinished(reply, [completion = std::move(completion)](const ReplyOutcome &outcome) {
        const std::optional<int> status = outcome.transportError ? std::nullopt : outcome.httpStatus;
        completion(status, outcome.body, outcome.retryAfter);
    });
    return reply;
}
