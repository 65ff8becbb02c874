/*
 * Answers device requests from in-memory tables, taking a request through route matching, body
 * checks and authorization to a reply. An enrollment starts as pending, and its completion creates
 * the device entry that the device routes look up. A check-in can then offer that device a secret
 * and a DNS token, and a signed confirmation makes the tokenised endpoint its regular one. One
 * mutex guards the tables, the origin and the switches; public entry points take it, while helpers
 * such as authorize() and markSeen() expect it to be held already.
 */
#include "devservice/DeviceAPI.h"

#include "devservice/DnsMessage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>

namespace devservice {
namespace {

// No trailing slash, because this is also appended to the origin for "api_base_url". Route
// matching adds the slash itself, so "/api/v10/x" does not count as a path under "/api/v1".
const QByteArray kApiPrefix = "/api/v1";
const QByteArray kDoHPath = "/dns-query";
const QByteArray kDnsMessage = "application/dns-message";
constexpr int kSecretBytes = 32;
// Each character is one of 32, so it carries 5 random bits: 26 * 5 = 130 bits per token.
constexpr int kTokenLength = 26;

Reply jsonReply(const QJsonObject &object, int status = 200)
{
    Reply reply;
    reply.status = status;
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return reply;
}

Reply ok()
{
    return jsonReply({{"status", "ok"}});
}

Reply missingFields(const QStringList &keys)
{
    return errorReply(400, "invalid_request", "a JSON object with " + keys.join(", ").toUtf8() + " is required");
}

// The body as a JSON object, when it is one and every key of `textKeys` holds a non-empty text.
std::optional<QJsonObject> bodyWithTexts(const RecordedRequest &request, const QStringList &textKeys)
{
    // Malformed JSON yields a null document, which is no object either, so an empty, broken or
    // array body all end in the same refusal.
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    for (const QString &key : textKeys) {
        // An absent key gives an undefined value, which fails isString(). Text made only of spaces
        // passes, as nothing is trimmed.
        if (!object.value(key).isString() || object.value(key).toString().isEmpty())
            return std::nullopt;
    }
    return object;
}

QString isoTime(const QDateTime &time)
{
    // Converting to UTC first makes the text end in "Z", so a client in another time zone reads
    // the same instant.
    return time.toUTC().toString(Qt::ISODate);
}

QString randomText(const char *alphabet, int alphabetSize, int length)
{
    QString result;
    // bounded() returns 0 to alphabetSize - 1, so alphabetSize must not exceed the number of
    // characters in `alphabet`. Both callers pass 32 for 32 characters.
    for (int i = 0; i < length; ++i)
        result += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(alphabetSize)]);
    return result;
}

QString newEnrollmentCode()
{
    // No 0/O or 1/I, so the code can be read aloud and typed.
    return randomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 32, 6);
}

QString newDnsToken()
{
    return randomText("0123456789abcdefghijklmnopqrstuv", 32, kTokenLength);
}

QByteArray newSecret()
{
    // The bytes can start uninitialized because generate() writes the whole range before the array
    // is returned.
    QByteArray secret(kSecretBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(secret.begin(), secret.end());
    return secret;
}

QString decodedSegment(const QByteArray &raw)
{
    return QUrl::fromPercentEncoding(raw);
}

} // namespace

