/*
 * Joins the shared instances into the one set the application runs on. wire() hands the services
 * to AppState and gives the presence reporter its login-start test, and appServices() returns
 * references to the same instances, so both act on the same objects.
 */
#include "app/SharedServices.h"

#include "app/LoginAgent.h"
#include "core/AppState.h"
#include "notices/BlockNoticeFeed.h"
#include "notices/NotificationManager.h"
#include "platform/Diagnostics.h"
#include "platform/NotificationCenter.h"
#include "protection/BackgroundService.h"
#include "protection/DNSSettingsManager.h"
#include "protection/PresenceReporter.h"

namespace SharedServices {

bool wire()
{
    PresenceReporter::wireLoginStart([] { return LoginAgent::shared().startedAtLogin(); });
    AppStateForwards forwards;
    forwards.scheduler = &BackgroundService::shared();
    forwards.noticeFeed = &BlockNoticeFeed::shared();
    forwards.notifications = &NotificationManager::shared();
    forwards.presence = &PresenceReporter::shared();
    forwards.dnsSettings = &DNSSettingsManager::shared();
    AppState::shared().setForwards(forwards);

    QStringList unwired = forwards.unwired();
    // The login-start test is not one of the forwards, so their own check cannot notice its
    // absence.
    if (!PresenceReporter::isLoginStartWired())
        unwired.append(QStringLiteral("loginStart"));
    if (unwired.isEmpty())
        return true;
    Diagnostics::line(QStringLiteral("Incomplete wiring of the shared services: ") + unwired.join(QStringLiteral(", ")));
    return false;
}

AppServices appServices()
{
    // Filled by position: the order must follow the fields of AppServices.
    return {AppState::shared(),          BackgroundService::shared(), LoginAgent::shared(),
            NotificationManager::shared(), BlockNoticeFeed::shared(),   PresenceReporter::shared(),
            NotificationCenter::defaultCenter()};
}

} // namespace SharedServices
