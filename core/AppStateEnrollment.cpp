#include "core/AppState.h"

void AppState::startEnrollment(const QString &) {}

void AppState::startEnrollmentPolling() {}

void AppState::stopEnrollmentPolling() {}

void AppState::checkEnrollmentStatus() {}

QString AppState::getDeviceName() const
{
    return {};
}