std::optional<Reply> DeviceAPI::handle(const RecordedRequest &request)
{
    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    if (path == kDoHPath || path.startsWith(kDoHPath + '/')) {
        if (method != "POST")
            return errorReply(405, "method_not_allowed", "DNS queries are POSTed");
        // For the bare "/dns-query", mid() starts past the end and gives an empty token, which
        // dnsQuery() takes as the plain endpoint. "/dns-query/abc" gives "abc".
        return dnsQuery(request, decodedSegment(path.mid(kDoHPath.size() + 1)));
    }
    if (!path.startsWith(kApiPrefix + '/'))
        return std::nullopt;

    // The route keeps its leading slash: "/api/v1/devices/me" becomes "/devices/me".
    const QByteArray route = path.mid(kApiPrefix.size());
    const QByteArray statusPrefix = "/enrollment/status/";
    // The size test keeps an empty id out of the lookup; such a path falls through and gets no
    // value.
    if (method == "GET" && route.startsWith(statusPrefix) && route.size() > statusPrefix.size())
        return enrollmentStatus(decodedSegment(route.mid(statusPrefix.size())));
    if (method == "GET" && route == "/devices/me")
        return deviceStatus();
    // The GET routes are settled by here. Other methods on API paths get no value, unlike the DNS
    // route, which answers 405 itself.
    if (method != "POST")
        return std::nullopt;
    if (route == "/enrollment/init")
        return initEnrollment(request);
    if (route == "/device/checkin")
        return deviceRoute(request, {"device_id", "device_type"}, Signing::whenHeld, &DeviceAPI::checkin);
    if (route == "/device/upgrade/confirm")
        return deviceRoute(request, {"device_id", "doh_token"}, Signing::required, &DeviceAPI::confirmUpgrade);
    if (route == "/device/event")
        return deviceRoute(request, {"device_id", "event"}, Signing::whenHeld, &DeviceAPI::acknowledge);
    // With Signing::never, signing headers on a heartbeat are not even looked at, also after the
    // device has confirmed its upgrade.
    if (route == "/devices/heartbeat")
        return deviceRoute(request, {"device_id"}, Signing::never, &DeviceAPI::acknowledge);
    return std::nullopt;
}

Reply DeviceAPI::initEnrollment(const RecordedRequest &request)
{
    const QStringList keys{"device_id", "device_name", "device_type"};
    const auto body = bodyWithTexts(request, keys);
    if (!body)
        return missingFields(keys);

    // The service assigns its own id; the proposed one is only a hint.
    const QString deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Enrollment enrollment;
    enrollment.code = newEnrollmentCode();
    enrollment.deviceName = body->value("device_name").toString();
    // The clock is read once, so the expiry lies exactly 15 * 60 = 900 seconds after createdAt
    // even if the clock is moved meanwhile.
    enrollment.createdAt = m_clock.now();
    enrollment.expiresAt = enrollment.createdAt.addSecs(enrollmentLifetimeSeconds);
    {
        QMutexLocker locker(&m_lock);
        m_enrollments.insert(deviceId, enrollment);
    }
    return jsonReply({{"enrollment_code", enrollment.code},
                      {"device_id", deviceId},
                      {"expires_at", isoTime(enrollment.expiresAt)}});
}

void DeviceAPI::refreshEnrollment(const QString &deviceId, Enrollment &enrollment)
{
    // Completed and expired are final. No timer runs: time takes effect only when a status query
    // calls this, so an overdue enrollment stays stored as pending until then.
    if (enrollment.state != EnrollmentState::pending)
        return;
    const QDateTime now = m_clock.now();
    // Expiry is tested before auto-completion. With a delay of 0, a first query at 10 seconds
    // completes the enrollment, while one at 901 seconds finds it expired. At exactly 900 seconds
    // it can still complete.
    if (now > enrollment.expiresAt)
        enrollment.state = EnrollmentState::expired;
    else if (m_autoCompleteAfter >= 0 && enrollment.createdAt.secsTo(now) >= m_autoCompleteAfter)
        completeLocked(deviceId, enrollment);
}

void DeviceAPI::completeLocked(const QString &deviceId, Enrollment &enrollment)
{
    enrollment.state = EnrollmentState::completed;
    // operator[] creates the device on first completion. For an id that is already known, only the
    // name and last-seen time change, and an issued upgrade stays.
    Device &device = m_devices[deviceId];
    device.name = enrollment.deviceName;
    markSeen(deviceId);
}

