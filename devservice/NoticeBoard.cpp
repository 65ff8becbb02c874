/*
 * Serves a long poll for notices and a route for asking to unblock one, both working on per-device
 * records guarded by a single mutex. A request is checked for shape and authorized before the
 * mutex is taken. Changes to notices or requests are made under the mutex and followed by a
 * wake-up on one shared condition variable, on which held polls sleep. A woken poll works out
 * again, from its cursor and tag, whether it has something to answer. Notices are tracked by an
 * increasing sequence number and requests by a version counter, so the two kinds of change are
 * detected separately.
 */
#include "devservice/NoticeBoard.h"

#include <QJsonDocument>

#include <chrono>

namespace devservice {
namespace {

const QByteArray kNoticesRoute = "/api/v1/device/notices";
const QByteArray kAskRoute = "/api/v1/device/unblock-requests";

QString rfc3339(const QDateTime &time)
{
    // The pattern prints a literal Z, so the time has to be converted to UTC first or the suffix
    // would be false.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

Reply jsonReply(int status, const QJsonObject &object)
{
    Reply reply;
    reply.status = status;
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return reply;
}

Reply coded(int status, const QString &code, const QString &message)
{
    // The code goes out under both "error" and "code", so a client can read either key.
    return jsonReply(status, {{"error", code}, {"code", code}, {"message", message}});
}

// Malformed JSON and an array at the top level both end as no value, because neither yields an
// object document.
std::optional<QJsonObject> objectBody(const RecordedRequest &request)
{
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// A missing key reads as undefined and fails here, while an empty string passes; poll relies on
// that to accept an empty cursor or tag.
bool hasText(const QJsonObject &body, const char *key)
{
    return body.value(QLatin1String(key)).isString();
}

} // namespace

std::optional<Reply> NoticeBoard::handle(const RecordedRequest &request)
{
    if (request.method != "POST")
        return std::nullopt;
    if (request.path == kNoticesRoute)
        return poll(request);
    if (request.path == kAskRoute)
        return ask(request);
    return std::nullopt;
}

// Derived from the version alone, so a device without requests has "req-0" and each new or decided
// request gives a different tag. Request ids look alike but come from another counter.
QString NoticeBoard::etag(const Device &device) const
{
    return QStringLiteral("req-%1").arg(device.requestsVersion);
}

// Answers at once when the device has notices after the cursor or its requests changed since the
// tag; otherwise holds until one of these happens, a newer poll of the device takes over (this one
// is then answered "superseded"), or the wait ends (answered with nothing new).
Reply NoticeBoard::poll(const RecordedRequest &request)
{
    const std::optional<QJsonObject> body = objectBody(request);
    if (!body || !hasText(*body, "device_id") || !hasText(*body, "cursor") || !hasText(*body, "requests_etag") ||
        !body->value("wait_seconds").isDouble())
        return coded(400, "invalid_request", "device_id, cursor, requests_etag and wait_seconds are required");
    const QString deviceId = body->value("device_id").toString();
    // The authorizer runs before m_lock is taken, so a slow check does not hold up other devices.
    if (std::optional<Reply> refusal = m_authorize(request, deviceId))
        return *refusal;
    const QString cursorText = body->value("cursor").toString();
    bool numeric = false;
    const qint64 cursor = cursorText.toLongLong(&numeric);
    const QString givenEtag = body->value("requests_etag").toString();
    // Clamped to 0..300 seconds: -5 becomes 0, which answers at once, and 1000 becomes 300.
    const qint64 wait = qBound<qint64>(0, qint64(body->value("wait_seconds").toDouble()), maxWaitSeconds);

    std::unique_lock<std::mutex> guard(m_lock);
    // The steady clock keeps the deadline unaffected by the service clock's offset. A wait of 30
    // with a scale of 0.01 gives 300 ms; the scale is read once, so changing it later leaves held
    // polls alone.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(qint64(double(wait) * 1000 * m_waitScale));
    // Each poll takes the next number and keeps it. If poll 1 is held when poll 2 arrives, the
    // stored value becomes 2 and poll 1 finds the mismatch on waking.
    const qint64 generation = ++m_devices[deviceId].pollGeneration;
    m_changed.notify_all(); // an older poll of the device learns it was superseded
    for (;;) {
        // Looked up anew on each pass, because another thread may insert a device during the wait
        // and a QHash reference does not survive a rehash.
        const Device &device = m_devices[deviceId];
        if (device.pollGeneration != generation) {
            // The cursor and tag go back exactly as given, so the superseded poll does not move
            // the client past anything it was not sent.
            return jsonReply(200, {{"cursor", cursorText},
                                   {"server_time", rfc3339(m_clock.now())},
                                   {"superseded", true},
                                   {"requests_etag", givenEtag}});
        }
        QJsonArray fresh;
        // A cursor that is not a number counts as no position: every notice is returned and the
        // new cursor starts from 0. With cursor 5 and notices 4, 6 and 8, the fresh ones are 6 and
        // 8 and the new cursor is 8. With nothing newer, the cursor stays at 5.
        qint64 last = numeric ? cursor : 0;
        for (const auto &[sequence, notice] : device.notices) {
            if (!numeric || sequence > cursor)
                fresh.append(notice);
            last = qMax(last, sequence);
        }
        // The tag is compared for inequality only, so an unfamiliar or empty one also counts as a
        // change and the client gets the current list at once.
        const bool changed = !fresh.isEmpty() || givenEtag != etag(device);
        if (changed || m_stopping || std::chrono::steady_clock::now() >= deadline) {
            QJsonArray requests;
            for (const QJsonObject &listed : device.requests)
                requests.append(listed);
            // The full request list is sent even if only a notice is new, so the client can
            // replace its copy instead of merging.
            return jsonReply(200, {{"cursor", QString::number(last)},
                                   {"server_time", rfc3339(m_clock.now())},
                                   {"notices", fresh},
                                   {"requests", requests},
                                   {"requests_etag", etag(device)}});
        }
        // Releases the mutex while sleeping. The condition variable is shared by all devices and
        // may wake spuriously, so waking proves nothing and the loop checks everything again.
        m_changed.wait_until(guard, deadline);
    }
}

// Makes a pending request for a notice of the device; a pending request already made for it is
// answered again as a duplicate.
Reply NoticeBoard::ask(const RecordedRequest &request)
{
    const std::optional<QJsonObject> body = objectBody(request);
    if (!body || !hasText(*body, "device_id") || !hasText(*body, "notice_id"))
        return coded(400, "invalid_request", "device_id and notice_id are required");
    const QString deviceId = body->value("device_id").toString();
    if (std::optional<Reply> refusal = m_authorize(request, deviceId))
        return *refusal;
    const QString noticeId = body->value("notice_id").toString();

    // Held from the notice lookup to the append, so two simultaneous asks for one notice cannot
    // both miss the pending request and create two.
    std::lock_guard<std::mutex> guard(m_lock);
    Device &device = m_devices[deviceId];
    const auto notice = std::find_if(device.notices.cbegin(), device.notices.cend(),
                                     [&](const auto &entry) { return entry.second.value("id").toString() == noticeId; });
    // A device with no notices at all ends here too, since its record is created empty by the
    // lookup above.
    if (notice == device.notices.cend())
        return coded(404, "notice_expired", "This block is too old to ask about.");
    // Only a pending request blocks a new one; after a decision the child may ask again, which
    // adds a second request for the same notice.
    for (const QJsonObject &existing : device.requests) {
        if (existing.value("notice_id").toString() == noticeId && existing.value("status").toString() == "pending")
            return jsonReply(200, {{"request", existing}, {"duplicate", true}, {"message", "Your parent has already been asked."}});
    }
    const QString site = notice->second.value("site").toString();
    const QString now = rfc3339(m_clock.now());
    const QJsonObject made{{"id", QStringLiteral("req-%1").arg(m_nextId++)},
                           {"notice_id", noticeId},
                           {"site", site},
                           {"status", "pending"},
                           {"created_at", now},
                           {"updated_at", now},
                           {"title", "Waiting for a parent"},
                           {"body", "You asked to open " + site + "."}};
    device.requests.append(made);
    // The new version changes the tag, which is what makes the device's held poll answer instead
    // of going back to sleep.
    ++device.requestsVersion;
    m_changed.notify_all();
    return jsonReply(201, {{"request", made}, {"message", "Your parent has been asked."}});
}

QString NoticeBoard::addNotice(const QString &deviceId, const QJsonObject &fields)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The sequence is shared by all devices, so one device's numbers may have gaps but still only
    // increase, as the cursor comparison in poll needs.
    const qint64 sequence = m_nextSequence++;
    QJsonObject notice{{"id", QStringLiteral("ntc-%1").arg(m_nextId++)},
                       {"kind", "block"},
                       {"at", rfc3339(m_clock.now())},
                       {"site", "games.example"},
                       {"hosts", QJsonArray{"games.example"}},
                       {"category", "games"},
                       {"title", "games.example was blocked"},
                       {"body", "Your family's settings block this site."},
                       {"ask", true}};
    // Replaces defaults key by key, including "id", so the id is read back from the finished
    // notice for the return value.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        notice.insert(it.key(), it.value());
    m_devices[deviceId].notices.append({sequence, notice});
    m_changed.notify_all();
    return notice.value("id").toString();
}

// Searches each device's requests from the newest back, so a notice that was declined and asked
// about again has its latest request decided. The current status is not checked, so a decided
// request can be changed. Returns false, with nothing altered, when no id matches.
bool NoticeBoard::decideRequest(const QString &requestOrNoticeId, const QString &status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (Device &device : m_devices) {
        for (auto it = device.requests.rbegin(); it != device.requests.rend(); ++it) {
            if (it->value("id").toString() != requestOrNoticeId && it->value("notice_id").toString() != requestOrNoticeId)
                continue;
            const QString site = it->value("site").toString();
            it->insert("status", status);
            it->insert("updated_at", rfc3339(m_clock.now()));
            if (status == "allowed") {
                it->insert("title", "A parent allowed " + site);
                it->insert("body", "You can open it now.");
            } else if (status == "declined") {
                it->insert("title", "A parent said no to " + site);
                it->insert("body", "It stays blocked.");
            } else {
                // Any status other than "allowed" or "declined" gets the expired wording, while
                // the status itself is stored as passed.
                it->insert("title", "Your request for " + site + " expired");
                it->insert("body", "You can ask again.");
            }
            ++device.requestsVersion;
            m_changed.notify_all();
            return true;
        }
    }
    return false;
}

QJsonArray NoticeBoard::unblockRequests(const QString &deviceId) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    QJsonArray listed;
    // constFind keeps a query for an unknown device from creating a record; the result is then an
    // empty array.
    const auto device = m_devices.constFind(deviceId);
    if (device != m_devices.cend()) {
        for (const QJsonObject &request : device->requests)
            listed.append(request);
    }
    return listed;
}

void NoticeBoard::setWaitScale(double scale)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_waitScale = scale;
}

void NoticeBoard::setStopping(bool stopping)
{
    // The flag changes under the mutex, so a poll cannot check it, miss the change and then sleep
    // through the wake-up.
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = stopping;
    m_changed.notify_all();
}

} // namespace devservice
