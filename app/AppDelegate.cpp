/*
 * Runs the application's shell: launch and termination steps, the status-area item with its menu,
 * and the main window. Each step passes on to the services it was given, and the menu is rebuilt
 * from their state on a click and again as it is about to show, so its texts need no updating in
 * between. The main window is found by a property on the open windows, not by a stored pointer,
 * and is made when none has it. Reopen requests are held in a flag until the launch says its
 * window is up.
 */
#include "app/AppDelegate.h"

#include "app/LoginAgent.h"
#include "app/ViewItems.h"
#include "core/AppState.h"
#include "notices/BlockNoticeFeed.h"
#include "notices/NotificationManager.h"
#include "notices/ShownText.h"
#include "platform/ActivationPolicy.h"
#include "platform/Diagnostics.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SingleInstance.h"
#include "protection/BackgroundService.h"
#include "protection/PresenceReporter.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QWindow>

#include <utility>

namespace {

// The status item's picture: the logo at 18 x 18 points (drawn at twice that for sharp screens),
// else the shield symbol of the icon set.
QIcon statusImage()
{
    for (const QString &name : {QStringLiteral("VelquistLogo"), QStringLiteral("shield.checkered")}) {
        const QImage image = SystemImage::render(name, QSize(36, 36),
                                                 name == QLatin1String("VelquistLogo") ? QColor() : QColor(Qt::black));
        if (!image.isNull()) {
            QPixmap pixmap = QPixmap::fromImage(image);
            pixmap.setDevicePixelRatio(2);
            return QIcon(pixmap);
        }
    }
    return {};
}

// Menu titles treat "&" as the mark of a mnemonic and a tab as the start of a shortcut text; a
// title's own "&" must show as itself, and its tab as the blank it stands for.
QString literalTitle(const QString &title)
{
    QString escaped = title;
    // "A & B", a tab and "C" come out as "A && B C", which the menu shows as "A & B C".
    return escaped.replace(u'&', QStringLiteral("&&")).replace(u'\t', u' ');
}

// Items are disabled unless asked for otherwise, so the plain status lines cannot be chosen.
QAction *addItem(QMenu *menu, const QString &title, bool enabled = false)
{
    QAction *item = menu->addAction(literalTitle(title));
    item->setEnabled(enabled);
    return item;
}

// An item one level in: menus here have no indentation of their own, so the title is moved in and
// the level kept on the item.
QAction *addIndentedItem(QMenu *menu, const QString &title, bool enabled)
{
    QAction *item = addItem(menu, QStringLiteral("    ") + title, enabled);
    item->setProperty(AppDelegate::indentationLevelProperty, 1);
    return item;
}

// A key equivalent with the platform's shortcut modifier, shown in the menu as it is on a menu bar.
void setKeyEquivalent(QAction *item, const char *key)
{
    // Qt reads "Ctrl+" in a key sequence as the Command key on macOS, so "S" gives Command-S there
    // and Ctrl+S elsewhere.
    item->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + QLatin1String(key)));
    item->setShortcutVisibleInContextMenu(true);
}

} // namespace

const char *const AppDelegate::mainWindowCandidateProperty = "velquistMainWindowCandidate";

