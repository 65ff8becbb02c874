#pragma once

// The application's only link to the desktop's user notifications.

#include "core/AppStateForwards.h"

#include <QObject>
#include <QString>

class NotificationManager final : public QObject, public NotificationCleaner {
    Q_OBJECT
public:
    // The in-process notification that asks the application to show its main window.
    static inline const QString velquistShowMainWindow = QStringLiteral("VelquistShowMainWindow");

    explicit NotificationManager(QObject *parent = nullptr);

    static NotificationManager &shared();

    void configure();
    void requestAuthorization();
    void post(const QString &identifier, const QString &title, const QString &body, bool askable);
    void removeAllNotifications() override;
};
