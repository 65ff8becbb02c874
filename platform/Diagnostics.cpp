#include "Diagnostics.h"

#include <QMutex>
#include <QUrl>

#include <cstdio>

namespace {
QMutex sinkLock;
Diagnostics::Sink currentSink;
} // namespace

namespace Diagnostics {

void line(const QString &text)
{
    QMutexLocker locker(&sinkLock);
    if (currentSink) {
        currentSink(text);
        return;
    }
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

Sink setSink(Sink sink)
{
    QMutexLocker locker(&sinkLock);
    Sink previous = std::move(currentSink);
    currentSink = std::move(sink);
    return previous;
}

QString shortId(const QString &deviceId)
{
    return deviceId.left(8) + QStringLiteral("...");
}

QString endpointForLog(const QString &endpoint)
{
    const QUrl url(endpoint);
    if (!url.isValid() || url.scheme().isEmpty())
        return QStringLiteral("nil");
    return url.scheme() + QStringLiteral("://") + url.host();
}

} // namespace Diagnostics
