/*
 * Sends one HTTPS request and blocks until its reply is finished, then copies status, body and
 * headers into a plain value. The event loop keeps running meanwhile, so timers and an in-process
 * service can act during a send.
 */
#include "HttpsClient.h"

#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTest>

QByteArray HttpsClient::Response::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpsClient::HttpsClient(const QByteArray &caPem) : m_ca(QSslCertificate::fromData(caPem)) {}

HttpsClient::Response HttpsClient::send(const QByteArray &method, const QString &url, const QByteArray &body,
                                        const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QNetworkRequest request{QUrl(url)};
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, so a server certificate from another authority fails.
    tls.setCaCertificates(m_ca);
    request.setSslConfiguration(tls);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply *reply = m_manager.sendCustomRequest(request, method, body);
    Response response;
    // After 10 seconds the request is aborted and the caller gets status 0.
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000)) {
        reply->abort();
        reply->deleteLater();
        return response;
    }
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.body = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return response;
}
