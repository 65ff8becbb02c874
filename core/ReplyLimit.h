#pragma once

// The bounds this client puts on a reply beyond the transport's own: the whole exchange's time and
// the size of the body. A reply cut off by them carries why, for its error text.

#include <QtGlobal>

class QNetworkReply;

namespace ReplyLimit {

enum class Cut { none, timeout, size };

// Aborts `reply` once it ran `resourceMs` in all or its body grew past `maxBytes`.
void apply(QNetworkReply *reply, int resourceMs, qint64 maxBytes);

// Why this client cut `reply` off, if it did.
Cut cutOf(const QNetworkReply *reply);

} // namespace ReplyLimit