Reply DeviceAPI::enrollmentStatus(const QString &deviceId)
{
    QMutexLocker locker(&m_lock);
    auto found = m_enrollments.find(deviceId);
    if (found == m_enrollments.end())
        return errorReply(404, "not_found", "no enrollment for this device");
    // Must come before the switch, or the reply would show the state as of the previous query.
    refreshEnrollment(deviceId, *found);
    switch (found->state) {
    case EnrollmentState::pending:
        return jsonReply({{"status", "pending"}, {"device_id", deviceId}});
    case EnrollmentState::expired:
        return jsonReply({{"status", "expired"}, {"device_id", deviceId}});
    case EnrollmentState::completed:
        break;
    }
    return jsonReply({{"status", "completed"},
                      {"device_id", deviceId},
                      {"doh_endpoint", m_origin + kDoHPath},
                      {"doh_base_url", m_origin},
                      {"api_base_url", m_origin + kApiPrefix}});
}

// The device must be known. On a signed route, a request that carries signing headers must pass
// the check and name the device of its body; one without them is refused once the device has
// confirmed the upgrade (from then on it signs everything), or when the route needs the secret.
std::optional<Reply> DeviceAPI::authorize(const RecordedRequest &request, const QString &deviceId, Signing signing)
{
    const auto device = m_devices.constFind(deviceId);
    if (device == m_devices.constEnd())
        return errorReply(404, "unknown_device", "no enrolled device with this id");
    if (signing == Signing::never)
        return std::nullopt;
    if (!SignatureVerifier::carriesSignature(request)) {
        // An offer alone does not force signing. A device that holds an unconfirmed secret may
        // still check in unsigned, so one that lost the offer reply can receive it again.
        const bool confirmed = device->upgrade && device->upgrade->confirmed;
        if (signing == Signing::required || confirmed)
            return errorReply(401, "signature_required", "this device must sign its requests");
        return std::nullopt;
    }
    // Without this comparison, a request correctly signed by one device could act for another one
    // named in the body. It precedes verify(), so a mismatch does not use up the nonce.
    if (QString::fromUtf8(request.header("X-VQ-Device")) != deviceId)
        return errorReply(401, "invalid_signature", "signing device differs from the body's device");
    // A valid verdict marks the nonce as used, so this must run just once per request.
    const auto verdict = m_verifier.verify(request);
    if (verdict != SignatureVerifier::Verdict::valid)
        return errorReply(401, "invalid_signature", verdictName(verdict));
    return std::nullopt;
}

std::optional<Reply> DeviceAPI::authorizeSigned(const RecordedRequest &request, const QString &deviceId)
{
    // The mutex is not recursive: calling this with m_lock held would deadlock. It does not mark
    // the device as seen, so last_seen is unaffected by this check.
    QMutexLocker locker(&m_lock);
    return authorize(request, deviceId, Signing::required);
}

void DeviceAPI::markSeen(const QString &deviceId)
{
    // operator[] would create an entry for an unknown id, so callers make sure the device exists
    // first.
    m_devices[deviceId].lastSeen = m_clock.now();
    m_lastSeenDevice = deviceId;
}

IssuedUpgrade &DeviceAPI::offerFor(const QString &deviceId, Device &device)
{
    // One offer per device, repeated until confirmed, as a device retries it at every check-in.
    if (!device.upgrade) {
        IssuedUpgrade upgrade;
        upgrade.secret = newSecret();
        upgrade.token = newDnsToken();
        upgrade.endpoint = m_origin + kDoHPath + '/' + upgrade.token;
        // The verifier needs the secret as soon as it is offered, because the confirmation itself
        // must already be signed with it.
        m_verifier.setSecret(deviceId, upgrade.secret);
        device.upgrade = upgrade;
    }
    // The reference points into the device's entry, so it may be used only under m_lock and while
    // that entry stays in the table.
    return *device.upgrade;
}

