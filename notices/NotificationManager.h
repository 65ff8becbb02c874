#pragma once

// The application's only link to the desktop's user notifications: the "Ask a parent" category,
// the permission question, posting notices, decisions and ask outcomes, turning the child's
// response into an ask or a request to show the main window, and removing every notification
// when the enrollment is cleared.

#include "core/AppStateForwards.h"
#include "notices/BlockNoticeFeed.h"
#include "platform/UserNotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QString>

class NotificationCenter;

class NotificationManager final : public QObject,
                                  public NotificationCleaner,
                                  public NoticeNotifier,
                                  public UserNotificationCenterDelegate {
    Q_OBJECT
public:
    static inline const QString categoryIdentifier = QStringLiteral("VELQUIST_BLOCK_NOTICE_ASK");
    static inline const QString askActionIdentifier = QStringLiteral("VELQUIST_ASK_PARENT");
    static inline const QString askActionTitle = QStringLiteral("Ask a parent");
    // The in-process notification that asks the application to show its main window.
    static inline const QString velquistShowMainWindow = QStringLiteral("VelquistShowMainWindow");

    // `inProcess` carries the show-main-window notification.
    NotificationManager(UserNotificationCenter &center, NotificationCenter &inProcess, QObject *parent = nullptr);

    static NotificationManager &shared();

    // The feed that "Ask a parent" goes to; without one, the action does nothing.
    void setFeed(BlockNoticeFeed *feed) { m_feed = feed; }

    void configure();
    void requestAuthorization() override;
    void post(const QString &identifier, const QString &title, const QString &body, bool askable) override;
    void removeAllNotifications() override;

    void didReceive(const UserNotificationResponse &response) override;

private:
    UserNotificationCenter &m_center;
    NotificationCenter &m_inProcess;
    QPointer<BlockNoticeFeed> m_feed;
};
