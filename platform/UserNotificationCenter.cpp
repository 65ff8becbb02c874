#include "platform/UserNotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString appName = QStringLiteral("Velquist Child");
const QString defaultKey = QStringLiteral("default");

QDBusMessage call(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return message;
}

// Runs `done` with the reply of an asynchronous call, on the main thread.
void whenAnswered(QDBusConnection &bus, const QDBusMessage &message, QObject *context,
                  std::function<void(const QDBusMessage &reply)> done)
{
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        done(watcher->reply());
    });
}

QString errorText(const QDBusMessage &reply)
{
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

} // namespace

UserNotificationCenter::UserNotificationCenter(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    // Naming the service makes the bus deliver only what its owner sends; serviceSignal() checks
    // the sender again against the owner that answered our posts.
    for (const char *name : {"ActionInvoked", "NotificationClosed"}) {
        m_bus.connect(service, path, interface, QString::fromLatin1(name), this, SLOT(serviceSignal(QDBusMessage)));
    }
}

UserNotificationCenter::~UserNotificationCenter() = default;

UserNotificationCenter &UserNotificationCenter::current()
{
    static UserNotificationCenter *instance = new UserNotificationCenter(QDBusConnection::sessionBus());
    return *instance;
}

void UserNotificationCenter::setNotificationCategories(const QList<UserNotificationCategory> &categories)
{
    m_categories = categories;
}

void UserNotificationCenter::requestAuthorization(std::function<void(bool, std::optional<QString>)> completion)
{
    if (!m_bus.isConnected()) {
        completion(false, m_bus.lastError().message().isEmpty() ? QStringLiteral("No session bus")
                                                                : m_bus.lastError().message());
        return;
    }
    whenAnswered(m_bus, call(QStringLiteral("GetServerInformation")), this,
                 [completion = std::move(completion)](const QDBusMessage &reply) {
                     if (reply.type() == QDBusMessage::ErrorMessage)
                         completion(false, errorText(reply));
                     else
                         completion(true, std::nullopt);
                 });
}

void UserNotificationCenter::add(const UserNotificationRequest &request,
                                 std::function<void(std::optional<QString>)> completion)
{
    if (!m_bus.isConnected()) {
        if (completion)
            completion(QStringLiteral("No session bus"));
        return;
    }
    m_queue.append({request, std::move(completion)});
    sendNext();
}

void UserNotificationCenter::sendNext()
{
    if (m_sending || m_queue.isEmpty())
        return;
    m_sending = true;
    if (m_rendersMarkup) {
        notify(m_queue.takeFirst());
        return;
    }
    whenAnswered(m_bus, call(QStringLiteral("GetCapabilities")), this, [this](const QDBusMessage &reply) {
        // Unanswered, it is asked again with the next post; meanwhile bodies are escaped.
        if (reply.type() != QDBusMessage::ErrorMessage)
            m_rendersMarkup = reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
        if (m_queue.isEmpty()) {
            m_sending = false;
            return;
        }
        notify(m_queue.takeFirst());
    });
}

void UserNotificationCenter::notify(Pending pending)
{
    const UserNotificationRequest &request = pending.request;
    // Titles are plain text to every server; a body is markup to those that render it, and its
    // text comes from the service.
    const QString body = m_rendersMarkup.value_or(true) ? request.body.toHtmlEscaped() : request.body;
    const uint replaces = m_idByIdentifier.value(request.identifier, 0);
    const QVariantMap hints{{QStringLiteral("suppress-sound"), true}};
    const QDBusMessage message = call(QStringLiteral("Notify"),
                                      {appName, replaces, QString(), request.title, body,
                                       actionsFor(request.categoryIdentifier), hints, -1});
    const quint64 removals = m_removals;
    whenAnswered(m_bus, message, this, [this, pending = std::move(pending), removals](const QDBusMessage &reply) {
        std::optional<QString> error;
        if (reply.type() == QDBusMessage::ErrorMessage) {
            error = errorText(reply);
        } else {
            const uint id = reply.arguments().value(0).toUInt();
            m_serviceOwner = reply.service();
            if (removals != m_removals) {
                m_bus.send(call(QStringLiteral("CloseNotification"), {id}));
            } else {
                const uint previous = m_idByIdentifier.value(pending.request.identifier, 0);
                if (previous != 0 && previous != id)
                    m_shown.remove(previous);
                m_idByIdentifier.insert(pending.request.identifier, id);
                m_shown.insert(id, {pending.request.identifier, pending.request.title});
            }
        }
        m_sending = false;
        if (pending.completion)
            pending.completion(error);
        sendNext();
    });
}

QStringList UserNotificationCenter::actionsFor(const QString &categoryIdentifier) const
{
    QStringList actions{defaultKey, QString()};
    if (categoryIdentifier.isEmpty())
        return actions;
    for (const UserNotificationCategory &category : m_categories) {
        if (category.identifier != categoryIdentifier)
            continue;
        for (const UserNotificationAction &action : category.actions)
            actions << action.identifier << action.title;
    }
    return actions;
}

void UserNotificationCenter::serviceSignal(const QDBusMessage &message)
{
    if (m_serviceOwner.isEmpty() || message.service() != m_serviceOwner)
        return;
    const uint id = message.arguments().value(0).toUInt();
    const auto shown = m_shown.constFind(id);
    if (shown == m_shown.cend())
        return;
    const Shown notification = *shown;
    if (message.member() == QStringLiteral("NotificationClosed")) {
        // Closed by the user, a time-out or a replacement: gone, and not a response.
        m_shown.remove(id);
        if (m_idByIdentifier.value(notification.identifier) == id)
            m_idByIdentifier.remove(notification.identifier);
        return;
    }
    const QString key = message.arguments().value(1).toString();
    if (m_delegate)
        m_delegate->didReceive({key == defaultKey ? defaultActionIdentifier : key, notification.identifier, notification.title});
}

void UserNotificationCenter::removeAllDeliveredNotifications()
{
    ++m_removals;
    for (auto it = m_shown.cbegin(); it != m_shown.cend(); ++it)
        m_bus.send(call(QStringLiteral("CloseNotification"), {it.key()}));
    m_shown.clear();
    m_idByIdentifier.clear();
}

void UserNotificationCenter::removeAllPendingNotificationRequests()
{
    // Posts not yet sent are dropped; one on its way is closed when its id comes back.
    ++m_removals;
    m_queue.clear();
}