AppDelegate::AppDelegate(AppServices services, std::function<QWindow *()> makeMainWindow,
                         std::function<void()> terminate, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_makeMainWindow(std::move(makeMainWindow))
    , m_terminate(std::move(terminate))
{
}

AppDelegate::~AppDelegate()
{
    // The block registered at launch captures this object, so it must be gone before the object
    // is.
    m_services.notificationCenter.removeObserver(this);
    // The tray icon does not own its context menu and the menu has no parent, so it is deleted
    // here; the icon itself is a child of this object.
    delete m_statusMenu;
}

void AppDelegate::applicationWillFinishLaunching()
{
    if (!m_services.loginAgent.startedAtLogin())
        return;
    // An agent start on a device that is not enrolled has nothing to run: the agent is booted out
    // and the process ends. The return counts only where the supplied exit function comes back.
    if (!m_services.appState.isEnrolled()) {
        m_services.loginAgent.stopForThisSession();
        return;
    }
    // The agent's instance begins as an accessory; showMainWindow() makes it a regular
    // application.
    ActivationPolicy::set(ActivationPolicy::Policy::accessory);
}

void AppDelegate::hideLaunchWindowIfStartedAtLogin()
{
    if (!m_services.loginAgent.startedAtLogin() || m_launchWindowHidden)
        return;
    // Set before the work is queued, so a second call cannot queue it again or read the request
    // twice.
    m_launchWindowHidden = true;
    // Taken now and captured by value: the stored request is used up even if the queued block
    // never runs.
    const bool show = m_services.loginAgent.takeShowWindowRequest();
    MainQueue::async(
        [this, show] {
            if (show) {
                showMainWindow();
                return;
            }
            // The walk goes over a list of its own, so a window that loses its candidate property
            // on closing does not disturb it.
            for (QWindow *window : mainWindowCandidates())
                window->close();
        },
        this);
}

void AppDelegate::applicationDidFinishLaunching()
{
    m_services.notifications.configure();
    m_services.notificationCenter.addObserver(NotificationManager::velquistShowMainWindow, this,
                                           [this] { showMainWindow(); });
    // Comes before the status item and the services: a hand-over that succeeds ends this process,
    // so it neither shows a second item nor starts services beside the agent's instance.
    m_services.loginAgent.handOverIfOpenedByHand();
    setupMenuBarItem();
    if (m_services.appState.isEnrolled())
        m_services.backgroundService.startServices(m_services.appState);
    Diagnostics::line(QStringLiteral("Velquist Child launched"));
}

void AppDelegate::applicationWillTerminate()
{
    // After quitApp() the services and the heartbeat have been stopped already, so those two stops
    // must bear a second call.
    m_services.presence.reportTermination();
    m_services.backgroundService.stopServices();
    m_services.appState.stopHeartbeat();
    m_services.appState.stopEnrollmentPolling();
    Diagnostics::line(QStringLiteral("Velquist Child terminating"));
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (!hasVisibleWindows)
        showMainWindow();
    return true;
}

void AppDelegate::observeReopenRequests(SingleInstance &singleInstance)
{
    connect(&singleInstance, &SingleInstance::reopenRequested, this, [this] {
        // Several early requests fold into one flag and lead to a single reopen.
        if (m_acceptsReopen)
            reopen();
        else
            m_reopenKept = true;
    });
}

void AppDelegate::acceptReopenRequests()
{
    // The exchange gives the old value, so a second call ends here even though m_reopenKept stays
    // set. The first call opens the gate whether or not a request was kept.
    if (std::exchange(m_acceptsReopen, true) || !m_reopenKept)
        return;
    // Queued after the work of the launch window's first showing, which may close it (an agent
    // start): the request then finds no window shown and shows the main window.
    MainQueue::async([this] { reopen(); }, this);
}

void AppDelegate::reopen()
{
    // Opening a running application brings its windows forward first, then asks it to reopen.
    activateVisibleWindows();
    applicationShouldHandleReopen(hasVisibleWindows());
}

void AppDelegate::setupMenuBarItem()
{
    m_statusItem = new QSystemTrayIcon(statusImage(), this);
    m_statusItem->setToolTip(QStringLiteral("Velquist"));
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as the secondary click that opens the context menu by itself, are
        // left to the platform.
        if (reason != QSystemTrayIcon::Trigger)
            return;
        menuBarButtonClicked();
        // A status item that holds a menu opens it when clicked; status areas show a tray icon's
        // menu only on a secondary click, which a child would not find.
        const QRect itemArea = m_statusItem->geometry();
        // Some platforms cannot tell where the icon is and give an empty rectangle; the menu then
        // opens at the pointer.
        m_statusMenu->popup(itemArea.isValid() ? itemArea.bottomLeft() : QCursor::pos());
    });
    auto *menu = new QMenu();
    populateStatusMenu(menu);
    attachStatusMenu(menu);
    m_statusItem->show();
}

void AppDelegate::menuNeedsUpdate(QMenu *menu)
{
    // A replaced menu lives on until its deferred deletion and can still announce itself; only the
    // current one is refilled.
    if (!m_statusItem || menu != m_statusMenu)
        return;
    // Clearing deletes the actions the menu owns, and their connections with them; filling without
    // it would list everything twice.
    menu->clear();
    populateStatusMenu(menu);
}

void AppDelegate::menuBarButtonClicked()
{
    // The new menu is filled before it replaces the old one, so the status item is not left with
    // an empty menu.
    auto *menu = new QMenu();
    populateStatusMenu(menu);
    attachStatusMenu(menu);
}

void AppDelegate::attachStatusMenu(QMenu *menu)
{
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { menuNeedsUpdate(menu); });
    // Deletion waits for the event loop, as the old menu may still be open or in the middle of a
    // signal.
    if (m_statusMenu)
        m_statusMenu->deleteLater();
    m_statusMenu = menu;
    m_statusItem->setContextMenu(menu);
}

// Appends to the menu, so the caller hands in an empty one. The states are read once, as the items
// are made.
void AppDelegate::populateStatusMenu(QMenu *menu)
{
    const AppState &state = m_services.appState;
    addItem(menu, QStringLiteral("Velquist Child"));
    addItem(menu, QStringLiteral("Server: ") + (state.isConnectedToServer() ? QStringLiteral("Connected")
                                                                            : QStringLiteral("Disconnected")));
    addItem(menu, QStringLiteral("DNS Filter: ") + (state.isDoHValid() ? QStringLiteral("Active")
                                                                       : QStringLiteral("Not Configured")));
    addRecentlyBlockedItems(menu);
    menu->addSeparator();
    QAction *show = addItem(menu, QStringLiteral("Show Window"), true);
    setKeyEquivalent(show, "S");
    connect(show, &QAction::triggered, this, &AppDelegate::showMainWindow);
    QAction *refresh = addItem(menu, QStringLiteral("Refresh Status"), true);
    setKeyEquivalent(refresh, "R");
    connect(refresh, &QAction::triggered, this, &AppDelegate::refreshStatus);
    QAction *checkin = addItem(menu, QStringLiteral("Check In Now"), true);
    connect(checkin, &QAction::triggered, this, &AppDelegate::performCheckin);
    menu->addSeparator();
    addItem(menu, QStringLiteral("Background Services: ")
                      + (m_services.backgroundService.isRunning() ? QStringLiteral("Running") : QStringLiteral("Stopped")));
    menu->addSeparator();
    QAction *quit = addItem(menu, QStringLiteral("Quit Velquist"), true);
    setKeyEquivalent(quit, "Q");
    connect(quit, &QAction::triggered, this, &AppDelegate::quitApp);
}

