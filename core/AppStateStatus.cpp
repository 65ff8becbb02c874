#include "core/AppState.h"

void AppState::refreshDeviceStatus() {}

void AppState::startHeartbeat() {}

void AppState::stopHeartbeat() {}

void AppState::sendHeartbeat() {}

void AppState::verifyDoHSettings() {}
