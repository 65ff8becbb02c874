/*
 * Posts notices to the desktop and turns a response to one into either an ask or a
 * show-main-window notification. The request identifier ties the two directions together: what
 * post() sends as the identifier comes back in didReceive(), which hands it to the feed as the
 * notice to ask about. configure() has to run first, since it registers the delegate and the
 * category that carries the ask button.
 */
#include "notices/NotificationManager.h"

#include "notices/ShownText.h"
#include "platform/Diagnostics.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "shared/LogText.h"

namespace {

void log(const QString &text)
{
    Diagnostics::line(QStringLiteral("[Notifications] ") + text);
}

} // namespace

NotificationManager::NotificationManager(UserNotificationCenter &center, NotificationCenter &inProcess, QObject *parent)
    : QObject(parent), m_center(center), m_inProcess(inProcess)
{
}

NotificationManager &NotificationManager::shared()
{
    // Allocated once and never deleted, so static destruction at exit does not tear it down.
    static NotificationManager *instance =
        new NotificationManager(UserNotificationCenter::current(), NotificationCenter::defaultCenter());
    return *instance;
}

void NotificationManager::configure()
{
    m_center.setDelegate(this);
    m_center.setNotificationCategories({{categoryIdentifier, {{askActionIdentifier, askActionTitle}}}});
}

void NotificationManager::requestAuthorization()
{
    m_center.requestAuthorization([](bool granted, std::optional<QString> error) {
        if (error)
            log(QStringLiteral("authorization error: ") + LogText::peer(*error));
        else
            log(QStringLiteral("authorization ") + (granted ? QStringLiteral("granted") : QStringLiteral("denied")));
    });
}

void NotificationManager::post(const QString &identifier, const QString &title, const QString &body, bool askable)
{
    // Only an askable notification names the category; the others get an empty one and so no ask
    // button.
    m_center.add({identifier, ShownText::title(title), ShownText::body(body), askable ? categoryIdentifier : QString()}, [](std::optional<QString> error) {
        if (error)
            log(QStringLiteral("post failed: ") + LogText::peer(*error));
    });
}

void NotificationManager::removeAllNotifications()
{
    m_center.removeAllDeliveredNotifications();
    m_center.removeAllPendingNotificationRequests();
}

void NotificationManager::didReceive(const UserNotificationResponse &response)
{
    // Copied here because the queued work runs after this call returns, when the response may be
    // gone.
    const QString identifier = response.requestIdentifier;
    const QString title = response.title;
    QPointer<NotificationManager> self(this);
    if (response.actionIdentifier == askActionIdentifier) {
        MainQueue::async(
            [self, identifier, title] {
                if (!self->m_feed)
                    return;
                // When an ask for this notice is already in flight nothing is posted.
                self->m_feed->ask(identifier, [self, identifier, title](const AskOutcome &outcome) {
                    // The outcome reuses the notice's identifier and title, and is not askable.
                    // The feed may answer after this object is destroyed, hence the check.
                    if (self)
                        self->post(identifier, title, outcome.message, false);
                });
            },
            this);
        return;
    }
    MainQueue::async([self] { self->m_inProcess.post(velquistShowMainWindow); }, this);
}
