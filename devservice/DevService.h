#pragma once

#include "devservice/Certificates.h"
#include "devservice/DeviceAPI.h"
#include "devservice/Messages.h"
#include "devservice/SignatureVerifier.h"

#include <QJsonArray>
#include <QJsonObject>

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace devservice {

// A stand-in for the family service: HTTPS on 127.0.0.1 with a certificate from its own test CA,
// the device API and a DNS-over-HTTPS route. Tests script replies per route and read back every
// request; the demo runs the same service as a program.
class DevService {
public:
    DevService();
    explicit DevService(Certificates certificates);
    ~DevService();
    DevService(const DevService &) = delete;
    DevService &operator=(const DevService &) = delete;

    // HTTPS on 127.0.0.1, on `port` or an ephemeral one when 0; its own threads.
    bool start(quint16 port = 0);
    void stop();
    quint16 port() const;
    QString origin() const;     // "https://127.0.0.1:<port>"
    QString apiBaseURL() const; // origin() + "/api/v1"
    const Certificates &certificates() const;

    // A scripted reply for one method and path replaces the built-in handling of that route.
    void script(const QByteArray &method, const QByteArray &path, const Reply &reply);
    // A scripted reply for the next request only; queued ones come before script() and the route.
    void scriptOnce(const QByteArray &method, const QByteArray &path, const Reply &reply);
    void clearScripts();
    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    // Called on a server thread after each request was answered, with the status sent.
    using RequestObserver = std::function<void(const RecordedRequest &, int status)>;
    void setRequestObserver(RequestObserver observer);

    // The server's own check of the four signing headers for one request. A valid request's
    // nonce counts as used from then on.
    using SignatureVerdict = SignatureVerifier::Verdict;
    void setDeviceSecret(const QString &deviceId, const QByteArray &secret);
    SignatureVerdict verifySignature(const RecordedRequest &request) const;
    // Moves the service's clock (signature freshness, enrollment expiry) by `seconds`.
    void setClockOffset(qint64 seconds);

    // The built-in device API.
    // Host name used in the URLs handed to devices (endpoints, base URLs); 127.0.0.1 by default.
    // Set it before start(); the certificate must name it (makeTestCertificates' extra host names).
    void setPublicHost(const QString &host);
    QString publicOrigin() const;
    QString plainDoHEndpoint() const; // publicOrigin() + "/dns-query"
    // Offer the signing upgrade in check-in replies until the device confirms it.
    void setOfferUpgrade(bool offer);
    // Complete every pending enrollment once it is this many seconds old; negative: never.
    void setAutoCompleteAfter(int seconds);
    // Make the DNS-over-HTTPS route answer 503 without a DNS message.
    void setDoHFailing(bool failing);
    bool completeEnrollment(const QString &deviceId);
    bool expireEnrollment(const QString &deviceId);
    // An enrolled device without going through the enrollment routes.
    void addEnrolledDevice(const QString &deviceId, const QString &deviceName = QStringLiteral("Test Mac"));
    QStringList pendingEnrollments() const;

    // The upgrade offered to a device, once its first check-in after setOfferUpgrade(true).
    std::optional<IssuedUpgrade> issuedUpgrade(const QString &deviceId) const;

    // The notice routes, with the parent's side as controls. A notice gets a fresh id, "at" now, a
    // title, a body and "ask" true unless `fields` says otherwise; its id is returned.
    QString addNotice(const QString &deviceId, const QJsonObject &fields = {});
    // Decides ("allowed", "declined", "expired") the request with this id, or the newest one made
    // for the notice with this id.
    bool decideRequest(const QString &requestOrNoticeId, const QString &status);
    QJsonArray unblockRequests(const QString &deviceId) const;
    // A long poll is held for its "wait_seconds" times this factor (1 by default).
    void setNoticeWaitScale(double scale);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace devservice
