/*
 * Looks up request headers by a linear scan that ignores case and returns the first match, and
 * builds error replies that keep the default JSON content type and differ only in status and text.
 */
#include "devservice/Messages.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace devservice {

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

Reply errorReply(int status, const QByteArray &error, const QByteArray &message)
{
    Reply reply;
    reply.status = status;
    reply.body = QJsonDocument(QJsonObject{{"error", QString::fromUtf8(error)}, {"message", QString::fromUtf8(message)}})
                     .toJson(QJsonDocument::Compact);
    return reply;
}

} // namespace devservice
