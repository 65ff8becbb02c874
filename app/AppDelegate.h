#pragma once

// The application's delegate: launch, reopen and termination, the main window, and the
// status-area item with its menu.

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

class AppState;
class BackgroundService;
class BlockNoticeFeed;
class LoginAgent;
class NotificationCenter;
class NotificationManager;
class PresenceReporter;
class QAction;
class QMenu;
class SingleInstance;
class QWindow;

// The shared services the application's shell drives.
struct AppServices {
    AppState &appState;
    BackgroundService &backgroundService;
    LoginAgent &loginAgent;
    NotificationManager &notifications;
    BlockNoticeFeed &noticeFeed;
    PresenceReporter &presence;
    NotificationCenter &notificationCenter;
};

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // `makeMainWindow` makes a new window showing the content view, which the caller shows;
    // `terminate` asks the application to end, after which the platform calls
    // applicationWillTerminate().
    AppDelegate(AppServices services, std::function<QWindow *()> makeMainWindow, std::function<void()> terminate,
                QObject *parent = nullptr);
    ~AppDelegate() override;

    void applicationWillFinishLaunching();
    Q_INVOKABLE void hideLaunchWindowIfStartedAtLogin();
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // A later start of the application, which ends at once, reaches this copy as a reopen. One
    // that comes before acceptReopenRequests() is kept until then: before the launch there is no
    // window to bring forward, and a main window made then would stand beside the launch's own.
    void observeReopenRequests(SingleInstance &singleInstance);
    // The launch's window is up: a kept request is acted on now (after the work that window's
    // first showing queued), and later ones as they come.
    void acceptReopenRequests();
    void setupMenuBarItem();
    void menuNeedsUpdate(QMenu *menu);
    void populateStatusMenu(QMenu *menu);
    void addRecentlyBlockedItems(QMenu *menu);
    // The action of an "Ask a parent" item: the item's data is the notice id it acts on.
    void askParentFromMenu(QAction *item);

    // At most this many recently blocked sites are listed.
    static constexpr int maxRecentlyBlockedItems = 5;
    // The integer property holding a menu item's indentation level.
    static constexpr const char *indentationLevelProperty = "indentationLevel";
    void menuBarButtonClicked();
    Q_INVOKABLE void showMainWindow();
    void refreshStatus();
    void performCheckin();
    void quitApp();

    QSystemTrayIcon *statusItem() const { return m_statusItem; }

    // A window whose property of this name is true shows the content view and can become the
    // main window; a window that closes loses it.
    static const char *const mainWindowCandidateProperty;
    // The windows that can become the main window, in the platform's order.
    static QList<QWindow *> mainWindowCandidates();
    static bool hasVisibleWindows();

private:
    void attachStatusMenu(QMenu *menu);
    static QList<QWindow *> visibleWindows();
    static void activateVisibleWindows();
    void reopen();

    AppServices m_services;
    std::function<QWindow *()> m_makeMainWindow;
    std::function<void()> m_terminate;
    QPointer<QSystemTrayIcon> m_statusItem;
    QPointer<QMenu> m_statusMenu;
    bool m_launchWindowHidden = false;
    bool m_acceptsReopen = false;
    bool m_reopenKept = false;
};
