#include "core/AppState.h"

#include "core/NetworkService.h"
#include "platform/Diagnostics.h"
#include "platform/HostName.h"
#include "platform/Timers.h"
#include "shared/LogText.h"

#include <QPointer>
#include <QUuid>

void AppState::startEnrollment(const QString &deviceName)
{
    setIsLoading(true);
    setErrorMessage(std::nullopt);
    m_enrollmentPollCount = 0;

    // Only a proposal: the service answers with the device id that counts.
    const QString proposedId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QPointer<AppState> self(this);
    m_networkService.initEnrollment(proposedId, deviceName, [self](const Result<InitEnrollmentResponse> &result) {
        if (!self)
            return;
        self->setIsLoading(false);
        if (!result) {
            self->setErrorMessage(result.error().description());
            log(QStringLiteral("Enrollment failed: ") + LogText::peer(result.error().fullDescription()));
            return;
        }
        // The device id before the code: the code brings the QR code on screen, which reads the id
        // at once, and the parent's app enrolls the device that the QR code names.
        self->setDeviceID(result->deviceId);
        self->setEnrollmentCode(result->enrollmentCode);
        // A reply without an expiry clears the one of an earlier code, which would otherwise end
        // this enrollment at its first tick.
        self->setEnrollmentExpiresAt(result->expiresAt ? JsonRecord::readDate(*result->expiresAt) : std::nullopt);
        log(QStringLiteral("Enrollment initiated, code: ") + LogText::peer(result->enrollmentCode));
        self->startEnrollmentPolling();
    });
}

void AppState::startEnrollmentPolling()
{
    stopEnrollmentPolling();
    setIsPollingEnrollment(true);
    m_enrollmentPollCount = 0;
    // The factory holds this state weakly; the first tick comes one interval after the start.
    m_enrollmentPollTimer =
        m_timers.scheduleRepeating(enrollmentPollInterval, this, [this] { checkEnrollmentStatus(); });
    log(QStringLiteral("Started enrollment polling"));
}

void AppState::stopEnrollmentPolling()
{
    if (m_enrollmentPollTimer)
        m_enrollmentPollTimer->invalidate();
    m_enrollmentPollTimer.reset();
    setIsPollingEnrollment(false);
    log(QStringLiteral("Stopped enrollment polling"));
}

void AppState::checkEnrollmentStatus()
{
    if (m_deviceID.isEmpty()) {
        log(QStringLiteral("Cannot check enrollment: no device ID"));
        return;
    }
    if (++m_enrollmentPollCount >= maxEnrollmentPolls) {
        endPendingEnrollment(QStringLiteral("Enrollment timeout. Please try again."));
        return;
    }
    if (m_enrollmentExpiresAt && m_clock.now() > *m_enrollmentExpiresAt) {
        endPendingEnrollment(QStringLiteral("Enrollment code has expired. Please try again."));
        return;
    }
    QPointer<AppState> self(this);
    m_networkService.checkEnrollmentStatus(m_deviceID, [self](const Result<EnrollmentStatusResponse> &result) {
        if (!self)
            return;
        if (!result) {
            log(QStringLiteral("Enrollment status check failed: ") + LogText::peer(result.error().fullDescription()));
            return;
        }
        log(QStringLiteral("Enrollment status: ") + LogText::peer(result->status));
        if (result->status == QLatin1String("completed"))
            self->completeEnrollment(result.value());
        else if (result->status == QLatin1String("expired"))
            self->endPendingEnrollment(QStringLiteral("Enrollment expired. Please try again."));
    });
}

void AppState::endPendingEnrollment(const QString &message)
{
    stopEnrollmentPolling();
    setErrorMessage(message);
    setEnrollmentCode(std::nullopt);
}

void AppState::completeEnrollment(const EnrollmentStatusResponse &reply)
{
    stopEnrollmentPolling();

    // The record is stored first; the device id is the one of the start reply, not this reply's.
    const QString deviceId = m_deviceID;
    StoredDeviceInfo info;
    info.deviceId = deviceId;
    info.deviceName = getDeviceName();
    info.enrolledAt = m_clock.now().toUTC();
    info.dohEndpoint = reply.dohEndpoint;
    info.dohBaseUrl = reply.dohBaseUrl;
    info.apiBaseUrl = reply.apiBaseUrl;
    saveDeviceInfo(info);

    setDeviceID(deviceId);
    setDohEndpoint(reply.dohEndpoint.value_or(QString()));
    setDohBaseUrl(reply.dohBaseUrl.value_or(QString()));
    setApiBaseUrl(reply.apiBaseUrl.value_or(QString()));
    if (reply.apiBaseUrl && !reply.apiBaseUrl->isEmpty())
        m_networkService.setAPIBaseURL(*reply.apiBaseUrl);
    setEnrollmentCode(std::nullopt);
    setEnrollmentExpiresAt(std::nullopt);
    log(QStringLiteral("Enrollment completed successfully"));
    m_forwards.scheduler->startServices(*this);
}

QString AppState::getDeviceName() const
{
    const QString name = HostName::localizedName();
    return name.isEmpty() ? QStringLiteral("Mac") : name;
}
