#pragma once

#include "devservice/Messages.h"
#include "devservice/ServiceClock.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace devservice {

// The service's side of the two notice routes: the long poll of "/device/notices" and the child's
// unblock requests, with the parent's side (adding notices, deciding requests) as test controls.
class NoticeBoard {
public:
    // The device must be known and the request validly signed by it; no value when it is.
    using Authorizer = std::function<std::optional<Reply>(const RecordedRequest &, const QString &deviceId)>;

    static constexpr qint64 maxWaitSeconds = 300;

    NoticeBoard(Authorizer authorize, const ServiceClock &clock) : m_authorize(std::move(authorize)), m_clock(clock) {}

    // The reply for one of the two routes; no value for any other path.
    std::optional<Reply> handle(const RecordedRequest &request);

    // Adds a notice for the device and wakes its poll. `fields` overrides the defaults (a fresh
    // id, "at" now, a title, a body, "ask" true); returns the notice's id.
    QString addNotice(const QString &deviceId, const QJsonObject &fields = {});
    // Decides the request with this id, or the newest one made for the notice with this id.
    bool decideRequest(const QString &requestOrNoticeId, const QString &status);
    QJsonArray unblockRequests(const QString &deviceId) const;
    // A poll is held for its "wait_seconds" times this factor (tests shorten the wait).
    void setWaitScale(double scale);
    // Ends every held poll at once; polls arriving after it are not held.
    void setStopping(bool stopping);

private:
    struct Device {
        QList<QPair<qint64, QJsonObject>> notices; // sequence number, notice
        QList<QJsonObject> requests;               // oldest first
        qint64 requestsVersion = 0;
        qint64 pollGeneration = 0;
    };

    Reply poll(const RecordedRequest &request);
    Reply ask(const RecordedRequest &request);
    QString etag(const Device &device) const;

    Authorizer m_authorize;
    const ServiceClock &m_clock;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    QHash<QString, Device> m_devices;
    qint64 m_nextSequence = 1;
    qint64 m_nextId = 1;
    double m_waitScale = 1.0;
    bool m_stopping = false;
};

} // namespace devservice
