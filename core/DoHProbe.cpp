/*
 * Tests a DNS-over-HTTPS endpoint by posting a small query and judging the HTTP status and the DNS
 * header of the reply. probe builds the query and request on its caller's thread, then hands them
 * to the session's manager, on whose thread the post, the check and the completion run. The random
 * query id ties the reply to its query.
 */
#include "core/DoHProbe.h"

#include "velquist/BuildSettings.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QUrl>

namespace {

constexpr int kHeaderSize = 12;
constexpr int kMaxLabelBytes = 63;
const QByteArray kDnsMessage = "application/dns-message";

void append16(QByteArray &bytes, quint16 value)
{
    // High byte first, as DNS requires: 0x0100 goes out as 01 00.
    bytes.append(char(value >> 8)).append(char(value & 0xff));
}

QNetworkRequest probeRequest(const QUrl &url, double timeoutSeconds, const QList<QSslCertificate> &extraCa)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, kDnsMessage);
    request.setRawHeader("Accept", kDnsMessage);
    // A cached reply would not show that the endpoint answers now.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(int(timeoutSeconds * 1000));
    if (!extraCa.isEmpty()) {
        // Starts from the process default, so certificates added there, as DemoTrust::apply does,
        // stay trusted too.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(extraCa);
        request.setSslConfiguration(tls);
    }
    return request;
}

bool isSuccessfulAnswer(QNetworkReply *reply, quint16 id)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() != QNetworkReply::NoError || !status.isValid())
        return false;
    const int code = status.toInt();
    return code >= 200 && code <= 299 && DoHProbe::isValidAnswer(reply->readAll(), id);
}

} // namespace

ProbeSession::ProbeSession() : m_manager(new QNetworkAccessManager)
{
    m_thread.setObjectName(QStringLiteral("ProbeSession"));
    // The manager has no parent because Qt cannot move an object with a parent to another thread.
    m_manager->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_manager, &QObject::deleteLater);
    m_thread.start();
}

// Requests still out end as failures, so every completion runs exactly once.
ProbeSession::~ProbeSession()
{
    // Replies may be aborted only on their own thread, and blocking makes that happen before quit.
    // Called from the session's thread this would deadlock, so a completion must not destroy its
    // session.
    QMetaObject::invokeMethod(
        m_manager,
        [manager = m_manager] {
            for (QNetworkReply *reply : manager->findChildren<QNetworkReply *>())
                reply->abort();
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

ProbeSession &ProbeSession::shared()
{
    // Never destroyed: its thread may still be finishing a probe when the process ends.
    static ProbeSession *session = new ProbeSession;
    return *session;
}

void ProbeSession::setExtraCaCertificates(const QList<QSslCertificate> &certificates)
{
    // There is no lock, and probe reads the list on its caller's thread, so it must not be set
    // while another thread is probing.
    m_extraCa = certificates;
}

namespace DoHProbe {

QByteArray buildQuery(const QString &name, quint16 id)
{
    QByteArray query;
    append16(query, id);
    append16(query, 0x0100); // standard query, recursion desired
    append16(query, 1);      // QDCOUNT
    // The answer, authority and additional counts are zero and complete the 12-byte header.
    append16(query, 0);
    append16(query, 0);
    append16(query, 0);
    for (const QString &label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        // A label is a length byte and its bytes: "a.example" becomes 1, "a", 7, "example". The
        // cut to 63 keeps the top two bits of the length clear, which otherwise mark a compression
        // pointer.
        const QByteArray bytes = label.toUtf8().left(kMaxLabelBytes);
        query.append(char(bytes.size())).append(bytes);
    }
    // The zero-length label ends the name; a name without labels therefore asks for the root.
    query.append('\0');
    append16(query, 1); // QTYPE A
    append16(query, 1); // QCLASS IN
    return query;
}

bool isValidAnswer(const QByteArray &data, quint16 queryID)
{
    if (data.size() < kHeaderSize)
        return false;
    // Without the quint8 casts a signed char of 0xff would widen to -1 and spoil the id.
    const quint16 id = quint16((quint8(data[0]) << 8) | quint8(data[1]));
    const bool isResponse = quint8(data[2]) & 0x80;
    const int rcode = quint8(data[3]) & 0x0f;
    // The answer count is not read, so a reply with no records still passes.
    return id == queryID && isResponse && rcode == 0;
}

void probe(const QString &endpoint, const std::optional<QString> &name, double timeoutSeconds,
           ProbeSession &session, std::function<void(bool)> completion)
{
    const QUrl url(endpoint, QUrl::StrictMode);
    // The scheme is compared as written: QUrl would fold "HTTPS" to lower case.
    if (!url.isValid() || !endpoint.startsWith(QLatin1String("https:"))) {
        completion(false);
        return;
    }
    QString queryName = name.value_or(QString());
    if (queryName.isEmpty())
        queryName = url.host().isEmpty() ? QString::fromUtf8(BuildSettings::velquistDNSDomain) : url.host();
    // The upper bound is excluded, so ids run from 1 to 65535.
    const auto id = quint16(QRandomGenerator::system()->bounded(1, 65536));
    const QByteArray query = buildQuery(queryName, id);
    const QNetworkRequest request = probeRequest(url, timeoutSeconds, session.extraCaCertificates());

    QNetworkAccessManager *manager = session.manager();
    QMetaObject::invokeMethod(manager, [manager, request, query, id, completion = std::move(completion)] {
        QNetworkReply *reply = manager->post(request, query);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, id, completion] {
            // Deletion waits for the event loop, so the reply can still be read on the next line.
            reply->deleteLater();
            completion(isSuccessfulAnswer(reply, id));
        });
    });
}

} // namespace DoHProbe