// Adds nothing, not even the separator, when the feed is empty. Each entry gives its title and at
// most one indented line: the ask item, or else a status.
void AppDelegate::addRecentlyBlockedItems(QMenu *menu)
{
    const BlockNoticeFeed &feed = m_services.noticeFeed;
    const QList<BlockedEntry> &entries = feed.entries();
    if (entries.isEmpty())
        return;
    menu->addSeparator();
    addItem(menu, QStringLiteral("Recently blocked"));
    // mid() stops at the end of the list: 8 entries give the first 5, and 3 give all 3.
    for (const BlockedEntry &entry : entries.mid(0, maxRecentlyBlockedItems)) {
        QAction *title = addItem(menu, ShownText::title(entry.notice.title), true);
        title->setProperty(indentationLevelProperty, 0);
        connect(title, &QAction::triggered, this, &AppDelegate::showMainWindow);
        if (feed.showsAsk(entry)) {
            QAction *ask = addIndentedItem(menu, QStringLiteral("Ask a parent"), true);
            // The item carries the id and not the entry, which may have left the feed by the time
            // it is chosen.
            ask->setData(entry.notice.id);
            connect(ask, &QAction::triggered, this, [this, ask] { askParentFromMenu(ask); });
            continue;
        }
        // The title of a request comes before a message kept under the notice's id; with neither,
        // no line is added.
        std::optional<QString> status;
        if (entry.request)
            status = entry.request->title;
        else if (const auto message = feed.messages().constFind(entry.notice.id); message != feed.messages().cend())
            status = *message;
        if (status)
            addIndentedItem(menu, ShownText::title(*status), false);
    }
}

void AppDelegate::askParentFromMenu(QAction *item)
{
    const QVariant represented = item ? item->data() : QVariant();
    // A null item or one without data gives an invalid variant, which ends here too.
    if (represented.typeId() != QMetaType::QString)
        return;
    const QString noticeID = represented.toString();
    // Looked up afresh when chosen. If the notice is gone the title is empty, but the ask still
    // goes out under its id.
    const std::optional<BlockedNotice> notice = m_services.noticeFeed.notice(noticeID);
    const QString title = notice ? notice->title : QString();
    // The answer may arrive after this object is destroyed; the guarded pointer then drops it.
    QPointer<AppDelegate> self(this);
    m_services.noticeFeed.ask(noticeID, [self, noticeID, title](const AskOutcome &outcome) {
        if (self)
            self->m_services.notifications.post(noticeID, title, outcome.message, false);
    });
}

void AppDelegate::showMainWindow()
{
    ActivationPolicy::set(ActivationPolicy::Policy::regular);
    const QList<QWindow *> candidates = mainWindowCandidates();
    QWindow *window = candidates.isEmpty() ? m_makeMainWindow() : candidates.first();
    if (!window)
        return;
    // Only the minimised bit is cleared, so a window that is both maximised and minimised keeps
    // its maximised state.
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->requestActivate();
}

void AppDelegate::refreshStatus()
{
    m_services.appState.refreshDeviceStatus();
    m_services.backgroundService.performImmediateDoHVerification();
}

void AppDelegate::performCheckin()
{
    m_services.backgroundService.performImmediateCheckin();
}

void AppDelegate::quitApp()
{
    // Work stops before the end is asked for; the remaining steps follow in
    // applicationWillTerminate().
    m_services.backgroundService.stopServices();
    m_services.appState.stopHeartbeat();
    m_terminate();
}

QList<QWindow *> AppDelegate::mainWindowCandidates()
{
    QList<QWindow *> candidates;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        // A window without the property yields an invalid variant, which counts as false.
        if (window->property(mainWindowCandidateProperty).toBool())
            candidates.append(window);
    }
    return candidates;
}

QList<QWindow *> AppDelegate::visibleWindows()
{
    // The application's windows are QML windows. Other top-level windows are not the user's to
    // see: an open menu, or the tray icon itself on desktops whose tray embeds a window of ours.
    QList<QWindow *> visible;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible() && qobject_cast<QQuickWindow *>(window))
            visible.append(window);
    }
    return visible;
}

bool AppDelegate::hasVisibleWindows()
{
    return !visibleWindows().isEmpty();
}

void AppDelegate::activateVisibleWindows()
{
    const QList<QWindow *> visible = visibleWindows();
    // All are raised, but only one window can hold the focus, so just the first asks for it.
    for (QWindow *window : visible)
        window->raise();
    if (!visible.isEmpty())
        visible.first()->requestActivate();
}
