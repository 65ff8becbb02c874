/*
 * Posts desktop notifications over the session bus and turns the server's signals into responses
 * for the delegate. Posts wait in a queue and go out one at a time: the bus id, the server's owner
 * and its capabilities are learnt first, then Notify is sent, and the id in its reply is recorded
 * in m_shown. Signals are matched against that record, so it has to follow each change of owner. A
 * removal counter lets a reply notice that a removal was asked for while its post was on the way.
 */
#include "platform/UserNotificationCenter.h"

#include "platform/NotificationTexts.h"
#include "platform/UserDefaults.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString appName = QStringLiteral("Velquist Child");

QDBusMessage call(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return message;
}

QDBusMessage busCall(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"), method);
    message.setArguments(arguments);
    return message;
}

// Runs `done` with the reply of an asynchronous call, on the main thread.
void whenAnswered(QDBusConnection &bus, const QDBusMessage &message, QObject *context,
                  std::function<void(const QDBusMessage &reply)> done)
{
    // The watcher is a child of `context` and the connection ends with it too, so when the context
    // is destroyed first, `done` never runs.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        done(watcher->reply());
    });
}

// An error may come without a message; its name then stands in, so that the caller still has
// something to log.
QString errorText(const QDBusMessage &reply)
{
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

} // namespace

UserNotificationCenter::UserNotificationCenter(QDBusConnection bus, UserDefaults *store, QObject *parent)
    : QObject(parent), m_bus(bus), m_shown(store)
{
    if (!m_bus.isConnected())
        return;
    // Naming the service makes the bus deliver only what its owner sends; the owner is checked
    // again for every signal.
    for (const char *name : {"ActionInvoked", "NotificationClosed"}) {
        m_bus.connect(service, path, interface, QString::fromLatin1(name), this, SLOT(serviceSignal(QDBusMessage)));
    }
    // Set up before prepare() asks for the owner, so that a change of server during the question
    // is not missed. A server that leaves is reported with an empty new owner.
    m_watcher = new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) { ownerIs(newOwner); });
    // Learnt at once, so that a response to a notification of an earlier run is heard.
    prepare([] {}, false);
}

UserNotificationCenter::~UserNotificationCenter() = default;

// Made on first use and never deleted, so its destructor does not run at exit, when static objects
// such as the standard defaults are being destroyed.
UserNotificationCenter &UserNotificationCenter::current()
{
    static UserNotificationCenter *instance =
        new UserNotificationCenter(QDBusConnection::sessionBus(), &UserDefaults::standard());
    return *instance;
}

// Actions are looked up when a post is sent, so a request still in the queue gets the categories
// set last, while one already sent keeps its old actions.
void UserNotificationCenter::setNotificationCategories(const QList<UserNotificationCategory> &categories)
{
    m_categories = categories;
}

// No one is asked for permission: "granted" means that a server answered. The completion must be
// callable, and without a bus it runs before this method returns.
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
    // The completion may be empty. Otherwise it gets no value when the server accepted the post,
    // or the error text.
    m_queue.append({request, std::move(completion)});
    sendNext();
}

// ---- the server's identity and capabilities -----------------------------------------------------

void UserNotificationCenter::prepare(std::function<void()> then, bool capabilities)
{
    // Each step fetches one missing fact and calls prepare() again, so `then` runs at once when
    // nothing is missing. A first post may go through GetId, GetNameOwner and GetCapabilities; the
    // next one to the same server needs none of them.
    if (!m_busId) {
        whenAnswered(m_bus, busCall(QStringLiteral("GetId")), this, [this, then = std::move(then), capabilities](const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ErrorMessage) {
                then(); // asked again before the next post
                return;
            }
            m_busId = reply.arguments().value(0).toString();
            // The watcher may have told the owner before the bus id was known; the identity
            // becomes complete only here.
            applyIdentity();
            prepare(then, capabilities);
        });
        return;
    }
    // An unset owner means not yet known, an empty one that no server has the name. An error is
    // stored as empty, or the call below would ask again without end.
    if (!m_owner) {
        whenAnswered(m_bus, busCall(QStringLiteral("GetNameOwner"), {service}), this,
                     [this, then = std::move(then), capabilities](const QDBusMessage &reply) {
                         // The watcher may have told meanwhile; what it told is newer.
                         if (!m_owner)
                             ownerIs(reply.type() == QDBusMessage::ErrorMessage ? QString() : reply.arguments().value(0).toString());
                         prepare(then, capabilities);
                     });
        return;
    }
    // With no owner there is nobody to ask about capabilities, and the caller goes on without
    // them.
    if (!capabilities || m_rendersMarkup || m_owner->isEmpty()) {
        then();
        return;
    }
    whenAnswered(m_bus, call(QStringLiteral("GetCapabilities")), this, [this, then = std::move(then)](const QDBusMessage &reply) {
        // Unanswered, it is asked again with the next post; meanwhile bodies are escaped.
        if (reply.type() != QDBusMessage::ErrorMessage && m_owner && reply.service() == *m_owner)
            m_rendersMarkup = reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
        // Runs after an error too: sendNext() has set m_sending, and the queue would stand still
        // if this were skipped.
        then();
    });
}

void UserNotificationCenter::ownerIs(const QString &owner)
{
    // The watcher may repeat an owner that GetNameOwner already gave; what is known of its
    // rendering is then kept.
    if (m_owner && *m_owner == owner)
        return;
    // Another server: its ids and its rendering are its own.
    m_owner = owner;
    m_rendersMarkup.reset();
    applyIdentity();
}

