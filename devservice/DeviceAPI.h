#pragma once

#include "devservice/Messages.h"
#include "devservice/ServiceClock.h"
#include "devservice/SignatureVerifier.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <optional>

namespace devservice {

struct IssuedUpgrade {
    QByteArray secret; // 32 bytes
    QString token;     // 26 characters of lower-case base32hex
    QString endpoint;  // the device's tokenised DNS-over-HTTPS endpoint
    bool confirmed = false;
};

// The service's side of the device API and of its DNS-over-HTTPS route: enrollments, devices,
// check-ins with the signing upgrade, and the request-signature rule of the signed routes.
class DeviceAPI {
public:
    static constexpr int enrollmentLifetimeSeconds = 15 * 60;

    DeviceAPI(SignatureVerifier &verifier, const ServiceClock &clock) : m_verifier(verifier), m_clock(clock) {}

    // The reply for a request on one of the service's routes; no value for any other path.
    std::optional<Reply> handle(const RecordedRequest &request);

    // The notice routes' check: the device must be known and the request validly signed by it.
    std::optional<Reply> authorizeSigned(const RecordedRequest &request, const QString &deviceId);

    void setPublicOrigin(const QString &origin);
    QString publicOrigin() const;
    QString plainDoHEndpoint() const;
    void setOfferUpgrade(bool offer);
    void setAutoCompleteAfter(int seconds);
    void setDoHFailing(bool failing);
    bool completeEnrollment(const QString &deviceId);
    bool expireEnrollment(const QString &deviceId);
    void addEnrolledDevice(const QString &deviceId, const QString &deviceName);
    QStringList pendingEnrollments() const;
    std::optional<IssuedUpgrade> issuedUpgrade(const QString &deviceId) const;

private:
    enum class EnrollmentState { pending, completed, expired };
    struct Enrollment {
        QString code;
        QString deviceName;
        QDateTime createdAt;
        QDateTime expiresAt;
        EnrollmentState state = EnrollmentState::pending;
    };
    struct Device {
        QString name;
        bool isProtected = false;
        QDateTime lastSeen;
        std::optional<IssuedUpgrade> upgrade;
    };

    enum class Signing { never, whenHeld, required };

    Reply initEnrollment(const RecordedRequest &request);
    Reply enrollmentStatus(const QString &deviceId);
    // A route of one device: the body must be an object with the texts `textKeys` (device_id among
    // them) and the device must pass authorize(); `handler` then runs under m_lock.
    Reply deviceRoute(const RecordedRequest &request, const QStringList &textKeys, Signing signing,
                      Reply (DeviceAPI::*handler)(const QJsonObject &, const QString &));
    Reply checkin(const QJsonObject &body, const QString &deviceId);
    Reply confirmUpgrade(const QJsonObject &body, const QString &deviceId);
    Reply acknowledge(const QJsonObject &body, const QString &deviceId);
    Reply deviceStatus();
    Reply dnsQuery(const RecordedRequest &request, const QString &token);

    // Under m_lock.
    void refreshEnrollment(const QString &deviceId, Enrollment &enrollment);
    void completeLocked(const QString &deviceId, Enrollment &enrollment);
    std::optional<Reply> authorize(const RecordedRequest &request, const QString &deviceId, Signing signing);
    void markSeen(const QString &deviceId);
    IssuedUpgrade &offerFor(const QString &deviceId, Device &device);

    SignatureVerifier &m_verifier;
    const ServiceClock &m_clock;
    mutable QMutex m_lock;
    QString m_origin;
    bool m_offerUpgrade = false;
    int m_autoCompleteAfter = -1;
    bool m_dohFailing = false;
    QHash<QString, Enrollment> m_enrollments;
    QHash<QString, Device> m_devices;
    QString m_lastSeenDevice;
};

} // namespace devservice