Reply DeviceAPI::deviceRoute(const RecordedRequest &request, const QStringList &textKeys, Signing signing,
                             Reply (DeviceAPI::*handler)(const QJsonObject &, const QString &))
{
    const auto body = bodyWithTexts(request, textKeys);
    if (!body)
        return missingFields(textKeys);
    const QString deviceId = body->value("device_id").toString();

    // Held until the handler returns. Handlers must therefore not call the public methods that
    // lock again, such as publicOrigin().
    QMutexLocker locker(&m_lock);
    if (auto refusal = authorize(request, deviceId, signing))
        return *refusal;
    // Comes after authorize(), so refused requests neither create a device nor change which one
    // was heard from last. A request the handler itself turns down still counts as contact.
    markSeen(deviceId);
    return (this->*handler)(*body, deviceId);
}

Reply DeviceAPI::checkin(const QJsonObject &body, const QString &deviceId)
{
    Device &device = m_devices[deviceId];
    // A missing or non-boolean "protected" keeps the last reported value.
    if (body.value("protected").isBool())
        device.isProtected = body.value("protected").toBool();

    const bool upgraded = device.upgrade && device.upgrade->confirmed;
    // The main endpoint stays the plain one until confirmation. Before that, the tokenised
    // endpoint appears only inside "upgrade".
    QJsonObject reply{{"status", "ok"},
                      {"success", true},
                      {"doh_endpoint", upgraded ? device.upgrade->endpoint : m_origin + kDoHPath},
                      {"doh_base_url", m_origin},
                      {"server_time", isoTime(m_clock.now())}};
    // Switching the offer off stops sending it but does not withdraw one already issued, which can
    // still be confirmed.
    if (m_offerUpgrade && !upgraded) {
        const IssuedUpgrade &offer = offerFor(deviceId, device);
        reply.insert("upgrade", QJsonObject{{"device_secret", QString::fromLatin1(offer.secret.toBase64())},
                                            {"doh_token", offer.token},
                                            {"doh_endpoint", offer.endpoint},
                                            {"doh_base_url", m_origin}});
    }
    return jsonReply(reply);
}

Reply DeviceAPI::confirmUpgrade(const QJsonObject &body, const QString &deviceId)
{
    if (!body.value("url_switched").isBool())
        return missingFields({"url_switched"});
    Device &device = m_devices[deviceId];
    // A passed signature check does not prove that an offer exists, since the verifier keeps its
    // secrets apart from m_devices.
    if (!device.upgrade)
        return errorReply(409, "no_upgrade_offered", "no upgrade was offered to this device");
    if (device.upgrade->token != body.value("doh_token").toString())
        return errorReply(400, "invalid_token", "the token is not the one offered");
    // Repeating the confirmation with the same token succeeds again. From here on, check-ins and
    // events must be signed, and check-ins stop repeating the offer.
    device.upgrade->confirmed = true;
    return ok();
}

// Events and heartbeats only tell the service that the device is alive.
Reply DeviceAPI::acknowledge(const QJsonObject &, const QString &)
{
    return ok();
}

// The route names no device, so the service answers for the device it heard from last.
Reply DeviceAPI::deviceStatus()
{
    QMutexLocker locker(&m_lock);
    // Until some device has been seen, the lookup finds nothing and the reply is 404.
    const auto device = m_devices.constFind(m_lastSeenDevice);
    if (device == m_devices.constEnd())
        return errorReply(404, "unknown_device", "no enrolled device");
    return jsonReply({{"device_id", m_lastSeenDevice},
                      {"device_name", device->name},
                      {"is_protected", device->isProtected},
                      {"last_seen", isoTime(device->lastSeen)},
                      {"dns_server", QUrl(m_origin).host()}});
}