void UserNotificationCenter::applyIdentity()
{
    // Called whenever either half of the identity arrives; the first call does nothing if the
    // other half is still missing.
    if (!m_busId || !m_owner)
        return;
    if (m_owner->isEmpty()) {
        // What the gone server showed went with it.
        m_shown.serverGone();
        m_closeWhenKnown = false;
        return;
    }
    // Must come before takeAll(), which returns nothing while unconfirmed. It also drops ids of
    // another server, so that only this server's own notifications are closed below.
    m_shown.serverIs({*m_busId, *m_owner});
    if (m_closeWhenKnown) {
        m_closeWhenKnown = false;
        for (const uint id : m_shown.takeAll())
            m_bus.send(call(QStringLiteral("CloseNotification"), {id}));
    }
}

// ---- posting ------------------------------------------------------------------------------------

void UserNotificationCenter::sendNext()
{
    // One post at a time, so that the id of the first is recorded before a second with the same
    // identifier looks it up. If the first goes out with 0 and comes back as 7, the second
    // replaces 7 instead of appearing beside it.
    if (m_sending || m_queue.isEmpty())
        return;
    m_sending = true;
    prepare([this] {
        // The queue may have been cleared while prepare() waited for its answers.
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
    // 0 when nothing is shown under the identifier, which asks the server for a new notification.
    const uint replaces = m_shown.idFor(request.identifier);
    const QStringList actions = actionsFor(request.categoryIdentifier);
    const QVariantMap hints{{QStringLiteral("suppress-sound"), true}};
    // The arguments are positional and their C++ types make the D-Bus signature: `replaces` must
    // stay a uint and the time-out an int. The empty string means no icon, and -1 leaves the
    // time-out to the server.
    const QDBusMessage message =
        call(QStringLiteral("Notify"), {appName, replaces, QString(), NotificationTexts::title(request.title),
                                        NotificationTexts::body(request.body, m_rendersMarkup), actions, hints, -1});
    QStringList keys;
    // Keys and labels alternate, so the keys are at the even positions: "default", "Open",
    // "later", "Later" gives "default" and "later".
    for (qsizetype at = 0; at < actions.size(); at += 2)
        keys << actions.at(at);
    const quint64 removals = m_removals;
    whenAnswered(m_bus, message, this, [this, pending = std::move(pending), keys, removals](const QDBusMessage &reply) {
        std::optional<QString> error;
        if (reply.type() == QDBusMessage::ErrorMessage) {
            error = errorText(reply);
        } else {
            const uint id = reply.arguments().value(0).toUInt();
            // With the counter at 3 when the post was sent and 4 now, a removal came in between:
            // the notification is closed at once and not recorded. The completion still reports
            // success.
            if (removals != m_removals)
                m_bus.send(call(QStringLiteral("CloseNotification"), {id}));
            else if (m_owner && reply.service() == *m_owner)
                m_shown.shown({pending.request.identifier, id, pending.request.title, keys});
            // Otherwise a server that has lost the name since answered: its id means nothing.
        }
        // Cleared before the completion runs, so that a completion which calls add() can start the
        // next post itself; the sendNext() below then finds m_sending set and returns.
        m_sending = false;
        if (pending.completion)
            pending.completion(error);
        sendNext();
    });
}

QStringList UserNotificationCenter::actionsFor(const QString &categoryIdentifier) const
{
    // Servers that list the actions (a context menu) show this label for the click on the body.
    QStringList actions{ShownNotifications::defaultKey, QStringLiteral("Open")};
    if (categoryIdentifier.isEmpty())
        return actions;
    // An identifier that matches no category leaves the default action alone.
    for (const UserNotificationCategory &category : m_categories) {
        if (category.identifier != categoryIdentifier)
            continue;
        for (const UserNotificationAction &action : category.actions)
            actions << action.identifier << action.title;
    }
    return actions;
}

// ---- responses ----------------------------------------------------------------------------------

void UserNotificationCenter::serviceSignal(const QDBusMessage &message)
{
    const uint id = message.arguments().value(0).toUInt();
    if (message.member() == QStringLiteral("NotificationClosed")) {
        // Closed by the user, a time-out or a replacement: gone, and not a response.
        if (m_owner && message.service() == *m_owner)
            m_shown.closed(id);
        return;
    }
    const QString key = message.arguments().value(1).toString();
    // The sender, the id and the key are all checked here. The entry stays recorded after a
    // response, until the server reports the notification closed.
    const std::optional<ShownNotifications::Response> response = m_shown.response(message.service(), id, key);
    if (response && m_delegate) {
        // The server's default key is translated to the application's own identifier; other keys
        // pass unchanged. The title is the one recorded at posting, as the signal is not read for
        // one.
        m_delegate->didReceive({key == ShownNotifications::defaultKey ? defaultActionIdentifier : key,
                                response->identifier, response->title});
    }
}

void UserNotificationCenter::removeAllDeliveredNotifications()
{
    // Counted before the early return, so that a post now on its way is closed in either case.
    // Requests still in the queue are not touched and go out later.
    ++m_removals;
    if (!m_shown.isConfirmed()) {
        // What an earlier run left is closed once its server is known to still own the name.
        m_closeWhenKnown = true;
        if (m_bus.isConnected())
            prepare([] {}, false);
        return;
    }
    for (const uint id : m_shown.takeAll())
        m_bus.send(call(QStringLiteral("CloseNotification"), {id}));
}

void UserNotificationCenter::removeAllPendingNotificationRequests()
{
    // Posts not yet sent are dropped; one on its way is closed when its id comes back.
    ++m_removals;
    // The completions of dropped requests are not called. m_sending is left as it is, because the
    // post or the preparation under way clears it.
    m_queue.clear();
}
