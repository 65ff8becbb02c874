#include "core/NetworkService.h"

#include "core/DeviceSigner.h"
#include "core/KeychainService.h"
#include "platform/Diagnostics.h"
#include "platform/MainQueue.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <QDateTime>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <velquist/BuildSettings.h>

namespace {

const QString tag = QStringLiteral("[NetworkService] ");
const QString apiPathSuffix = QStringLiteral("/api/v1");

// Why a reply was cut off by this client rather than by the server or the network.
const char *const cutProperty = "velquistCut";
const char *const cutByTimeout = "timeout";
const char *const cutBySize = "size";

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

// Aborts a reply once it ran `resourceMs` in all or grew past the size limit.
void limitReply(QNetworkReply *reply, int resourceMs)
{
    QTimer::singleShot(resourceMs, reply, [reply] {
        if (reply->isFinished()) // its outcome may still be waiting to be read
            return;
        reply->setProperty(cutProperty, cutByTimeout);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > NetworkService::maxReplyBytes) {
            reply->setProperty(cutProperty, cutBySize);
            reply->abort();
        }
    });
}

TransportError transportErrorOf(const QNetworkReply *reply)
{
    const QNetworkReply::NetworkError code = reply->error();
    const QByteArray cut = reply->property(cutProperty).toByteArray();
    TransportError error;
    error.code = int(code);
    if (cut == cutBySize) {
        error.description = QStringLiteral("The reply from the server was larger than %1 bytes.").arg(NetworkService::maxReplyBytes);
    } else if (code == QNetworkReply::TimeoutError || code == QNetworkReply::OperationCanceledError) {
        // Nothing here cancels a record or status request, so a cancel is one of the time-outs.
        error.description = QStringLiteral("The request timed out.");
    } else {
        error.description = reply->errorString();
    }
    const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    error.fullDescription = QStringLiteral("Error Domain=QNetworkReply Code=%1 (%2) \"%3\"")
                                .arg(int(code))
                                .arg(QString::fromLatin1(name ? name : "UnknownNetworkError"), error.description);
    return error;
}

// Qt also flags statuses of 400 and more as errors; only errors of the connection and proxy
// layers (below 200), or a reply this client cut off, mean that no usable HTTP reply came back.
bool isTransportFailure(const QNetworkReply *reply, bool isHTTP)
{
    const int code = int(reply->error());
    return !isHTTP || (code > 0 && code < 200) || reply->property(cutProperty).isValid();
}

// A reply has no body at all when it carried no bytes and announced no framing for one: no
// Content-Length and not chunked. "Content-Length: 0" announces an empty body, which is a body.
bool hasBodyFraming(const QNetworkReply *reply)
{
    return reply->hasRawHeader("Content-Length") ||
           reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
}

// Text for a log line: the first 500 characters of a body that is valid UTF-8.
std::optional<QString> loggableBody(const QByteArray &body)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder(body);
    if (decoder.hasError())
        return std::nullopt;
    qsizetype length = qMin<qsizetype>(text.size(), 500);
    if (length > 0 && length < text.size() && text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

// The "URL: " part of a sending line; a password in the URL is never written.
QString urlLine(const QUrl &url)
{
    return QStringLiteral("URL: ") + url.toString(QUrl::RemovePassword);
}

QString joinedOrEmpty(const QStringList &list)
{
    return list.join(QStringLiteral(", "));
}

QString trimSpacesAndTabs(QStringView text)
{
    qsizetype begin = 0, end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin).toString();
}

// The resolvers in "scutil --dns" output, in order of first appearance, without repeats. Output
// that is not UTF-8 has none.
QStringList parseResolvers(const QByteArray &scutilOutput)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder(scutilOutput);
    if (decoder.hasError())
        return {};
    QStringList resolvers;
    for (QStringView rawLine : QStringView(text).split(QLatin1Char('\n'))) {
        const QString line = trimSpacesAndTabs(rawLine);
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (!line.startsWith(QStringLiteral("nameserver[")) || colon < 0)
            continue;
        const QString value = trimSpacesAndTabs(QStringView(line).mid(colon + 1));
        if (!value.isEmpty() && !resolvers.contains(value))
            resolvers.append(value);
    }
    return resolvers;
}

