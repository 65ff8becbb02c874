#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace devservice {

struct RecordedRequest {
    QByteArray method, path, query;                  // path as sent, e.g. "/api/v1/device/checkin"
    QList<QPair<QByteArray, QByteArray>> headers;    // sorted by name, case-insensitively (the HTTP parser keeps
                                                     // no order across names); one name in the order received
    QByteArray body;
    QByteArray header(const QByteArray &name) const; // case-insensitive, empty when absent
};

struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers = {};
    bool noBody = false; // no message body at all: no Content-Length, connection closed
    int delayMs = 0;     // hold the reply this long before answering
};

// A JSON reply of the service's error form, {"error": ..., "message": ...}.
Reply errorReply(int status, const QByteArray &error, const QByteArray &message);

} // namespace devservice
