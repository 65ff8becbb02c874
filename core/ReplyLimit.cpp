/*
 * Cuts a reply off on whichever bound it passes first, time or size, and stores the reason as a
 * dynamic property on the reply itself, where cutOf reads it back.
 */
#include "core/ReplyLimit.h"

#include <QNetworkReply>
#include <QTimer>

namespace {
const char *const cutProperty = "velquistCut";
}

namespace ReplyLimit {

void apply(QNetworkReply *reply, int resourceMs, qint64 maxBytes)
{
    QTimer::singleShot(resourceMs, reply, [reply] {
        if (reply->isFinished()) // its outcome may still be waiting to be read
            return;
        // The reason goes in before abort(), which emits finished() synchronously, so handlers run
        // by it already see why.
        reply->setProperty(cutProperty, int(Cut::timeout));
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64) {
        if (received > maxBytes) {
            reply->setProperty(cutProperty, int(Cut::size));
            reply->abort();
        }
    });
}

Cut cutOf(const QNetworkReply *reply)
{
    const QVariant cut = reply->property(cutProperty);
    return cut.isValid() ? Cut(cut.toInt()) : Cut::none;
}

} // namespace ReplyLimit
