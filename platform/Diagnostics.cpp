#include "Diagnostics.h"

#include "WriteAll.h"

#include <QMutex>
#include <QUrl>

#include <unistd.h>

namespace {
QMutex sinkLock;
Diagnostics::Sink currentSink;
} // namespace

namespace Diagnostics {

void line(const QString &text)
{
    {
        QMutexLocker locker(&sinkLock);
        if (currentSink) {
            currentSink(text);
            return;
        }
    }
    // One write call per whole line, outside the lock: a reader of standard output that stalls
    // holds up only the thread that writes, and lines of several threads never mix. A reader that
    // went away (EPIPE; SIGPIPE is ignored) costs the line, nothing more.
    writeAll(STDOUT_FILENO, text.toUtf8() + '\n');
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
