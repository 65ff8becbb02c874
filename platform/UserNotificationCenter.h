#pragma once

// The desktop's user notifications: freedesktop notifications (org.freedesktop.Notifications) on
// the session bus. A notification posted under an identifier that is still shown replaces it; a
// category's actions appear beside the default action (a click on the notification). Responses
// are taken only from the notification service itself and only for notifications of this run.
// Everything runs on the main thread.

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QDBusMessage;

struct UserNotificationAction {
    QString identifier;
    QString title;
};

struct UserNotificationCategory {
    QString identifier;
    QList<UserNotificationAction> actions;
};

struct UserNotificationRequest {
    QString identifier;
    QString title;
    QString body;
    QString categoryIdentifier; // empty: no actions beside the default one
};

struct UserNotificationResponse {
    QString actionIdentifier; // UserNotificationCenter::defaultActionIdentifier for a click
    QString requestIdentifier;
    QString title;
};

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    virtual void didReceive(const UserNotificationResponse &response) = 0;
};

class UserNotificationCenter : public QObject {
    Q_OBJECT
public:
    static inline const QString defaultActionIdentifier = QStringLiteral("com.velquist.notification.default");

    explicit UserNotificationCenter(QDBusConnection bus, QObject *parent = nullptr);
    ~UserNotificationCenter() override;

    // Over the session bus.
    static UserNotificationCenter &current();

    void setDelegate(UserNotificationCenterDelegate *delegate) { m_delegate = delegate; }
    void setNotificationCategories(const QList<UserNotificationCategory> &categories);

    // The desktop asks no permission: granted when a notification service answers; otherwise the
    // error's description.
    void requestAuthorization(std::function<void(bool granted, std::optional<QString> error)> completion);
    // Shows the notification; the completion gets the error's description when it could not.
    void add(const UserNotificationRequest &request, std::function<void(std::optional<QString> error)> completion);
    // Closes every notification of this run, and those still on their way.
    void removeAllDeliveredNotifications();
    void removeAllPendingNotificationRequests();
    // The service showed a notification under this identifier and has not closed it.
    bool isShown(const QString &identifier) const { return m_idByIdentifier.contains(identifier); }

private Q_SLOTS:
    void serviceSignal(const QDBusMessage &message);

private:
    struct Pending {
        UserNotificationRequest request;
        std::function<void(std::optional<QString>)> completion;
    };
    struct Shown {
        QString identifier;
        QString title;
    };

    void sendNext();
    void notify(Pending pending);
    QStringList actionsFor(const QString &categoryIdentifier) const;

    QDBusConnection m_bus;
    UserNotificationCenterDelegate *m_delegate = nullptr;
    QList<UserNotificationCategory> m_categories;
    // Posts go out one at a time, so a replacement knows the id of what it replaces.
    QList<Pending> m_queue;
    bool m_sending = false;
    std::optional<bool> m_rendersMarkup; // asked once, before the first post
    QHash<QString, uint> m_idByIdentifier;
    QHash<uint, Shown> m_shown;
    // The unique bus name of the service that answered our posts: the only sender we listen to.
    QString m_serviceOwner;
    // Advanced by removal: a post answered afterwards is closed at once.
    quint64 m_removals = 0;
};
