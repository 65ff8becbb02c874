#include "notices/NotificationManager.h"

NotificationManager::NotificationManager(QObject *parent) : QObject(parent) {}

NotificationManager &NotificationManager::shared()
{
    static NotificationManager *instance = new NotificationManager();
    return *instance;
}

void NotificationManager::configure() {}

void NotificationManager::requestAuthorization() {}

void NotificationManager::post(const QString &, const QString &, const QString &, bool) {}

void NotificationManager::removeAllNotifications() {}
