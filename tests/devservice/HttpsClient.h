#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QSslCertificate>

// A blocking HTTPS client for tests: trusts exactly the given CA and waits for each reply.
class HttpsClient {
public:
    struct Response {
        int status = 0; // 0: no HTTP reply
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray header(const QByteArray &name) const;
    };

    explicit HttpsClient(const QByteArray &caPem);
    Response send(const QByteArray &method, const QString &url, const QByteArray &body = {},
                  const QList<QPair<QByteArray, QByteArray>> &headers = {});

private:
    QNetworkAccessManager m_manager;
    QList<QSslCertificate> m_ca;
};