Reply DeviceAPI::dnsQuery(const RecordedRequest &request, const QString &token)
{
    QMutexLocker locker(&m_lock);
    if (!token.isEmpty()) {
        // Iterating a QHash yields its values, the devices. A token works from the moment it is
        // offered, so a device can query the new endpoint before confirming it.
        const bool issued = std::any_of(m_devices.cbegin(), m_devices.cend(), [&](const Device &device) {
            return device.upgrade && device.upgrade->token == token;
        });
        if (!issued)
            return errorReply(404, "unknown_token", "no device holds this DNS token");
    }
    // Tested after the token, so an unknown token gets 404 even while the resolver is set to fail.
    if (m_dohFailing)
        return errorReply(503, "resolver_unavailable", "the resolver is failing on purpose");
    // The whole header value must match; one with added parameters is refused.
    if (request.header("Content-Type") != kDnsMessage)
        return errorReply(415, "unsupported_media_type", "expected application/dns-message");
    const auto answer = answerDnsQuery(request.body);
    if (!answer)
        return errorReply(400, "malformed_query", "the body is not a DNS query");
    Reply reply;
    reply.body = *answer;
    reply.contentType = kDnsMessage;
    return reply;
}

void DeviceAPI::setPublicOrigin(const QString &origin)
{
    QMutexLocker locker(&m_lock);
    // Replies use the new origin at once, but an upgrade already issued keeps the endpoint built
    // from the old one. Set the origin before the first offer.
    m_origin = origin;
}

QString DeviceAPI::publicOrigin() const
{
    QMutexLocker locker(&m_lock);
    return m_origin;
}

QString DeviceAPI::plainDoHEndpoint() const
{
    // publicOrigin() takes the lock, so it must not be held here as well.
    return publicOrigin() + kDoHPath;
}

void DeviceAPI::setOfferUpgrade(bool offer)
{
    QMutexLocker locker(&m_lock);
    m_offerUpgrade = offer;
}

void DeviceAPI::setAutoCompleteAfter(int seconds)
{
    QMutexLocker locker(&m_lock);
    // Also applies to enrollments already pending, from their next status query on.
    m_autoCompleteAfter = seconds;
}

void DeviceAPI::setDoHFailing(bool failing)
{
    QMutexLocker locker(&m_lock);
    m_dohFailing = failing;
}

bool DeviceAPI::completeEnrollment(const QString &deviceId)
{
    QMutexLocker locker(&m_lock);
    auto found = m_enrollments.find(deviceId);
    // Only the stored state counts here; the expiry time is not consulted. An unknown or already
    // settled enrollment gives false and stays unchanged.
    if (found == m_enrollments.end() || found->state != EnrollmentState::pending)
        return false;
    completeLocked(deviceId, *found);
    return true;
}

bool DeviceAPI::expireEnrollment(const QString &deviceId)
{
    QMutexLocker locker(&m_lock);
    auto found = m_enrollments.find(deviceId);
    if (found == m_enrollments.end() || found->state != EnrollmentState::pending)
        return false;
    // expiresAt keeps its value. The state alone decides, as refreshEnrollment() leaves anything
    // not pending untouched.
    found->state = EnrollmentState::expired;
    return true;
}

void DeviceAPI::addEnrolledDevice(const QString &deviceId, const QString &deviceName)
{
    QMutexLocker locker(&m_lock);
    // Adding a known id again renames the device and keeps its protection flag and upgrade.
    m_devices[deviceId].name = deviceName;
    markSeen(deviceId);
}

QStringList DeviceAPI::pendingEnrollments() const
{
    QMutexLocker locker(&m_lock);
    QStringList pending;
    // QHash has no defined order, so callers must not rely on the sequence of the ids.
    for (auto it = m_enrollments.cbegin(); it != m_enrollments.cend(); ++it) {
        if (it->state == EnrollmentState::pending)
            pending << it.key();
    }
    return pending;
}

std::optional<IssuedUpgrade> DeviceAPI::issuedUpgrade(const QString &deviceId) const
{
    QMutexLocker locker(&m_lock);
    const auto device = m_devices.constFind(deviceId);
    // Returns a copy made under the lock, so a later confirmation shows only in a new call. An
    // unknown device and one without an offer both give no value.
    return device == m_devices.constEnd() ? std::nullopt : device->upgrade;
}

} // namespace devservice
