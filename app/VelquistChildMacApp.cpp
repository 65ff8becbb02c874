/*
 * Builds the application's QML windows and drives what happens when the first one is shown and
 * when the enrollment value changes. The constructor prepares the one QML engine that the windows
 * share; launch() then runs the delegate's steps, creates the scene window and shows it. The first
 * visibility change of that window arms the scene's reactions. While the window lives, an
 * enrollment change from then on starts or stops the background services before the screens are
 * told to switch.
 */
#include "app/VelquistChildMacApp.h"

#include "app/LoginAgent.h"
#include "app/ViewItems.h"
#include "core/AppState.h"
#include "notices/BlockNoticeFeed.h"
#include "platform/Diagnostics.h"
#include "protection/BackgroundService.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>

namespace {

const QUrl sceneWindowUrl(QStringLiteral("qrc:/Velquist/Main.qml"));

// A closed window is gone, as on the desktop this was made for; reopening makes a new one.
class DestroyOnClose final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The window is still handling this event, so its deletion waits for the event loop. The
        // candidate mark is cleared at once, so the window does not carry it in the meantime.
        if (event->type() == QEvent::Close) {
            watched->setProperty(AppDelegate::mainWindowCandidateProperty, false);
            watched->deleteLater();
        }
        return false;
    }
};

} // namespace

VelquistChildMacApp::VelquistChildMacApp(AppServices services, std::function<void()> terminate, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_viewSupport(services.appState, services.backgroundService, services.noticeFeed)
    , m_appDelegate(services, [this] { return createWindow(WindowKind::main); }, std::move(terminate))
    , m_showsHome(services.appState.isEnrolled())
{
    // Before any window's bindings exist: the scene reacts to a new enrollment value before the
    // content view switches screens.
    connect(&m_services.appState, &AppState::isEnrolledChanged, this, &VelquistChildMacApp::isEnrolledPublished);
    // The QML types have to be registered before createWindow() loads a component that imports
    // them.
    registerViewItems();
    m_viewSupport.install(m_engine);
    m_theme.install(m_engine);
    QQmlContext *context = m_engine.rootContext();
    context->setContextProperty(QStringLiteral("views"), &m_viewSupport);
    context->setContextProperty(QStringLiteral("appState"), &m_services.appState);
    context->setContextProperty(QStringLiteral("backgroundService"), &m_services.backgroundService);
    context->setContextProperty(QStringLiteral("blockNoticeFeed"), &m_services.noticeFeed);
    context->setContextProperty(QStringLiteral("scene"), this);
}

VelquistChildMacApp::~VelquistChildMacApp()
{
    // Windows go first, while the engine, theme and context objects their bindings use are still
    // alive; members are destroyed only after this body. A window closed earlier has left a null
    // pointer here, and deleting null does nothing.
    for (const QPointer<QQuickWindow> &window : std::as_const(m_windows))
        delete window.data();
}

void VelquistChildMacApp::launch()
{
    m_appDelegate.applicationWillFinishLaunching();
    m_appDelegate.applicationDidFinishLaunching();
    // Stored before show(), because showing runs the visibility reaction, and
    // isEnrolledPublished() forwards values only while this pointer is set.
    m_sceneWindow = createWindow(WindowKind::scene);
    if (m_sceneWindow)
        m_sceneWindow->show();
    m_appDelegate.acceptReopenRequests();
}

QQuickWindow *VelquistChildMacApp::createWindow(WindowKind kind)
{
    // A qrc URL loads synchronously, so errors are already known on the next line.
    QQmlComponent component(&m_engine, sceneWindowUrl);
    // Creating from a component with errors crashes in Qt 6.4 instead of failing.
    if (component.isError()) {
        Diagnostics::line(QStringLiteral("Could not create the main window: ") + component.errorString());
        return nullptr;
    }
    // Passed as an initial property so that the window's bindings see the right value from their
    // first evaluation.
    QObject *object = component.createWithInitialProperties({{QStringLiteral("fixedSize"), kind == WindowKind::main}});
    auto *window = qobject_cast<QQuickWindow *>(object);
    // Either creation failed and the object is null, or the root is not a window and has to be
    // deleted here.
    if (!window) {
        Diagnostics::line(QStringLiteral("Could not create the main window: ") + component.errorString());
        delete object;
        return nullptr;
    }
    m_windows.append(window);
    m_theme.dress(*window);
    window->setProperty(AppDelegate::mainWindowCandidateProperty, true);
    // The filter is a child of the window and is destroyed with it.
    window->installEventFilter(new DestroyOnClose(window));
    if (kind == WindowKind::main) {
        // For a 480 x 620 window on an available area of 1440 x 900 at the origin, the centre is
        // (719, 449) and the window goes to (479, 139).
        if (const QScreen *screen = window->screen())
            window->setPosition(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
        return window;
    }
    // The scene's reactions live as long as its window's content.
    connect(
        window, &QWindow::visibleChanged, this,
        [this](bool) {
            // Order matters: changes published before the flag is set are not forwarded, so the
            // current value is delivered by hand straight after. On an enrolled device both
            // functions call startServices().
            contentAppeared();
            m_sceneReacts = true;
            enrollmentValueArrived(m_services.appState.isEnrolled());
        },
        Qt::SingleShotConnection);
    return window;
}

void VelquistChildMacApp::contentAppeared()
{
    m_appDelegate.hideLaunchWindowIfStartedAtLogin();
    if (m_services.appState.isEnrolled())
        m_services.backgroundService.startServices(m_services.appState);
}

void VelquistChildMacApp::enrollmentValueArrived(bool isEnrolled)
{
    if (isEnrolled) {
        // Comes before starting the services, because the hand-over may end this process.
        m_services.loginAgent.handOverIfOpenedByHand();
        m_services.backgroundService.startServices(m_services.appState);
    } else {
        m_services.backgroundService.stopServices();
    }
}

void VelquistChildMacApp::isEnrolledPublished()
{
    const bool isEnrolled = m_services.appState.isEnrolled();
    if (m_sceneReacts && m_sceneWindow)
        enrollmentValueArrived(isEnrolled); // may end the process: the hand-over
    // A repeated value emits nothing, so the content view is not switched again. This part still
    // runs after the scene window is gone.
    if (m_showsHome == isEnrolled)
        return;
    m_showsHome = isEnrolled;
    emit showsHomeChanged();
}

QString VelquistChildMacApp::applicationName() const
{
    return QStringLiteral("Velquist Child");
}

QString VelquistChildMacApp::applicationVersion() const
{
    return QCoreApplication::applicationVersion();
}

QString VelquistChildMacApp::credits() const
{
    return QStringLiteral("Parental Control Child Device App\nSecure DNS filtering for families");
}
