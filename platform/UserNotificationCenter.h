#pragma once

// The desktop's user notifications: freedesktop notifications (org.freedesktop.Notifications) on
// the session bus. A notification posted under an identifier that is still shown replaces it, also
// one shown by an earlier run; a category's actions appear beside the default action (a click on
// the notification). Responses are taken only from the server that owns the service's name, for
// a notification it shows, with an action that notification offered. When another server takes the
// name, what the last one told (ids, whether it renders markup) is forgotten.
// Everything runs on the main thread.

#include "platform/ShownNotifications.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;
class UserDefaults;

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

    // `store` keeps what is shown across runs; null: only for this run.
    explicit UserNotificationCenter(QDBusConnection bus, UserDefaults *store = nullptr, QObject *parent = nullptr);
    ~UserNotificationCenter() override;

    // Over the session bus, remembered in the user's defaults.
    static UserNotificationCenter &current();

    void setDelegate(UserNotificationCenterDelegate *delegate) { m_delegate = delegate; }
    void setNotificationCategories(const QList<UserNotificationCategory> &categories);

    // The desktop asks no permission: granted when a notification service answers; otherwise the
    // error's description.
    void requestAuthorization(std::function<void(bool granted, std::optional<QString> error)> completion);
    // Shows the notification; the completion gets the error's description when it could not.
    void add(const UserNotificationRequest &request, std::function<void(std::optional<QString> error)> completion);
    // Closes every notification the server shows for us, of this run or an earlier one, and those
    // still on their way.
    void removeAllDeliveredNotifications();
    void removeAllPendingNotificationRequests();
    // The service showed a notification under this identifier and has not closed it.
    bool isShown(const QString &identifier) const { return m_shown.contains(identifier); }

private Q_SLOTS:
    void serviceSignal(const QDBusMessage &message);

private:
    struct Pending {
        UserNotificationRequest request;
        std::function<void(std::optional<QString>)> completion;
    };

    // Learns the bus's id and the name's owner, then (with `capabilities`) whether the owner renders
    // markup; then runs `then`. Each is asked until answered; the owner's rendering again after
    // the owner changed.
    void prepare(std::function<void()> then, bool capabilities = true);
    void ownerIs(const QString &owner);
    void applyIdentity();
    void sendNext();
    void notify(Pending pending);
    QStringList actionsFor(const QString &categoryIdentifier) const;

    QDBusConnection m_bus;
    UserNotificationCenterDelegate *m_delegate = nullptr;
    QList<UserNotificationCategory> m_categories;
    // Posts go out one at a time, so a replacement knows the id of what it replaces.
    QList<Pending> m_queue;
    bool m_sending = false;
    QDBusServiceWatcher *m_watcher = nullptr;
    std::optional<QString> m_busId;
    std::optional<QString> m_owner; // empty: no server owns the name
    std::optional<bool> m_rendersMarkup;
    ShownNotifications m_shown;
    // A removal asked before the server was known closes what an earlier run left once it is.
    bool m_closeWhenKnown = false;
    // Advanced by removal: a post answered afterwards is closed at once.
    quint64 m_removals = 0;
};