// Judges the resolvers against the endpoint's host: a resolver text containing the host matches.
DoHVerificationResult compareResolvers(const QStringList &resolvers, const std::optional<QString> &expectedEndpoint)
{
    const QString notConfigured = QStringLiteral("DNS not configured for Velquist");
    if (!expectedEndpoint)
        return {false, joinedOrEmpty(resolvers), std::nullopt, QStringLiteral("No DoH endpoint configured")};

    const QUrl url(*expectedEndpoint, QUrl::StrictMode);
    const QString host = url.isValid() ? url.host() : QString();
    if (resolvers.isEmpty())
        return {false, QStringLiteral("None configured"), host, notConfigured};

    const bool valid = !host.isEmpty() && std::any_of(resolvers.begin(), resolvers.end(),
                                                      [&](const QString &resolver) { return resolver.contains(host); });
    return {valid, joinedOrEmpty(resolvers), host, valid ? std::nullopt : std::optional<QString>(notConfigured)};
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

// Sends the waiting form of a device event from a thread of its own with its own network access
// manager, so the caller can block without the main thread's event loop ever being needed.
class NetworkService::SyncSender {
public:
    SyncSender()
    {
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread.setObjectName(QStringLiteral("sendEventSync"));
        m_thread.start();
    }

    ~SyncSender()
    {
        m_thread.quit();
        m_thread.wait();
    }

    // Returns once the reply came or `timeoutMs` passed, whichever is first.
    void send(const Outgoing &outgoing, int timeoutMs)
    {
        auto done = std::make_shared<QSemaphore>();
        QMetaObject::invokeMethod(
            m_context,
            [this, outgoing, timeoutMs, done] {
                if (!m_manager)
                    m_manager = new QNetworkAccessManager(m_context);
                QNetworkRequest request = outgoing.request;
                request.setTransferTimeout(timeoutMs);
                QNetworkReply *reply = m_manager->post(request, outgoing.body);
                limitReply(reply, timeoutMs);
                QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
                    done->release();
                    reply->deleteLater();
                });
            },
            Qt::QueuedConnection);
        done->tryAcquire(1, timeoutMs);
    }

private:
    QThread m_thread;
    QObject *m_context = new QObject; // lives on m_thread; deleted when it finishes
    QNetworkAccessManager *m_manager = nullptr; // touched only on m_thread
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
      m_syncSender(std::make_unique<SyncSender>())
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
    Diagnostics::line(tag + QStringLiteral("Setting API base URL: ") + url);
    m_defaults.set(apiURLKey, url);
}

void NetworkService::clearAPIBaseURL()
{
    m_defaults.remove(apiURLKey);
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
    limitReply(reply, session.resourceTimeoutMs);
    return reply;
}

// Queued: a reply cancelled by its caller finishes inside abort(), and its completion must not run
// inside the caller's cancel.
void NetworkService::whenFinished(QNetworkReply *reply, std::function<void(const ReplyOutcome &)> handle)
{
    connect(
        reply, &QNetworkReply::finished, this,
        [reply, handle = std::move(handle)] {
            reply->deleteLater();
            handle(ReplyOutcome::of(reply));
        },
        Qt::QueuedConnection);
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
            log(QStringLiteral("network error: ") + outcome.transportError->fullDescription);
            return RequestError(*outcome.transportError);
        }
        if (!outcome.body)
            return RequestError(NetworkError::noData());
        if (logsBody) {
            if (const std::optional<QString> text = loggableBody(*outcome.body))
                log(QStringLiteral("response: ") + *text);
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
            log(QStringLiteral("decode error: ") + error.fullDescription);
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
                    Diagnostics::line(tag + QStringLiteral("sendEvent - network error: ") + transport->description);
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
        m_syncSender->send(*outgoing, milliseconds(timeoutSeconds));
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

// ---- resolver check ------------------------------------------------------------------------------

// Completes on the worker thread that ran "/usr/sbin/scutil --dns".
void NetworkService::getCurrentDNSServers(std::function<void(const Result<QStringList> &)> completion)
{
    ProcessRunner &processes = m_processes;
    UtilityQueue::async([&processes, completion = std::move(completion)] {
        const ProcessResult run = processes.run(QStringLiteral("/usr/sbin/scutil"), {QStringLiteral("--dns")});
        completion(run.started ? Result<QStringList>(parseResolvers(run.output))
                               : Result<QStringList>(RequestError(LaunchError{run.startError})));
    });
}

void NetworkService::verifyDoHSettings(const std::optional<QString> &expectedEndpoint,
                                       Completion<DoHVerificationResult> completion)
{
    getCurrentDNSServers([expectedEndpoint, completion = std::move(completion)](const Result<QStringList> &servers) {
        const Result<DoHVerificationResult> result =
            servers.ok() ? Result<DoHVerificationResult>(compareResolvers(servers.value(), expectedEndpoint))
                         : Result<DoHVerificationResult>(servers.error());
        MainQueue::async([completion, result] { completion(result); });
    });
}
