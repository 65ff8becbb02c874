#include "protection/BackgroundService.h"

void BackgroundService::syncSettingsWithHelper() {}

void BackgroundService::enableHelperProtection() {}

void BackgroundService::resyncHelperIfEndpointChanged() {}

void BackgroundService::refreshHelperStatus() {}

void BackgroundService::reportProtectionTransitionIfNeeded(bool) {}

ProtectionHint BackgroundService::currentProtectionHint() const
{
    return {};
}

void BackgroundService::configureSystemDNS() {}

void BackgroundService::refreshDNSExtensionStatus() {}

void BackgroundService::reapplySystemDNSIfNeeded() {}
